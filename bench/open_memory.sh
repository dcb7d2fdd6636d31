#!/usr/bin/env bash
# Resident memory of `qel server` on the vaults of bench/big_vault.h (1,000,
# 10,000 and 100,000 documents), no AI configured: a second after the boot
# pipeline of an unchanged open has ended, and 60 seconds later (when the
# deferred work of an open has run). Each vault is opened once first so that the measured
# open finds it unchanged.
#   bench/open_memory.sh [QEL [PEER_QEL]]
# With PEER_QEL (another build, the baseline) the two are measured in turn
# on each vault. SIZES picks the vaults (default "1000 10000 100000");
# LATER=0 skips the 60 s wait. Prints resident and peak
# (VmHWM) kilobytes, the anonymous and file-backed parts after open, and
# the pipeline's own time from its log.
set -euo pipefail
QEL=${1:-./build-release/qel}
PEER=${2:-}
BIG_VAULT=${BIG_VAULT:-./build-release/bench/big_vault}
LATER=${LATER:-60}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }

# measure LABEL QEL VAULT: one open, its figures on one line.
measure() {
  local label=$1 qel=$2 vault=$3 pid took
  rm -rf "$T/config" && mkdir -p "$T/config"
  QEL_CONFIG_HOME="$T/config" "$qel" server --port 0 --vault "$vault" >"$T/out" 2>"$T/err" &
  pid=$!
  # Open: the server listens and the boot pipeline has ended.
  until grep -q 'token=' "$T/out" 2>/dev/null &&
    grep -q 'pipeline: WarmGraphCache: \(done\|skipped\)' "$T/err" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "$label: the server ended" >&2; cat "$T/err" >&2; exit 1; }
    sleep 0.1
  done
  sleep 1  # the memory the pipeline freed goes back just after its end
  local rss hwm parts
  rss=$(kb VmRSS "$pid")
  parts="anon $(kb RssAnon "$pid") kB, file $(kb RssFile "$pid") kB"
  hwm=$(kb VmHWM "$pid")
  if [ "$LATER" != 0 ]; then
    sleep "$LATER"
    printf '  %-6s open: rss %7d kB  hwm %7d kB   %ss later: rss %7d kB  hwm %7d kB\n' \
      "$label" "$rss" "$hwm" "$LATER" "$(kb VmRSS "$pid")" "$(kb VmHWM "$pid")"
  else
    printf '  %-6s open: rss %7d kB  hwm %7d kB\n' "$label" "$rss" "$hwm"
  fi
  echo "         after open: $parts"
  kill "$pid" && wait "$pid" 2>/dev/null || true
  took=$(grep -o 'pipeline: [A-Za-z]*: done in [^ ]*' "$T/err" | awk '{print $2, $5}' | paste -sd' ')
  echo "         steps: $took"
}

for n in ${SIZES:-1000 10000 100000}; do
  vault=$("$BIG_VAULT" "$n")
  echo "vault of $n documents ($vault)"
  for qel in "$QEL" ${PEER:+"$PEER"}; do
    LATER=0 measure warm "$qel" "$vault" >/dev/null
  done
  measure this "$QEL" "$vault"
  [ -n "$PEER" ] && measure peer "$PEER" "$vault"
done
