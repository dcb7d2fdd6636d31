#!/usr/bin/env bash
# Clients that trickle a request body against the real executable: 64
# authorised clients send POST /api/doc with a declared 1 MB body, a byte a
# second, each byte well within the per-read timeout. A quarter of the
# workers take their bodies; the other 48 are answered 503 at once in the
# request's language; /api/health and the reads are answered meanwhile;
# the 16 let in are cut at the 30-second deadline with a 408; and saving
# works again afterwards.
source "$(dirname "$0")/lib.sh"

mkdir -p "$T/va/personal/post" "$T/trickle"
printf '# 计划\n' >"$T/va/personal/post/计划.md"
start_server main --vault "$T/va" || { finish; exit 1; }

# The tricklers, in one process: each writes <n>.status (the status code, or
# "closed" when the connection ended without a reply), <n>.body and
# <n>.seconds (from its head to the end) once its connection ends.
cat >"$T/trickle.py" <<'PY'
import os, select, socket, sys, time
port, token, out, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
head = ("POST /api/doc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: qel_token=%s\r\n"
        "Accept-Language: %%s\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{" % (port, token))
conns = {}
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((head % ("zh-CN" if i % 2 == 0 else "en-US")).encode())
    s.setblocking(False)
    conns[s] = [i, time.monotonic(), b""]
def end(s):
    i, start, got = conns.pop(s)
    s.close()
    status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/1.1 ") else "closed"
    body = got.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in got else b""
    with open(os.path.join(out, "%d.body" % i), "wb") as f: f.write(body)
    with open(os.path.join(out, "%d.seconds" % i), "w") as f: f.write("%.1f\n" % (time.monotonic() - start))
    with open(os.path.join(out, "%d.status" % i), "w") as f: f.write(status + "\n")
next_byte = time.monotonic() + 1
while conns:
    readable, _, _ = select.select(list(conns), [], [], max(0, next_byte - time.monotonic()))
    for s in readable:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data:
            conns[s][2] += data
        else:
            end(s)
    if time.monotonic() >= next_byte:
        next_byte += 1
        for s in list(conns):
            try:
                s.send(b" ")
            except OSError:
                pass  # the reply, if any, is read before the end shows
PY
python3 "$T/trickle.py" "$PORT" "$TOKEN" "$T/trickle" 64 &
TRICKLE=$!
SERVERS+=("$TRICKLE")

ended() { [ "$(cat "$T"/trickle/*.status 2>/dev/null | wc -l)" -ge "$1" ]; }
count() { cat "$T"/trickle/*.status 2>/dev/null | grep -c "^$1\$"; }
wait_for 60 ended 48 && ok || bad "trickle: $(cat "$T"/trickle/*.status 2>/dev/null | wc -l) of 48 refusals came"
[ "$(count 503)" = 48 ] && ok || bad "trickle: refusals $(cat "$T"/trickle/*.status | sort | uniq -c)"
# Even-numbered clients ask in zh-CN, the others in en-US.
refusal_text() {
  local i
  for ((i = $1; i < 64; i += 2)); do
    [ "$(cat "$T/trickle/$i.status" 2>/dev/null)" = 503 ] && { jq -r .error "$T/trickle/$i.body"; return; }
  done
}
[ "$(refusal_text 0)" = "同时发送内容的请求过多，请稍后再试" ] && ok || bad "trickle: the refusal in zh-CN: $(refusal_text 0)"
[ "$(refusal_text 1)" = "Too many requests are sending a body at once. Please try again shortly." ] && ok ||
  bad "trickle: the refusal in en-US: $(refusal_text 1)"

# Meanwhile requests without a body are answered at once.
for path in /api/health /api/dir; do
  req "plain $path" --max-time 1 -H "Cookie: qel_token=$TOKEN" "$BASE$path"
  want_status "plain $path" 200
done
req plain-doc --max-time 1 -H "Cookie: qel_token=$TOKEN" -G --data-urlencode 'path=personal/post/计划.md' "$BASE/api/doc"
want_status plain-doc 200
ended 49 && bad "trickle: a body let in ended before its deadline" || ok

# The ones let in are cut at the deadline.
wait_for 120 ended 64 && ok || bad "trickle: $(cat "$T"/trickle/*.status | wc -l) of 64 connections ended"
[ "$(($(count 408) + $(count closed)))" = 16 ] && ok || bad "trickle: cut $(cat "$T"/trickle/*.status | sort | uniq -c)"
[ "$(count 408)" -ge 1 ] && ok || bad "trickle: no 408 reached a client"
for f in "$T"/trickle/*.status; do
  case "$(cat "$f")" in 408 | closed) ;; *) continue ;; esac
  secs=$(cat "${f%.status}.seconds")
  awk -v s="$secs" 'BEGIN { exit !(s >= 30 && s < 60) }' && ok || bad "trickle: cut after ${secs}s"
done
jq -e '.error == "请求内容传输超时" or .error == "The request body took too long to arrive"' \
  "$(grep -l '^408$' "$T"/trickle/*.status | head -1 | sed 's/status$/body/')" >/dev/null && ok ||
  bad "trickle: the 408's text"

# Saving works again.
api save POST /api/doc '{"path":"personal/post/计划.md","content":"# 计划\n\n- 再写作\n"}'
want_status save 200
grep -q '再写作' "$T/va/personal/post/计划.md" && ok || bad "save: the file lacks the edit"

finish
