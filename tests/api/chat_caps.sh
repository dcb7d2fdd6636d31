#!/usr/bin/env bash
# A misbehaving provider against the real executable: answers that never
# end, tool calls with huge arguments, reasoning without end. The turn keeps
# what it may, says why it stopped, stores what came, sends nothing huge
# back, and the conversation file stays one that the next start reads.
source "$(dirname "$0")/lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

# The question names the misbehaviour. The largest request body the
# stand-in received is kept in $T/fake.max.
cat >"$T/fake" <<'EOF'
import http.server, json, os, sys
MAX = os.path.join(os.path.dirname(sys.argv[0]), "fake.max")
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            seen = int(open(MAX).read())
        except (OSError, ValueError):
            seen = 0
        if len(raw) > seen:
            open(MAX, "w").write(str(len(raw)))
        body = json.loads(raw)
        user = [m for m in body["messages"] if m["role"] == "user"][-1]["content"]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        def event(delta):
            self.wfile.write(b"data: " + json.dumps({"choices": [{"index": 0, "delta": delta}]}).encode() + b"\n\n")
        try:
            if user.startswith("endless arguments"):
                event({"tool_calls": [{"index": 0, "id": "big", "type": "function",
                                       "function": {"name": "read_doc", "arguments": "{\"rel_path\":\""}}]})
                while True:
                    event({"tool_calls": [{"index": 0, "function": {"arguments": "a" * 65536}}]})
            elif user.startswith("endless"):
                piece = "x" * 1024
                while True:
                    event({"content": piece})
            elif user.startswith("control"):
                # Each character takes six bytes in the conversation file.
                piece = "\u0001" * 1024
                while True:
                    event({"content": piece})
            elif user.startswith("reasoning"):
                while True:
                    event({"reasoning_content": "r" * 1024})
            elif user.startswith("huge arguments"):
                event({"tool_calls": [{"index": 0, "id": "big", "type": "function",
                                       "function": {"name": "read_doc", "arguments": "{\"rel_path\":\""}}]})
                for _ in range(40):
                    event({"tool_calls": [{"index": 0, "function": {"arguments": "a" * 65536}}]})
                self.wfile.write(b"data: [DONE]\n\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
    def log_message(self, *a):
        pass
EOF
start_stand_in "$T/fake" || { finish; exit 1; }
mkdir -p "$T/va"
start_server main --vault "$T/va" || { finish; exit 1; }

# turn NAME BODY: one chat turn; its events in $T/NAME.events.
turn() {
  api "$1" POST /api/chat "$2" -N -H 'Accept-Language: en-US'
  grep '^data: ' "$T/b" | sed 's/^data: //' >"$T/$1.events"
}
delta_bytes() { jq -j 'select(.delta) | .delta' "$T/$1.events" | wc -c; }
end_event() { tail -1 "$T/$1.events"; }
stored() { api stored GET "/api/chat/session?id=$1"; jq -c "$2" "$T/b"; }

STOPPED="The answer grew past 4 MiB and was stopped; what was written so far is saved"

# An answer that never ends: 4 MiB of it reach the page and the file.
turn endless '{"message":"endless answer"}'
ID=$(head -1 "$T/endless.events" | jq -r .conversation_id)
[ "$(delta_bytes endless)" = 4194304 ] && ok || bad "endless: $(delta_bytes endless) bytes streamed"
[ "$(end_event endless | jq -r .error)" = "$STOPPED" ] && ok || bad "endless: end event $(end_event endless | head -c 300)"
[ "$(stored "$ID" '[.messages[] | [.role, (.content | length)]]')" = '[["user",14],["assistant",4194304]]' ] &&
  ok || bad "endless: stored $(stored "$ID" '[.messages[] | [.role, (.content | length)]]')"

# Reasoning without end, and tool-call arguments without end: stopped, and
# only the question is stored.
for q in reasoning "endless arguments"; do
  name=${q// /-}
  turn "$name" "{\"message\":\"$q\"}"
  [ "$(end_event "$name" | jq -r .error)" = "$STOPPED" ] && ok || bad "$name: end event $(end_event "$name" | head -c 300)"
  id=$(head -1 "$T/$name.events" | jq -r .conversation_id)
  [ "$(stored "$id" '[.messages[] | .role]')" = '["user"]' ] && ok || bad "$name: stored $(stored "$id" '[.messages[] | .role]')"
done

# A tool call of 2.5 MiB in every round: each is answered with a refusal
# and goes back as an empty object; the eighth round ends the turn.
rm -f "$T/fake.max"
turn args '{"message":"huge arguments please"}'
end_event args | jq -r .error | grep -q '8 rounds' && ok || bad "args: end event $(end_event args | head -c 300)"
[ "$(cat "$T/fake.max")" -lt 262144 ] && ok || bad "args: a request of $(cat "$T/fake.max") bytes went back"

# Answers that the file spells six times as long: the third would take the
# file past what its reader reads, so it is refused and the file stays.
for i in 1 2 3; do
  turn "control$i" "{\"message\":\"control $i\",\"conversation_id\":$ID}"
done
for i in 1 2; do
  [ "$(end_event "control$i" | jq -r .error)" = "$STOPPED" ] && ok || bad "control$i: $(end_event "control$i" | head -c 300)"
done
end_event control3 | jq -r .error | grep -q "has reached its 64 MiB limit" && ok ||
  bad "control3: $(end_event control3 | head -c 300)"
FILE=$(ls "$T/va/personal/chat/"*.chat.json | head -1)
for f in "$T"/va/personal/chat/*.chat.json; do
  [ "$(stat -c %s "$f")" -le 67108864 ] && ok || bad "file $(basename "$f") is $(stat -c %s "$f") bytes"
done
echo "  peak resident of the server: $(grep VmHWM /proc/"$PID"/status)"

# The next start reads every conversation.
kill -TERM "$PID"
wait "$PID" 2>/dev/null
start_server again --vault "$T/va" || { finish; exit 1; }
[ "$(stored "$ID" '[.messages[] | .role]')" = '["user","assistant","user","assistant","user","assistant","user"]' ] &&
  ok || bad "after restart: $(stored "$ID" '[.messages[] | .role]' | head -c 300)"
[ -n "$FILE" ] && ok

finish
