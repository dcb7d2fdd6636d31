#!/usr/bin/env bash
# The server command, the access-token gate and the engine-wide steps,
# against the real executable.
source "$(dirname "$0")/lib.sh"

mkdir -p "$T/vault"
start_server main --vault "$T/vault" || { finish; exit 1; }
MAIN_PID=$PID
MAIN_PORT=$PORT
want_file address "$T/main.err" "Orvel Razo started: http://localhost:$PORT"
grep -q "$TOKEN" "$QEL_CONFIG_HOME/qel/logs/qel.log" && bad "token written to the log" || ok

# The gate: the query sets the cookie, the cookie alone passes, neither is 403.
req gate-query "$BASE/api/health?token=$TOKEN"
want_status gate-query 200
want_header gate-query "Set-Cookie: qel_token=$TOKEN"
grep -i '^Set-Cookie' "$T/h" | grep -qi 'HttpOnly' && ok || bad "cookie lacks HttpOnly"
grep -i '^Set-Cookie' "$T/h" | grep -qi 'SameSite=Strict' && ok || bad "cookie lacks SameSite=Strict"
req gate-cookie -H "Cookie: qel_token=$TOKEN" "$BASE/api/health"
want_status gate-cookie 200
no_header gate-cookie "Set-Cookie"
req gate-none "$BASE/api/health"
want_status gate-none 403
empty_body gate-none
req gate-wrong -H "Cookie: qel_token=nope" "$BASE/api/health?token=$TOKEN"
want_status gate-wrong 200
want_header gate-wrong "Set-Cookie: qel_token=$TOKEN"
req gate-options -X OPTIONS "$BASE/api/health"
want_status gate-options 403

# Slow clients without the token hold no worker: 64 connections (as many as
# there are workers) that send their heads a byte a second leave /api/health
# answering at once. The trickle stops by itself.
SLOW=()
for i in $(seq 64); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$PORT" && SLOW+=("$fd")
done
for fd in "${SLOW[@]}"; do printf 'GET /api/health HTTP/1.1\r\nX-Slow: ' >&"$fd"; done
(for _ in $(seq 6); do
  for fd in "${SLOW[@]}"; do printf 'a' >&"$fd"; done 2>/dev/null
  sleep 1
done) &
TRICKLE=$!
for i in 1 2 3; do
  req "slow-clients-$i" --max-time 4 -H "Cookie: qel_token=$TOKEN" "$BASE/api/health"
  want_status "slow-clients-$i" 200
done
[ "${#SLOW[@]}" -eq 64 ] && ok || bad "slow clients: ${#SLOW[@]} connections opened"
kill "$TRICKLE" 2>/dev/null; wait "$TRICKLE" 2>/dev/null
for fd in "${SLOW[@]}"; do exec {fd}>&-; done

# CORS, OPTIONS and the security headers.
C=(-H "Cookie: qel_token=$TOKEN")
req options "${C[@]}" -X OPTIONS "$BASE/api/health"
want_status options 204
want_header options "Access-Control-Allow-Origin: \*"
want_header options "Access-Control-Allow-Headers: Content-Type, Authorization, X-QEL-Vault"
req headers "${C[@]}" -H 'Accept-Encoding: gzip' "$BASE/api/health"
want_header headers "X-Content-Type-Options: nosniff"
want_header headers "Content-Security-Policy: default-src 'self'"
no_header headers "Cache-Control"
no_header headers "Content-Encoding"

# Unknown paths and methods, trailing slashes.
req unknown "${C[@]}" "$BASE/api/no-such-route"
want_status unknown 404
req method "${C[@]}" -X DELETE "$BASE/api/health"
want_status method 404
req slash "${C[@]}" "$BASE/api/health/"
want_status slash 301
want_header slash "Location: /api/health"

# A write from another page is refused, an https page included; one from
# this server's page reaches its route (none: 404).
req origin "${C[@]}" -X POST -d '' -H "Origin: http://127.0.0.1:1" "$BASE/api/health"
want_status origin 403
req origin-https "${C[@]}" -X POST -d '' -H "Origin: https://127.0.0.1:$PORT" "$BASE/api/health"
want_status origin-https 403
req origin-same "${C[@]}" -X POST -d '' -H "Origin: http://127.0.0.1:$PORT" "$BASE/api/health"
want_status origin-same 404

# Only this machine's loopback names reach the server, with its port.
for host in "localhost:$PORT" "[::1]:$PORT"; do
  req "host $host" "${C[@]}" -H "Host: $host" "$BASE/api/health"
  want_status "host $host" 200
done
for host in "rebound.example:$PORT" "127.0.0.1:1" "127.0.0.1"; do
  req "host $host" "${C[@]}" -H "Host: $host" "$BASE/api/health"
  want_status "host $host" 403
  empty_body "host $host"
done

# The access log shows the token as "***".
grep -q "token=\*\*\*" "$T/main.out" && ok || bad "access log lacks the redacted token"
grep "api/health" "$T/main.out" | grep -q "$TOKEN" && bad "access log shows the token" || ok

# A second server on the same vault cannot open it, and runs without one.
start_server second --vault "$T/vault" || true
want_file blocked "$T/second.err" "is open in another process; falling back to the setup screen"
kill -INT "$PID"; wait "$PID" 2>/dev/null

# A port in use ends the process with status 1 (the limit only stops a hang),
# before the vault is opened (LANG=C: the message is Chinese).
timeout 120 "$QEL" server --port "$MAIN_PORT" --vault "$T/other" >"$T/busy.out" 2>"$T/busy.err"
[ $? -eq 1 ] && ok || bad "port in use: exit status"
want_file busy "$T/busy.err" "qel: 端口 $MAIN_PORT 已被其它程序占用"
[ ! -e "$T/other" ] && ok || bad "port in use: the vault was laid down"

# SIGINT ends the server within 5 seconds and releases the vault.
start=$(date +%s%N)
kill -INT "$MAIN_PID"
wait "$MAIN_PID"
rc=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$rc" -eq 0 ] && ok || bad "exit status after SIGINT: $rc"
[ "$elapsed" -lt 5000 ] && ok || bad "shut-down took ${elapsed}ms"
want_file shutdown "$T/main.err" "shutting down"
want_file shutdown "$T/main.err" "[vault] closed $T/vault"
start_server third --vault "$T/vault" || true
grep -q "open in another process" "$T/third.err" && bad "vault still locked after shut-down" || ok
kill -INT "$PID"; wait "$PID" 2>/dev/null

# --lang is saved once when no locale is saved yet...
QEL_CONFIG_HOME="$T/lang" start_server lang --vault "$T/lang-vault" --lang en || true
want_file lang-saved "$T/lang/qel/ui_config.yml" "locale: en-US"
kill -INT "$PID"; wait "$PID" 2>/dev/null
# ...and never replaces a saved one.
QEL_CONFIG_HOME="$T/lang" start_server lang2 --vault "$T/lang-vault" --lang zh-CN || true
want_file lang-kept "$T/lang/qel/ui_config.yml" "locale: en-US"
kill -INT "$PID"; wait "$PID" 2>/dev/null

finish
