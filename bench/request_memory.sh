#!/usr/bin/env bash
# Working memory of `qel server` per heavy request, on the release build:
# a Word file with one 45 MiB text run, a 30 MiB POST /api/doc and a PDF
# whose page tree lists one page 1,100,000 times (tests/api/memory_fixtures.py
# makes them), each alone and four at once, every case on a fresh server.
# Prints, in MB beyond the idle server, the peak (VmHWM) and what stays
# resident (VmRSS) once the replies are in and the server has given back
# its free memory.
#   bench/request_memory.sh [QEL]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
T=$(mktemp -d)
source "$(dirname "$0")/server_lib.sh"
python3 "$(dirname "$0")/../tests/api/memory_fixtures.py" "$T"

kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$SERVER/status"; }

# one KIND: a request of that kind, in the background.
one() {
  case $1 in
  docx) curl -s -o /dev/null -w '%{http_code} ' -H "Cookie: qel_token=$TOKEN" -F "file=@$T/run.docx;filename=run-$2.docx" \
    -F dst_dir=personal/post "$BASE/api/import/word" ;;
  save) sed "s/big.md/big-$2.md/" "$T/save.json" >"$T/save-$2.json"
    curl -s -o /dev/null -w '%{http_code} ' -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
    --data-binary "@$T/save-$2.json" "$BASE/api/doc" ;;
  pdf) curl -s -o /dev/null -w '%{http_code} ' -H "Cookie: qel_token=$TOKEN" -F "file=@$T/pages.pdf;filename=pages-$2.pdf" \
    -F dst_dir=personal/post "$BASE/api/import/pdf" ;;
  esac
}

# measure KIND COUNT
measure() {
  local kind=$1 count=$2 idle start took i pids=()
  rm -rf "$T/vault" "$T/config" && mkdir -p "$T/vault/personal/post"
  start_bench_server request_memory "$T/vault"
  curl -s -o /dev/null -H "Cookie: qel_token=$TOKEN" "$BASE/api/health"
  sleep 2  # the boot pipeline of an empty vault has ended
  idle=$(kb VmRSS)
  echo 0 >"/proc/$SERVER/clear_refs" 2>/dev/null || true
  echo 5 >"/proc/$SERVER/clear_refs"  # VmHWM from here
  start=$(date +%s.%N)
  codes=$(for i in $(seq "$count"); do one "$kind" "$i" & done; wait)
  took=$(echo "$(date +%s.%N) - $start" | bc)
  sleep 1
  printf '  %-5s x%d  answers %s peak %5d MB  kept %5d MB  (idle %d MB, %.1f s)\n' "$kind" "$count" "$codes" \
    $((($(kb VmHWM) - idle) / 1024)) $((($(kb VmRSS) - idle) / 1024)) $((idle / 1024)) "$took"
  kill "$SERVER" && wait "$SERVER" 2>/dev/null || true
  SERVER=
}

for kind in ${KINDS:-docx save pdf}; do
  measure "$kind" 1
  measure "$kind" 4
done
