#!/usr/bin/env bash
# The HTTP frame's own cost: GET /api/health and GET /api/doc of a 20 KB
# document from wrk (keep-alive, 4 threads, 50 connections) on `qel server`
# and on bench/bare_http (the same cpp-httplib with the same 64 workers and
# TCP_NODELAY; its /api/doc reads from a file the bytes qel replied), in
# turn, PAIRS times (default 5); prints each pair's requests per second,
# their ratio, and the median ratio of each route. A busy machine moves
# both: quote the load.
#   bench/http_frame.sh [QEL [BARE]]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
BARE=$(realpath "${2:-./build-release/bench/bare_http}")
PAIRS=${PAIRS:-5}
SECONDS_EACH=${SECONDS_EACH:-5}
T=$(mktemp -d)
PID=
stop() { [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null; PID=; }
trap 'stop; rm -rf "$T"' EXIT

DOC=bench/frame.md
mkdir -p "$T/vault/bench"
{
  echo "# Frame"
  for i in $(seq 280); do echo "Paragraph $i: the quarterly review covers budget, hiring and the roadmap."; echo; done
} >"$T/vault/$DOC"
truncate -s 20480 "$T/vault/$DOC"

# start EXE [ARGS...]: a fresh server; sets PORT and TOKEN.
start() {
  rm -rf "$T/config" && mkdir -p "$T/config"
  QEL_CONFIG_HOME="$T/config" "$@" >"$T/out" 2>"$T/err" &
  PID=$!
  for _ in $(seq 100); do grep -q 'token=' "$T/out" 2>/dev/null && break; sleep 0.1; done
  local url
  url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$T/out" | head -1)
  [ -n "$url" ] || { echo "$1 did not start" >&2; cat "$T/err" >&2; exit 1; }
  PORT=$(echo "$url" | sed 's/.*:\([0-9]*\)\/.*/\1/')
  TOKEN=${url##*token=}
}

# rate PATH: requests per second of one wrk run on the server started.
rate() {
  curl -sf -H "Cookie: qel_token=$TOKEN" "http://127.0.0.1:$PORT$1" >/dev/null
  wrk -t 4 -c 50 -d "${SECONDS_EACH}s" -H "Cookie: qel_token=$TOKEN" "http://127.0.0.1:$PORT$1" |
    awk '/^Requests\/sec:/ {print $2}'
}

# qel's reply to the document, for the bare server to give.
start "$QEL" server --port 0 --vault "$T/vault"
curl -sf -H "Cookie: qel_token=$TOKEN" "http://127.0.0.1:$PORT/api/doc?path=$DOC" >"$T/doc.json"
stop
echo "document reply: $(wc -c <"$T/doc.json") bytes"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
health=()
doc=()
for i in $(seq "$PAIRS"); do
  start "$QEL" server --port 0 --vault "$T/vault"
  qh=$(rate /api/health)
  qd=$(rate "/api/doc?path=$DOC")
  stop
  start "$BARE" server --port 0 --doc "$T/doc.json"
  bh=$(rate /api/health)
  bd=$(rate "/api/doc?path=$DOC")
  stop
  rh=$(awk -v a="$qh" -v b="$bh" 'BEGIN {printf "%.3f", a / b}')
  rd=$(awk -v a="$qd" -v b="$bd" 'BEGIN {printf "%.3f", a / b}')
  health+=("$rh")
  doc+=("$rd")
  printf 'pair %d: health qel %8.0f/s bare %8.0f/s ratio %s   doc qel %8.0f/s bare %8.0f/s ratio %s\n' \
    "$i" "$qh" "$bh" "$rh" "$qd" "$bd" "$rd"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "median ratio qel/bare: health $(median "${health[@]}")   doc $(median "${doc[@]}")"
