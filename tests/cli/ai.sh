#!/usr/bin/env bash
# The ai command against a stand-in provider on loopback: the answer is
# printed, failures end with status 1 and the provider's message.
set -u
QEL=$(realpath "$1")
T=$(mktemp -d)
FAKE_PID=
trap '[ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null; rm -rf "$T"' EXIT
export QEL_CONFIG_HOME="$T/config"
unset QEL_VAULT LC_ALL LC_MESSAGES http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
fails=0
pass=0

check() {  # NAME CONDITION-RESULT MESSAGE
  if [ "$2" = 0 ]; then pass=$((pass + 1)); else echo "FAIL $1: $3"; fails=$((fails + 1)); fi
}

# The stand-in answers the key "sk-good" and refuses any other; it records
# each request body in $T/requests.
cat >"$T/fake.py" <<'EOF'
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[1], "ab") as f:
            f.write(self.path.encode() + b" " + body + b"\n")
        if self.headers.get("Authorization") == "Bearer sk-good":
            status, reply = 200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": "四十二"}}],
                                  "usage": {"prompt_tokens": 9, "completion_tokens": 2}}
        else:
            status, reply = 401, {"error": {"message": "Incorrect API key provided"}}
        data = json.dumps(reply, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
python3 "$T/fake.py" "$T/requests" >"$T/port" &
FAKE_PID=$!
# (Up to 30 s: a busy machine can be slow to start Python.)
for _ in $(seq 600); do [ -s "$T/port" ] && break; sleep 0.05; done
PORT=$(cat "$T/port")
mkdir -p "$T/vault" "$QEL_CONFIG_HOME/qel"
config() {  # KEY
  printf 'api_base: http://127.0.0.1:%s/v1\napi_key: %s\nmodel: local-model\n' "$PORT" "$1" \
    >"$QEL_CONFIG_HOME/qel/ai_config.yml"
}

config sk-good
"$QEL" --vault "$T/vault" ai what is six times seven >"$T/out" 2>"$T/err"
check answer $? "exit status, stderr: $(tail -3 "$T/err")"
[ "$(cat "$T/out")" = "四十二" ]; check answer-text $? "stdout is: $(cat "$T/out")"
grep -qF '"content":"what is six times seven"' "$T/requests"; check prompt $? "request: $(cat "$T/requests")"
grep -qF '"content":"你是一个简洁的中文助手。"' "$T/requests"; check system $? "no system prompt sent"
grep -qF '/v1/chat/completions {' "$T/requests"; check path $? "path: $(cat "$T/requests")"
grep -qF 'api_key: sk-good' "$QEL_CONFIG_HOME/qel/ai_config.yml"; check sealed $(( ! $? )) "key left in the clear"
# The vault was resolved, never opened.
[ ! -e "$T/vault/.qel" ]; check not-opened $? "the vault was opened"

config sk-bad
"$QEL" --vault "$T/vault" ai hello >"$T/out" 2>"$T/err"
check refused-status $(( $? != 1 )) "exit status not 1"
grep -qF '调用失败: ' "$T/err" && grep -qF 'Incorrect API key provided' "$T/err"
check refused-text $? "stderr: $(tail -3 "$T/err")"
[ ! -s "$T/out" ]; check refused-stdout $? "stdout not empty"

echo "$pass passed, $fails failed"
[ "$fails" -eq 0 ]
