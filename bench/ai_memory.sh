#!/usr/bin/env bash
# Resident memory of `qel server` with an AI provider set up, beside the
# same open without one: the vaults of bench/big_vault.h (10,000 and
# 100,000 documents by default), each copied first so that the summaries
# and vectors written here stay out of the shared vault.
#   bench/ai_memory.sh [QEL]
# The provider is a stand-in on loopback (bench/ai_stand_in.py, served by
# tests/api/fake_provider.py) that answers at once: embeddings of DIM
# components (default 384), chat completions with a short summary. The
# open's sweep schedules every document; the figures are taken when the
# stand-in has served a summary for each of them and has been idle for 3 s
# (the per-document work has ended), and LATER seconds after (default 60).
# Without AI the figures are taken a second after the boot pipeline and
# LATER seconds after, as bench/open_memory.sh does. SIZES picks the vaults.
# WORK=N takes the "work done" figures once N summaries have been served
# instead (a sweep of 100,000 documents takes long even against a stand-in).
# Prints RssAnon and peak (VmHWM) kilobytes.
set -euo pipefail
QEL=${1:-./build-release/qel}
BIG_VAULT=${BIG_VAULT:-./build-release/bench/big_vault}
LATER=${LATER:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d -t qel-ai-memory.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }
figures() { printf 'anon %7d kB  hwm %7d kB' "$(kb RssAnon "$1")" "$(kb VmHWM "$1")"; }

# start_server QEL VAULT CONFIG: starts `qel server`, sets $pid, waits until
# the boot pipeline has ended.
start_server() {
  QEL_CONFIG_HOME="$3" "$1" server --port 0 --vault "$2" >"$T/out" 2>"$T/err" &
  pid=$!
  PIDS+=("$pid")
  until grep -q 'token=' "$T/out" 2>/dev/null &&
    grep -q 'pipeline: WarmGraphCache: \(done\|skipped\)' "$T/err" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "the server ended" >&2; tail "$T/err" >&2; exit 1; }
    sleep 0.2
  done
}

stop_server() { kill "$pid" && wait "$pid" 2>/dev/null || true; }

stats() { curl -s "http://127.0.0.1:$PORT/stats"; }

# The stand-in provider.
python3 "$HERE/../tests/api/fake_provider.py" "$HERE/ai_stand_in.py" >"$T/port" &
PIDS+=("$!")
until [ -s "$T/port" ]; do sleep 0.1; done
PORT=$(cat "$T/port")
mkdir -p "$T/noai" "$T/ai/qel"
printf 'api_base: http://127.0.0.1:%s/v1\napi_key: sk-local\nmodel: local-model\nembedding_model: local-embed\n' \
  "$PORT" >"$T/ai/qel/ai_config.yml"

for n in ${SIZES:-10000 100000}; do
  src=$("$BIG_VAULT" "$n")
  vault="$T/vault-$n"
  rm -rf "$vault"
  cp -a "$src" "$vault"
  echo "vault of $n documents (a copy of $src)"

  # Without AI; the first open also settles the copy.
  start_server "$QEL" "$vault" "$T/noai"
  stop_server
  start_server "$QEL" "$vault" "$T/noai"
  sleep 1
  open=$(figures "$pid")
  [ "$LATER" != 0 ] && sleep "$LATER"
  printf '  no AI  open:      %s   %ss later: %s\n' "$open" "$LATER" "$(figures "$pid")"
  stop_server

  # With the stand-in provider.
  s=$(stats); before=$(jq .chat <<<"$s"); inputs=$(jq .inputs <<<"$s")
  started=$(date +%s)
  start_server "$QEL" "$vault" "$T/ai"
  printf '  AI     open:      %s\n' "$(figures "$pid")"
  until due=$(grep -o 'stale doc-meta sweep: [0-9]* document' "$T/err" | awk '{print $4}') && [ -n "$due" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "the server ended" >&2; exit 1; }
    sleep 0.5
  done
  if [ -n "${WORK:-}" ] && [ "$WORK" -lt "$due" ]; then due=$WORK; fi
  until s=$(stats) && [ "$(jq .chat <<<"$s")" -ge $((before + due)) ] &&
    { [ -n "${WORK:-}" ] || jq -e '.idle > 3' <<<"$s" >/dev/null; }; do
    kill -0 "$pid" 2>/dev/null || { echo "the server ended" >&2; exit 1; }
    sleep 1
  done
  done_at=$(figures "$pid")
  took=$(($(date +%s) - started))
  [ "$LATER" != 0 ] && sleep "$LATER"
  printf '  AI     work done: %s   %ss later: %s\n' "$done_at" "$LATER" "$(figures "$pid")"
  s=$(stats)
  echo "         $due document(s) waited for; $(($(jq .chat <<<"$s") - before)) summaries, $(($(jq .inputs <<<"$s") - inputs)) vectors; ${took}s from start to the end of the work"
  stop_server
  rm -rf "$vault"
done
