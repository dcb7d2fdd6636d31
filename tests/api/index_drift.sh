#!/usr/bin/env bash
# Every row describes the file on disk: a server killed (SIGKILL) in the
# middle of streams of saves, again and again, and restarted each time.
# After each restart's reconciliation every document's row holds the hash
# and full text of its file, and no temporary file of a cut-short write is
# left anywhere in the vault.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V/personal/post"
DOCS=${DOCS:-10}
ROUNDS=${ROUNDS:-5}

# wait_reconciled NAME: until the boot pipeline of server NAME has been
# through its first step.
wait_reconciled() {
  for _ in $(seq 600); do
    grep -q 'ReconcileIndex: done' "$T/$1.err" 2>/dev/null && return 0
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.05
  done
  bad "$1: the reconciliation did not end"
  return 1
}

q() { sqlite3 "$V/.qel/qel.db" "$1"; }

# check NAME: rows against files (the hash of each file, and of the
# full-text table's own copy of its text: the table itself needs the
# program's tokenizer to be read), and no temporary files.
check() {
  rm -rf "$T/fts" && mkdir "$T/fts"
  q "SELECT writefile('$T/fts/' || id, c1) FROM documents_fts_content" >/dev/null
  local rows=0 stale=0 id rel hash
  while IFS='|' read -r id rel hash; do
    rows=$((rows + 1))
    local file fts
    file=$(sha256sum <"$V/$rel") fts=$(sha256sum <"$T/fts/$id")
    [ "${file%% *}" = "$hash" ] && [ "${fts%% *}" = "$hash" ] || stale=$((stale + 1))
  done < <(q "SELECT id, rel_path, content_hash FROM documents")
  [ "$rows" -eq "$DOCS" ] && ok || bad "$1: $rows rows, want $DOCS"
  [ "$stale" -eq 0 ] && ok || bad "$1: $stale of $rows rows do not describe their files"
  local temps
  temps=$(find "$V" -name '.*.tmp-*' | wc -l)
  [ "$temps" -eq 0 ] && ok || { bad "$1: $temps temporary files left"; find "$V" -name '.*.tmp-*' | head -3; }
}

# Texts of several sizes, some of one size, so that a size alone cannot
# tell them apart.
pad=$(head -c 6000 /dev/zero | tr '\0' 'p')
body() { printf '{"path":"personal/post/d%d.md","content":"# D%d\\nround %d save %d\\n%s"}' "$1" "$1" "$2" "$3" "${pad:0:$((($3 % 3) * 2000))}"; }

start_server r0 --vault "$V" || { finish; exit 1; }
save() {
  curl -sf -o /dev/null -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
    --data-binary "$(body "$@")" "$BASE/api/doc"
}
firsts=()
for i in $(seq $DOCS); do
  save "$i" 0 0 &
  firsts+=($!)
done
for p in "${firsts[@]}"; do wait "$p" && ok || bad "first save failed"; done
for round in $(seq $ROUNDS); do
  : >"$T/answered"
  # Two writers per document: saves of one path overlap too.
  for i in $(seq $DOCS) $(seq $DOCS); do
    (
      for n in $(seq 40); do
        save "$i" "$round" "$((n * 2 + RANDOM % 2))" || break
        echo >>"$T/answered"
      done
    ) &
  done
  # Kill once saves are answered, so that others are half done.
  for _ in $(seq 600); do
    [ "$(wc -l <"$T/answered")" -ge "$DOCS" ] && break
    sleep 0.01
  done
  kill -9 "$PID"
  wait 2>/dev/null
  start_server "r$round" --vault "$V" || break
  wait_reconciled "r$round" || break
  check "round $round"
done
finish
