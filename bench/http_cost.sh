#!/usr/bin/env bash
# The instructions `qel server` executes for one keep-alive GET /api/health,
# counted by valgrind's callgrind: a figure a busy machine does not move,
# beside bench/http.sh's throughput, which it does. Each build runs 200 and
# 1,200 requests; the difference over 1,000 leaves start and stop out.
#   bash bench/http_cost.sh build-release/qel [OTHER-QEL]
set -euo pipefail

count() {
  local qel=$1 n=$2 t url pid
  t=$(mktemp -d)
  QEL_CONFIG_HOME="$t/config" valgrind --tool=callgrind --callgrind-out-file="$t/cg.out" "$qel" server --port 0 \
    >"$t/out" 2>"$t/err" &
  pid=$!
  for _ in $(seq 600); do grep -q 'token=' "$t/out" 2>/dev/null && break; sleep 0.1; done
  url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$t/out" | head -1)
  python3 - "$url" "$n" <<'PY'
import http.client, re, sys
url, n = sys.argv[1], int(sys.argv[2])
port, token = int(re.search(r":(\d+)/", url).group(1)), url.split("token=")[1]
c = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(n):
    c.request("GET", "/api/health", headers={"Cookie": "qel_token=" + token})
    c.getresponse().read()
PY
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^(summary|totals):/ {print $2; exit}' "$t/cg.out"
  rm -rf "$t"
}

for qel in "$@"; do
  qel=$(realpath "$qel")
  few=$(count "$qel" 200)
  many=$(count "$qel" 1200)
  echo "$qel: $(((many - few) / 1000)) instructions per GET /api/health"
done
