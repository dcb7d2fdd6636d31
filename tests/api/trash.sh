#!/usr/bin/env bash
# The trash routes against the real executable: the list by kind, restores
# of each kind onto a free path, refusals of bad bodies and of rows that
# name something outside the vault, purges and emptying.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
# A first run creates the database; the entries are then laid down as the
# deletes would leave them.
start_server init --vault "$V" || { finish; exit 1; }
kill -INT "$PID"; wait "$PID" 2>/dev/null

mkdir -p "$V/.trash" "$V/personal/post" "$V/personal/chat"
printf '# Notes\nold words\n' >"$V/.trash/100_notes.md"
echo 'taken by a new document' >"$V/personal/post/notes.md"
echo '{"elements":[]}' >"$V/.trash/101_plan.excalidraw.json"
echo '{}' >"$V/.trash/102_u1.chat.json"
echo 'planted' >"$V/.trash/103_evil.md"
echo 'odd' >"$V/.trash/104_x.bin"
sqlite3 "$V/.qel/qel.db" <<'SQL'
INSERT INTO trash_docs (id, kind, title, rel_path, trash_name, file_size, summary, tags, manual_tags, deleted_at) VALUES
 (1, 'doc', 'Notes', 'personal/post/notes.md', '100_notes.md', 18, 'a summary', 'ai', 'mine', '2026-01-05 10:00:00+00:00'),
 (2, 'whiteboard', 'plan', 'personal/whiteboard/plan.excalidraw.json', '101_plan.excalidraw.json', 16, '', '', '', '2026-01-04 10:00:00+00:00'),
 (3, 'chat', 'A chat', 'personal/chat/u1.chat.json', '102_u1.chat.json', 3, '', '', '', '2026-01-03 10:00:00+00:00'),
 (4, 'doc', 'evil', '../evil.md', '103_evil.md', 8, '', '', '', '2026-01-02 10:00:00+00:00'),
 (5, 'gadget', 'x', 'personal/odd/x.bin', '104_x.bin', 4, '', '', '', '2026-01-01 10:00:00+00:00');
SQL
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

api list GET /api/trash
want_status list 200
want_header list "Content-Type: application/json; charset=utf-8"
want_json list '[.docs[].id, .whiteboards[].id, .conversations[].id, .mindmaps, .sheets]' '[1,4,5,2,3,[],[]]'
want_json list '.docs[0] | keys_unsorted' '["id","kind","title","rel_path","file_size","deleted_at"]'
want_json list '.docs[0] | [.title, .rel_path, .file_size]' '["Notes","personal/post/notes.md",18]'
grep -q 'trash_name\|summary\|manual_tags' "$T/b" && bad "list: private members sent" || ok

# Bodies that do not bind, and unknown types.
for body in 'not json' '{}' '{"type":"doc"}' '{"type":"doc","id":0}' '{"type":"doc","id":"1"}' '{"type":"doc","id":1.0}' '{"type":"doc","id":-1}' '{"type":"","id":1}' '{"type":5,"id":1}'; do
  api "restore-bind $body" POST /api/trash/restore "$body"
  want_status "restore-bind $body" 400
  want_json "restore-bind $body" . '{"error":"请提供回收项类型与 ID"}'
done
api restore-bind-en POST /api/trash/restore '{"id":1}' "${EN[@]}"
want_json restore-bind-en .error '"Please provide the type and ID of the trash item"'
api restore-unknown POST /api/trash/restore '{"type":"folder","id":1}'
want_status restore-unknown 400
want_json restore-unknown .error '"未知的回收项类型: folder"'
api restore-unknown-en POST /api/trash/restore '{"type":"folder","id":1}' "${EN[@]}"
want_json restore-unknown-en .error '"Unknown trash item type: folder"'

# A row that climbs out of the vault restores nothing.
api restore-evil POST /api/trash/restore '{"type":"doc","id":4}' "${EN[@]}"
want_status restore-evil 400
want_json restore-evil .error '"Failed to restore document: Illegal path: ../evil.md"'
[ -e "$T/evil.md" ] && bad "restore wrote outside the vault" || ok
# The document restore takes only documents.
api restore-odd POST /api/trash/restore '{"type":"doc","id":5}'
want_status restore-odd 500
want_json restore-odd .error '"恢复文档失败: 不支持恢复的回收类型: gadget"'
api restore-none POST /api/trash/restore '{"type":"sheet","id":99}' "${EN[@]}"
want_status restore-none 500
want_json restore-none .error '"Could not restore spreadsheet: The trash record does not exist: record not found"'

# Each kind comes back; a taken path gives " (1)".
api restore-doc POST /api/trash/restore '{"type":"doc","id":1}'
want_status restore-doc 200
want_json restore-doc . '{"message":"文档已恢复","path":"personal/post/notes (1).md"}'
want_file restore-doc-file "$V/personal/post/notes (1).md" "old words"
want_file restore-doc-kept "$V/personal/post/notes.md" "taken by a new document"
# Success texts are in the request's language.
api restore-board POST /api/trash/restore '{"type":"whiteboard","id":2}' "${EN[@]}"
want_status restore-board 200
want_json restore-board . '{"message":"Restored","path":"personal/whiteboard/plan.excalidraw.json"}'
want_file restore-board-file "$V/personal/whiteboard/plan.excalidraw.json" '"elements"'
api restore-chat POST /api/trash/restore '{"type":"chat","id":3}'
want_status restore-chat 200
want_json restore-chat . '{"message":"会话已恢复"}'
[ -e "$V/personal/chat/u1.chat.json" ] && ok || bad "restore-chat: file not back"
want_file restore-log "$T/main.err" "[trash] restored chat (path=personal/chat/u1.chat.json)"
api list-after GET /api/trash
want_json list-after '[.docs[].id, .whiteboards, .conversations]' '[4,5,[],[]]'

# Purges: the type is checked unless everything goes.
api purge-bind POST /api/trash/purge '{"all":"yes"}'
want_status purge-bind 400
api purge-empty-type POST /api/trash/purge '{"id":5}'
want_status purge-empty-type 400
want_json purge-empty-type .error '"未知的回收项类型: "'
api purge-one POST /api/trash/purge '{"type":"doc","id":5}'
want_status purge-one 200
want_json purge-one . '{"message":"已彻底删除"}'
[ -e "$V/.trash/104_x.bin" ] && bad "purge-one: file left" || ok
api purge-missing POST /api/trash/purge '{"type":"doc","id":5}' "${EN[@]}"
want_status purge-missing 500
want_json purge-missing .error '"Failed to delete permanently: The trash record does not exist: record not found"'
api purge-all POST /api/trash/purge '{"all":true}'
want_status purge-all 200
want_json purge-all . '{"message":"回收站已清空"}'
[ -e "$V/.trash/103_evil.md" ] && bad "purge-all: file left" || ok
api list-empty GET /api/trash
want_json list-empty . '{"docs":[],"whiteboards":[],"mindmaps":[],"sheets":[],"conversations":[]}'

kill -INT "$PID"; wait "$PID" 2>/dev/null
finish
