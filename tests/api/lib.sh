# Helpers for tests that run the real `qel server`: start it on a free
# loopback port with its own configuration folder, and check replies.
set -u
QEL=$(realpath "$1")
T=$(mktemp -d)
export QEL_CONFIG_HOME="$T/config"
unset QEL_VAULT LC_ALL LC_MESSAGES
export LANG=C
fails=0
pass=0
SERVERS=()

cleanup() {
  for p in "${SERVERS[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

ok() { pass=$((pass + 1)); }
# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds (status 0) or
# SECONDS have passed (status 1). The limits are generous: a sanitizer build
# on a machine busy with other work can take many times its usual time.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.05
  done
}
bad() { echo "FAIL $*"; fails=$((fails + 1)); }

# address_or_exit OUT PID: the server wrote its address line, or has ended.
address_or_exit() { grep -q 'token=' "$1" 2>/dev/null || ! kill -0 "$2" 2>/dev/null; }

# start_server NAME ARGS...: starts `qel server --port 0 ARGS`, waits for its
# address line, and sets PORT, TOKEN, PID and BASE.
start_server() {
  local name=$1
  shift
  # Emptied here, not only by the background command's redirections, which
  # may come after the first look at them.
  : >"$T/$name.out"
  : >"$T/$name.err"
  "$QEL" server --port 0 "$@" >"$T/$name.out" 2>"$T/$name.err" &
  PID=$!
  SERVERS+=("$PID")
  wait_for 120 address_or_exit "$T/$name.out" "$PID"
  local url
  url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$T/$name.out" | head -1)
  if [ -z "$url" ]; then
    bad "$name: no address line"; sed 's/^/  | /' "$T/$name.err" | tail -5
    return 1
  fi
  PORT=$(echo "$url" | sed 's/.*:\([0-9]*\)\/.*/\1/')
  TOKEN=${url##*token=}
  BASE="http://127.0.0.1:$PORT"
}

# req NAME CURL-ARGS...: runs curl, leaves status in $STATUS, headers in
# $T/h and the body in $T/b.
req() {
  local name=$1
  shift
  STATUS=$(curl -s -o "$T/b" -D "$T/h" -w '%{http_code}' "$@")
}

want_status() { [ "$STATUS" = "$2" ] && ok || bad "$1: status $STATUS, want $2"; }
want_header() { grep -qi -- "^$2" "$T/h" && ok || { bad "$1: no header $2"; sed 's/^/  | /' "$T/h"; }; }
no_header() { grep -qi -- "^$2" "$T/h" && bad "$1: unexpected header $2" || ok; }
want_body() { grep -qF -- "$2" "$T/b" && ok || { bad "$1: body lacks $2"; head -c 300 "$T/b"; echo; }; }
empty_body() { [ ! -s "$T/b" ] && ok || bad "$1: body not empty"; }
want_file() { grep -qF -- "$3" "$2" && ok || { bad "$1: $(basename "$2") lacks $3"; tail -5 "$2" | sed 's/^/  | /'; }; }

# api NAME METHOD PATH [BODY] [CURL-ARGS...]: an authorised request to $BASE
# (a BODY beginning with "-" counts as the first curl argument).
api() {
  local name=$1 method=$2 path=$3
  shift 3
  local body=()
  if [ $# -gt 0 ] && [ "${1:0:1}" != "-" ]; then body=(-H 'Content-Type: application/json' --data-binary "$1"); shift; fi
  req "$name" -H "Cookie: qel_token=$TOKEN" -X "$method" "${body[@]}" "$@" "$BASE$path"
}
# want_json NAME JQ-FILTER EXPECTED: the filter's compact result on the body.
want_json() {
  local got
  got=$(jq -c "$2" "$T/b" 2>/dev/null)
  [ "$got" = "$3" ] && ok || { bad "$1: $2 is $got, want $3"; head -c 300 "$T/b"; echo; }
}

# port_or_exit FILE PID: the stand-in wrote its port, or has ended.
port_or_exit() { [ -s "$1" ] || ! kill -0 "$2" 2>/dev/null; }

# start_stand_in FILE: serves the stand-in model provider (fake_provider.py)
# on a loopback port with FILE's reply(body) as the model, or FILE's own
# handler class H, and writes the AI configuration that points at it.
start_stand_in() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/fake_provider.py" "$1" >"$1.port" &
  local pid=$!
  SERVERS+=("$pid")
  wait_for 30 port_or_exit "$1.port" "$pid"
  [ -s "$1.port" ] || { bad "the stand-in provider did not start"; return 1; }
  mkdir -p "$QEL_CONFIG_HOME/qel"
  printf 'api_base: http://127.0.0.1:%s/v1\napi_key: sk-local\nmodel: local-model\n' "$(cat "$1.port")" \
    >"$QEL_CONFIG_HOME/qel/ai_config.yml"
}

finish() {
  echo "$pass passed, $fails failed"
  [ "$fails" -eq 0 ]
}
