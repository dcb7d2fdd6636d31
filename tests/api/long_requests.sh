#!/usr/bin/env bash
# Long-running requests against the real executable, with a stand-in
# provider on loopback: 64 chat turns that stream one piece a second take
# no more than their share of the workers (the rest are refused with 429 in
# the request's language) while /api/health and GET /api/dir are answered;
# closed pages end their turns and give their places back; and a page
# closed in the middle of apply-doc stops its model calls.
source "$(dirname "$0")/lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

# The stand-in notes what it does in $STAND_IN_LOG. A streamed turn whose
# message holds "hold" gets one piece a second until its caller goes; other
# streamed turns get a short answer. The edit loop (a request offering
# edit_doc) gets an edit that matches nothing on its first call, and on any
# later one waits (up to two minutes) for its caller to go.
export STAND_IN_LOG="$T/stand-in.log"
: >"$STAND_IN_LOG"
cat >"$T/fake" <<'EOF'
import json, os, threading
LOG = os.environ["STAND_IN_LOG"]
lock = threading.Lock()
edits = [0]
def note(line):
    with lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")
class H(StandIn):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        if not self.path.endswith("/chat/completions"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if body.get("stream"):
            return self.stream(body)
        if any(t.get("function", {}).get("name") == "edit_doc" for t in body.get("tools") or []):
            return self.edit()
        self.reply({"choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}}]})
    def stream(self, body):
        hold = "hold" in json.dumps(body["messages"][-1]["content"])
        self.begin_stream()
        try:
            if hold:
                note("stream held")
                while True:
                    self.event({"choices": [{"index": 0, "delta": {"content": "."}}]})
                    if self.gone(1):
                        break
                note("stream closed")
            else:
                self.event({"choices": [{"index": 0, "delta": {"content": "你好"}}]})
                self.event({"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 3}})
                self.wfile.write(b"data: [DONE]\n\n")
        except (BrokenPipeError, ConnectionResetError):
            if hold:
                note("stream closed")
    def edit(self):
        with lock:
            edits[0] += 1
            n = edits[0]
        note("edit call %d" % n)
        if n > 1:
            if self.gone(120):
                note("edit call %d abandoned" % n)
                return
            return self.reply({"choices": [{"index": 0, "message": {"role": "assistant", "content": "完成"}}]})
        args = json.dumps({"edits": [{"old_string": "没有这一句", "new_string": "x"}]}, ensure_ascii=False)
        self.reply({"choices": [{"index": 0, "message": {"role": "assistant", "content": "", "tool_calls": [
            {"id": "call-1", "type": "function", "function": {"name": "edit_doc", "arguments": args}}]}}]})
EOF
start_stand_in "$T/fake" || { finish; exit 1; }
mkdir -p "$T/va/personal/post"
printf '# 计划\n\n- 先读书\n' >"$T/va/personal/post/计划.md"
start_server main --vault "$T/va" || { finish; exit 1; }
AUTH=(-H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json')

held() { [ "$(grep -c '^stream held$' "$STAND_IN_LOG")" -ge "$1" ]; }
closed() { [ "$(grep -c '^stream closed$' "$STAND_IN_LOG")" -ge "$1" ]; }
answered() { [ "$(cat "$T"/turn-*.status 2>/dev/null | wc -w)" -ge "$1" ]; }

# 64 turns at once. A turn that gets a place streams until it is closed;
# the others are answered 429 at once.
TURNS=()
for i in $(seq 64); do
  # The status is written when the reply has ended.
  curl -s -N -o "$T/turn-$i.body" -w '%{http_code}\n' "${AUTH[@]}" -d '{"message":"hold"}' \
    "$BASE/api/chat" >"$T/turn-$i.status" &
  TURNS+=($!)
done
wait_for 120 held 16 && ok || bad "streams: $(grep -c '^stream held$' "$STAND_IN_LOG") of 16 reached the provider"
wait_for 120 answered 48 && ok || bad "streams: $(cat "$T"/turn-*.status 2>/dev/null | wc -w) of 48 refusals came"
[ "$(cat "$T"/turn-*.status | grep -c '^429$')" = 48 ] && ok || bad "streams: refusals $(cat "$T"/turn-*.status | sort | uniq -c)"
jq -e '.error == "同时进行的耗时请求过多（AI 回复、导入等），请稍后再试"' "$(grep -l '^429$' "$T"/turn-*.status | head -1 | sed 's/status$/body/')" >/dev/null &&
  ok || bad "streams: the refusal's text"
api refused-en POST /api/chat '{"message":"hold"}' -H 'Accept-Language: en-US'
want_status refused-en 429
want_json refused-en .error '"Too many long-running requests at once (AI replies, imports). Please try again shortly."'
# An import is a long request too: it waits its turn the same way.
api import-refused POST /api/import -F 'file=@/dev/null;filename=a.md'
want_status import-refused 429
held 17 && bad "streams: a seventeenth reached the provider" || ok

# Meanwhile ordinary requests are answered at once.
for path in /api/health /api/dir; do
  req "plain $path" --max-time 2 -H "Cookie: qel_token=$TOKEN" "$BASE$path"
  want_status "plain $path" 200
done
req plain-doc --max-time 2 -H "Cookie: qel_token=$TOKEN" -G --data-urlencode 'path=personal/post/计划.md' "$BASE/api/doc"
want_status plain-doc 200

# Closed pages end their turns (the provider sees its callers go) and give
# their places back: the next turn streams to its end.
for p in "${TURNS[@]}"; do kill "$p" 2>/dev/null; done
wait_for 60 closed 16 && ok || bad "streams: $(grep -c '^stream closed$' "$STAND_IN_LOG") of 16 provider calls ended"
after_turn() {
  api after POST /api/chat '{"message":"hello"}' -N
  [ "$STATUS" = 200 ]
}
wait_for 60 after_turn && ok || bad "after the streams: status $STATUS"
want_body after '"done":true'

# apply-doc: the page goes while the second model call is under way; that
# call is abandoned and none follows (no further round, no full rewrite).
edit_calls() { grep -c '^edit call [0-9]*$' "$STAND_IN_LOG"; }
curl -s -o /dev/null "${AUTH[@]}" -d '{"path":"personal/post/计划.md","suggestion":"加一行：再写作"}' \
  "$BASE/api/ai/apply-doc" &
APPLY=$!
wait_for 60 grep -q '^edit call 2$' "$STAND_IN_LOG" && ok || bad "apply-doc: $(edit_calls) model calls"
kill "$APPLY"
wait "$APPLY" 2>/dev/null
wait_for 10 grep -q '^edit call 2 abandoned$' "$STAND_IN_LOG" && ok || bad "apply-doc: the call under way went on"
# The handler has ended (its access-log line is out), and made no call since.
wait_for 30 grep -q '/api/ai/apply-doc' "$T/main.out" && ok || bad "apply-doc: the handler did not end"
[ "$(edit_calls)" = 2 ] && ok || bad "apply-doc: $(edit_calls) model calls, want 2"

finish
