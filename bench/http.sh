#!/usr/bin/env bash
# GET /api/health with keep-alive from wrk at 50 connections, and the idle
# resident memory of `qel server` with the sample vault open.
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
T=$(mktemp -d)
export QEL_CONFIG_HOME="$T/config"
"$QEL" server --port 0 >"$T/out" 2>"$T/err" &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$T"' EXIT
for _ in $(seq 100); do grep -q 'token=' "$T/out" && break; sleep 0.1; done
URL=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$T/out" | head -1)
PORT=$(echo "$URL" | sed 's/.*:\([0-9]*\)\/.*/\1/')
TOKEN=${URL##*token=}
sleep 1
echo "idle resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"
wrk -t 4 -c 50 -d 10s --latency -H "Cookie: qel_token=$TOKEN" "http://127.0.0.1:$PORT/api/health"
