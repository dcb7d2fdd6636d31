#!/usr/bin/env bash
# Reconciliation at vault open and the index-rebuild route against the real
# executable: a document written by another program while the server runs
# is indexed at the next open, one moved outside keeps its row, and the
# rebuild refuses bodies that do not decode.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server first --vault "$V" || { finish; exit 1; }
api save POST /api/doc '{"path":"personal/post/a.md","content":"# A\nfirst words"}'
want_status save 200
mkdir -p "$V/personal/post/sub"
printf '# Outside\nwritten by another program\n' >"$V/personal/post/outside.md"
kill -INT "$PID"; wait "$PID" 2>/dev/null

q() { sqlite3 "$V/.qel/qel.db" "$1"; }
a_id=$(q "SELECT id FROM documents WHERE rel_path = 'personal/post/a.md'")
[ -n "$a_id" ] && ok || bad "a.md not indexed by its save"
[ -z "$(q "SELECT id FROM documents WHERE rel_path = 'personal/post/outside.md'")" ] && ok ||
  bad "outside.md indexed while the server ran"
mv "$V/personal/post/a.md" "$V/personal/post/sub/a.md"

start_server second --vault "$V" || { finish; exit 1; }
outside_indexed() { [ -n "$(q "SELECT id FROM documents WHERE rel_path = 'personal/post/outside.md'")" ]; }
wait_for 30 outside_indexed
outside_indexed && ok || bad "outside.md not indexed at the next open"
[ "$(q "SELECT id FROM documents WHERE rel_path = 'personal/post/sub/a.md'")" = "$a_id" ] && ok ||
  bad "the moved a.md did not keep its row"

# The rebuild route.
for body in '' 'nope' '[]' '{"path":5}'; do
  api "rebuild-bind $body" POST /api/index/rebuild "$body"
  want_status "rebuild-bind $body" 400
  want_json "rebuild-bind $body" .error '"参数错误"'
done
api rebuild-one POST /api/index/rebuild '{"path":"personal/post/sub/a.md"}'
want_status rebuild-one 200
want_json rebuild-one . '{"message":"重建已调度","scheduled":1}'
api rebuild-missing POST /api/index/rebuild '{"path":"personal/post/none.md"}' -H 'Accept-Language: en-US'
want_status rebuild-missing 404
want_body rebuild-missing 'File does not exist: personal/post/none.md'
api rebuild-all POST /api/index/rebuild '{}'
want_status rebuild-all 200
want_json rebuild-all .scheduled 2
finish
