#!/usr/bin/env bash
# The first search after the server starts (which loads the word segmenter's
# dictionary) beside a warm one: N starts of `qel server` on the bench vault
# of 1,000 documents (bench/big_vault.h); after each start's first answer to
# GET /api/health, one GET /api/search, then five more. Both are curl's
# time_total over loopback. Prints the medians and their ratio.
#   bash bench/first_search.sh [build-release/qel] [N] [QUERY]
set -euo pipefail
QEL=${1:-./build-release/qel}
N=${2:-9}
QUERY=${3:-people}
VAULT=$("$(dirname "$QEL")/bench/big_vault" 1000)
T=$(mktemp -d)
. "$(dirname "$0")/server_lib.sh"

get() { curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: qel_token=$TOKEN" "$BASE$1"; }
median() { sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m * 1000}'; }

: >"$T/first"
: >"$T/warm"
for _ in $(seq "$N"); do
  start_bench_server first_search "$VAULT"
  until [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: qel_token=$TOKEN" "$BASE/api/health")" = 200 ]; do :; done
  get "/api/search?q=$QUERY" >>"$T/first"
  for _ in 1 2 3 4 5; do get "/api/search?q=$QUERY" >>"$T/warm"; done
  grep -h 'segmenter dictionary' "$T/server.out" "$T/server.err" | tail -1 >"$T/loaded" || true
  kill "$SERVER" && wait "$SERVER" 2>/dev/null || true
  SERVER=
done
first=$(median <"$T/first")
warm=$(median <"$T/warm")
echo "GET /api/search?q=$QUERY on $VAULT, medians of $N starts (ms):"
echo "  first after start  $first"
echo "  warm               $warm"
awk -v f="$first" -v w="$warm" 'BEGIN {printf "  ratio              %.2fx\n", f / w}'
echo "  server: $(cat "$T/loaded")"
