#!/usr/bin/env bash
# Conversations of an older vault against the real executable: a
# conversation kept only in the database becomes a file at open, one it had
# soft-deleted becomes a trash entry that restores with its messages, a file
# copied into personal/chat is indexed by the boot pipeline, and chat
# pictures under /images/ end as attachments in files and rows alike.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
# A first run creates the database; the rows are then laid down as an
# older version left them (no uuids, a soft delete).
start_server init --vault "$V" || { finish; exit 1; }
kill -INT "$PID"; wait "$PID" 2>/dev/null

sqlite3 "$V/.qel/qel.db" <<'SQL'
INSERT INTO conversations (id, title, created_at, updated_at) VALUES
 (1, 'Live', '2026-01-01 10:00:00+00:00', '2026-01-01 10:05:00+00:00');
INSERT INTO conversations (id, title, created_at, updated_at, deleted_at) VALUES
 (2, 'Gone', '2026-01-02 10:00:00+00:00', '2026-01-02 10:05:00+00:00', '2026-01-03 10:00:00+00:00');
INSERT INTO messages (conversation_id, role, content, images, created_at) VALUES
 (1, 'user', 'see ![](/images/a.png)', '["/images/a.png"]', '2026-01-01 10:00:00+00:00'),
 (1, 'assistant', 'a picture', '', '2026-01-01 10:05:00+00:00'),
 (2, 'user', 'old question', '', '2026-01-02 10:00:00+00:00');
SQL
mkdir -p "$V/personal/images" "$V/personal/chat"
echo 'PNG' >"$V/personal/images/a.png"
cat >"$V/personal/chat/copied.chat.json" <<'JSON'
{"id": "original", "title": "Copied", "created_at": "2026-02-01T10:00:00+08:00",
 "updated_at": "2026-02-01T10:01:00+08:00",
 "messages": [{"id": "m1", "role": "user", "content": "hello", "created_at": "2026-02-01T10:00:00+08:00"}]}
JSON

start_server main --vault "$V" || { finish; exit 1; }
q() { sqlite3 "$V/.qel/qel.db" "$1"; }

# The live one has its file, with the picture's new address in both places.
uuid=$(q "SELECT uuid FROM conversations WHERE id = 1")
[ -n "$uuid" ] && ok || bad "live conversation has no uuid"
f="$V/personal/chat/$uuid.chat.json"
want_file live-file "$f" '"content": "see ![](/attachments/a.png)"'
want_file live-images "$f" '"/attachments/a.png"'
grep -q '/images/' "$f" && bad "live file keeps /images/" || ok
[ "$(q "SELECT count(*) FROM messages WHERE content LIKE '%/images/%' OR images LIKE '%/images/%'")" = 0 ] && ok ||
  bad "rows keep /images/"
[ ! -e "$V/personal/images" ] && ok || bad "old images folder left"
[ "$(cat "$V/personal/attachments/a.png")" = PNG ] && ok || bad "picture not moved"
[ -z "$(q "SELECT id FROM messages WHERE msg_uuid IS NULL OR msg_uuid = ''")" ] && ok || bad "messages without uuid"
want_file migrate-log "$T/main.err" "[conv] migrate: 1 conversation(s) written to files, 1 deleted one(s) moved to the trash"

# The copied file gets a row of its own name once the pipeline ran.
copied() { [ "$(q "SELECT title FROM conversations WHERE uuid = 'copied'")" = Copied ]; }
wait_for 60 copied && ok || bad "copied file not indexed"

# The soft-deleted one waits in the trash and comes back with its messages.
api list GET /api/trash
want_status list 200
want_json list '[.conversations[] | .title]' '["Gone"]'
id=$(jq '.conversations[0].id' "$T/b")
[ -z "$(q "SELECT id FROM conversations WHERE id = 2")" ] && ok || bad "soft-deleted row left"
api restore POST /api/trash/restore "{\"type\":\"chat\",\"id\":$id}"
want_status restore 200
want_json restore . '{"message":"会话已恢复"}'
[ "$(q "SELECT m.content FROM messages m JOIN conversations c ON c.id = m.conversation_id WHERE c.title = 'Gone'")" = \
  "old question" ] && ok || bad "restored conversation lacks its message"

# What the person made of a reply is kept in it, in the file and the row,
# once however often it is said; a body that is no outcome, or a reply the
# conversation lacks, changes nothing.
reply=$(q "SELECT id FROM messages WHERE conversation_id = 1 AND role = 'assistant'")
user=$(q "SELECT id FROM messages WHERE conversation_id = 1 AND role = 'user'")
for i in 1 2; do
  api "outcome $i" POST /api/chat/outcome "{\"conversation_id\":1,\"message_id\":$reply,\"kind\":\"patch_applied\",\"path\":\"personal/post/a.md\"}"
  want_status "outcome $i" 200
  want_json "outcome $i" . '{"ok":true}'
done
want_file outcome-file "$f" '"kind": "patch_applied"'
[ "$(grep -c '"kind": "patch_applied"' "$f")" = 1 ] && ok || bad "the outcome is in the file more than once"
api outcome-row GET "/api/chat/session?id=1"
want_json outcome-row "[.messages[] | select(.role == \"assistant\") | .tool_events]" '[[{"kind":"patch_applied","path":"personal/post/a.md"}]]'
for body in '{}' '{"conversation_id":1,"message_id":'$reply',"kind":"stopped"}' \
  '{"conversation_id":1,"message_id":'$reply',"kind":"patch_applied","path":"../x.md"}' \
  '{"conversation_id":1,"message_id":'$reply',"kind":"doc_created","path":"personal/post/b.md"}' \
  '{"conversation_id":"1","message_id":'$reply',"kind":"patch_applied","path":"personal/post/a.md"}' 'x'; do
  api "outcome-bad $body" POST /api/chat/outcome "$body" -H 'Accept-Language: en-US'
  want_status "outcome-bad $body" 400
  want_json "outcome-bad $body" .error '"Invalid request"'
done
for target in "1,\"message_id\":$user" "1,\"message_id\":999" "999,\"message_id\":$reply"; do
  api "outcome-missing $target" POST /api/chat/outcome "{\"conversation_id\":$target,\"kind\":\"patch_applied\",\"path\":\"personal/post/a.md\"}" -H 'Accept-Language: en-US'
  want_status "outcome-missing $target" 404
  want_json "outcome-missing $target" .error '"The reply was not found; the conversation may have changed or been deleted"'
done

kill -INT "$PID"; wait "$PID" 2>/dev/null
# A second open finds nothing left to migrate.
before=$(md5sum "$f")
start_server again --vault "$V" || { finish; exit 1; }
[ "$(md5sum "$f")" = "$before" ] && ok || bad "second open rewrote the file"
grep -q '\[conv\] migrate' "$T/again.err" && bad "second open migrated again" || ok
finish
