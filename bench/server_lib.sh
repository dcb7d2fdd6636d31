# For the benchmark scripts that talk to a server: sourced after T (a
# temporary folder) and QEL (the executable) are set.
#   start_bench_server NAME VAULT: starts `qel server` on VAULT with its
#   configuration in $T/config, and sets SERVER (its process), BASE
#   (http://127.0.0.1:PORT) and TOKEN; the script's exit stops it and
#   removes $T. NAME goes before its failure text.
SERVER=
stop_bench_server() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$T"
}
trap stop_bench_server EXIT

start_bench_server() {
  local name=$1 vault=$2 url
  mkdir -p "$T/config"
  QEL_CONFIG_HOME="$T/config" "$QEL" server --port 0 --vault "$vault" >"$T/server.out" 2>"$T/server.err" &
  SERVER=$!
  for _ in $(seq 300); do grep -q 'token=' "$T/server.out" 2>/dev/null && break; sleep 0.1; done
  url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$T/server.out" | head -1)
  [ -n "$url" ] || { echo "$name: the server did not start" >&2; cat "$T/server.err" >&2; exit 1; }
  BASE=${url%%/?token=*}
  TOKEN=${url##*token=}
}
