#!/usr/bin/env bash
# The chat routes against the real executable, with a stand-in provider on
# loopback that streams its answers: the refused bodies, one streamed turn
# as the page reads it, the stored conversation, the stop button, and a
# server stop in the middle of a stream.
source "$(dirname "$0")/lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

# The stand-in streams "你好", "，世界" for a question holding "hello"; for
# "slow" it sends one piece and then waits before the rest (up to a minute,
# or until the server hangs up).
cat >"$T/fake" <<'EOF'
import json
def reply(body):
    slow = "slow" in json.dumps(body["messages"][-1]["content"])
    return {"content": ["你好", "，世界"], "hold": 60 if slow else 0,
            "usage": {"prompt_tokens": 7, "completion_tokens": 3}}
EOF
start_stand_in "$T/fake" || { finish; exit 1; }
mkdir -p "$T/va"
start_server main --vault "$T/va" || { finish; exit 1; }

# Bodies that start no stream.
api not-json POST /api/chat 'nope'
want_status not-json 400
want_json not-json .error '"请提供消息内容"'
api refs-only POST /api/chat '{"message":"  ","refs":["personal/post/a.md"]}'
want_status refs-only 400
want_json refs-only .error '"请提供消息内容或附件"'
api refs-only-en POST /api/chat '{"message":""}' -H 'Accept-Language: en-US'
want_json refs-only-en .error '"Please provide a message or attachments"'

# One turn, as the page reads it (with gzip accepted: the stream is never
# compressed).
api turn POST /api/chat '{"message":"hello","conversation_id":0}' -H 'Accept-Encoding: gzip' -N
want_status turn 200
want_header turn "Content-Type: text/event-stream"
want_header turn "Transfer-Encoding: chunked"
want_header turn "Cache-Control: no-cache"
no_header turn "Content-Encoding"
grep '^data: ' "$T/b" | sed 's/^data: //' >"$T/events"
[ "$(wc -l <"$T/events")" = 4 ] && ok || { bad "turn: $(wc -l <"$T/events") events"; cat "$T/b"; }
ID=$(head -1 "$T/events" | jq -r .conversation_id)
[ "$ID" -gt 0 ] 2>/dev/null && ok || bad "turn: first event $(head -1 "$T/events")"
[ "$(sed -n 2p "$T/events")" = '{"delta":"你好"}' ] && ok || bad "turn: second event $(sed -n 2p "$T/events")"
[ "$(sed -n 3p "$T/events")" = '{"delta":"，世界"}' ] && ok || bad "turn: third event $(sed -n 3p "$T/events")"
[ "$(tail -1 "$T/events")" = "{\"conversation_id\":$ID,\"done\":true,\"model\":\"local-model\",\"sources\":null,\"usage\":{\"completion\":3,\"prompt\":7}}" ] &&
  ok || bad "turn: end event $(tail -1 "$T/events")"

api sessions GET /api/chat/sessions
want_status sessions 200
want_json sessions '[.conversations[] | {id, title}]' "[{\"id\":$ID,\"title\":\"hello\"}]"
api session GET "/api/chat/session?id=$ID"
want_json session '[.messages[] | [.role, .content]]' '[["user","hello"],["assistant","你好，世界"]]'
want_json session '.messages[1].usage' '{"prompt":7,"completion":3}'
api session-bad GET '/api/chat/session?id=abc'
want_status session-bad 400
want_json session-bad .error '"请提供会话 ID"'
api session-unknown GET '/api/chat/session?id=987654'
want_json session-unknown . '{"messages":[]}'
api delete-unknown DELETE '/api/chat/session?id=987654'
want_status delete-unknown 404
want_json delete-unknown .error '"会话不存在，可能已被删除"'

# The stop button: the page closes the connection while the model thinks;
# what streamed so far is stored.
curl -s -N -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
  --data-binary "{\"message\":\"slow one\",\"conversation_id\":$ID}" "$BASE/api/chat" >"$T/stopped" 2>/dev/null &
CURL=$!
wait_for 60 grep -qF '{"delta":"你好"}' "$T/stopped" && ok || bad "stop: no first delta: $(cat "$T/stopped")"
kill "$CURL" 2>/dev/null
wait "$CURL" 2>/dev/null
stored_partial() {
  api poll GET "/api/chat/session?id=$ID"
  [ "$(jq -c '[.messages[] | .content]' "$T/b")" = '["hello","你好，世界","slow one","你好"]' ]
}
wait_for 60 stored_partial && ok || bad "stop: stored $(jq -c '[.messages[] | .content]' "$T/b")"

api delete DELETE "/api/chat/session?id=$ID"
want_status delete 200
want_json delete . '{"message":"会话已删除"}'
api sessions-after GET /api/chat/sessions
want_json sessions-after '.conversations' '[]'

# A server stop in the middle of a stream: the stream still ends with its
# end event, and the partial answer is stored before the vault closes.
curl -s -N -m 60 -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
  --data-binary '{"message":"slow two"}' "$BASE/api/chat" >"$T/shutdown" 2>/dev/null &
CURL=$!
wait_for 60 grep -qF '"delta"' "$T/shutdown" || bad "shutdown: the stream did not start"
kill -TERM "$PID"
wait "$CURL"
[ "$?" = 0 ] && ok || bad "shutdown: the stream was cut off: $(cat "$T/shutdown")"
LAST=$(grep '^data: ' "$T/shutdown" | tail -1)
echo "$LAST" | grep -q '"done":true' && ok || bad "shutdown: last event $LAST"
wait "$PID" 2>/dev/null
start_server again --vault "$T/va" || { finish; exit 1; }
api after-restart GET /api/chat/sessions
NEW=$(jq -r '.conversations[0].id' "$T/b")
api after-restart GET "/api/chat/session?id=$NEW"
want_json after-restart '[.messages[] | .content]' '["slow two","你好"]'

finish
