#!/usr/bin/env bash
# POST /api/doc of a 20 KB document over HTTP, one connection with
# keep-alive (wrk): every request a changed text, then the same text again
# and again (unchanged). Prints wrk's latency percentiles; the 50% line is
# the median.
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
T=$(mktemp -d)
export QEL_CONFIG_HOME="$T/config"
mkdir -p "$T/vault"
"$QEL" server --port 0 --vault "$T/vault" >"$T/out" 2>"$T/err" &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$T"' EXIT
for _ in $(seq 100); do grep -q 'token=' "$T/out" && break; sleep 0.1; done
URL=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$T/out" | head -1)
PORT=$(echo "$URL" | sed 's/.*:\([0-9]*\)\/.*/\1/')
TOKEN=${URL##*token=}
cat >"$T/post.lua" <<'LUA'
local text = string.rep("Paragraph: the quarterly review covers budget, hiring and the roadmap.\\n\\n", 280)
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  if os.getenv("QEL_CHANGED") == "1" then n = n + 1 end
  return wrk.format(nil, "/api/doc", nil,
    '{"path":"personal/post/bench/long.md","content":"# Notes\\n' .. text .. 'Revision ' .. n .. '"}')
end
LUA
for mode in 1 0; do
  [ "$mode" = 1 ] && echo "changed text:" || echo "unchanged text:"
  QEL_CHANGED=$mode wrk -t 1 -c 1 -d 5s --latency -s "$T/post.lua" -H "Cookie: qel_token=$TOKEN" \
    "http://127.0.0.1:$PORT" | sed -n '/Latency Distribution/,/99%/p'
done
