#!/usr/bin/env bash
# The clearing of stored AI keys (mounted beside the /api table, so it works
# without a vault) and the routes that hand vault files to the desktop,
# against the real executable with recording stand-ins for xdg-open and
# dbus-send first on PATH.
source "$(dirname "$0")/lib.sh"

mkdir -p "$T/bin" "$T/va/personal/attachments/2026"
for prog in xdg-open dbus-send; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.tmp"; mv "%s.tmp" "%s"\n' \
    "$T/bin/$prog.args" "$T/bin/$prog.args" "$T/bin/$prog.args" >"$T/bin/$prog"
  chmod +x "$T/bin/$prog"
done
export PATH="$T/bin:$PATH"
wait_args() { wait_for 30 test -e "$T/bin/$1.args"; }

GLOBAL_AI="$QEL_CONFIG_HOME/qel/ai_config.yml"
mkdir -p "$QEL_CONFIG_HOME/qel" "$T/va/.qel"
printf 'api_key: sk-global\nmodel: m\n' >"$GLOBAL_AI"

start_server main --vault "$T/va" || { finish; exit 1; }
# The open used the vault's legacy copy to seed nothing (there is none) and
# sealed the plain global key in place.
grep -q 'sk-global' "$GLOBAL_AI" && bad "global key left in the clear at open" || ok
printf 'api_key: sk-vault\n' >"$T/va/.qel/ai_config.yml"

api foreign POST /api/security/clear-ai '{"confirm":"clear-ai"}' -H 'Origin: http://evil.example'
want_status foreign 403
req type -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: text/plain' --data-binary '{"confirm":"clear-ai"}' "$BASE/api/security/clear-ai"
want_status type 415
want_header type "Cache-Control: no-store"
api confirm POST /api/security/clear-ai '{"confirm":"CLEAR-AI"}'
want_status confirm 400
empty_body confirm
api clear POST /api/security/clear-ai '{"confirm":"clear-ai"}' -H "Origin: $BASE"
want_status clear 200
want_json clear . '{"ok":true}'
want_header clear "Cache-Control: no-store"
grep -q 'api_key' "$GLOBAL_AI" "$T/va/.qel/ai_config.yml" && bad "clear: a key member is left" || ok
want_file clear-kept "$GLOBAL_AI" "model: m"
want_file clear-log "$T/main.err" "[security] AI credential cleanup completed (locations=2)"

# Opening an attachment and revealing files.
printf 'x' >"$T/va/personal/attachments/2026/report.pdf"
printf 'x' >"$T/va/personal/attachments/2026/app.desktop"
api open POST /api/open-file '{"href":"/attachments/2026/report.pdf"}'
want_status open 200
want_json open .message '"已用默认程序打开"'
wait_args xdg-open && ok || bad "open: xdg-open not started"
want_file open-args "$T/bin/xdg-open.args" "$T/va/personal/attachments/2026/report.pdf"
rm -f "$T/bin/xdg-open.args"
api open-desktop POST /api/open-file '{"href":"/attachments/2026/app.desktop"}' -H 'Accept-Language: en-US'
want_status open-desktop 400
want_json open-desktop .error '"Direct opening of this type of file is not supported for security reasons"'
api open-empty POST /api/open-file '{}' -H 'Accept-Language: en-US'
want_status open-empty 400
want_json open-empty .error '"Please provide an attachment path"'
api reveal-empty POST /api/reveal 'not json'
want_status reveal-empty 400
api reveal POST /api/reveal '{"path":"personal/attachments/2026/report.pdf"}'
want_status reveal 200
wait_args dbus-send && ok || bad "reveal: dbus-send not started"
want_file reveal-args "$T/bin/dbus-send.args" "org.freedesktop.FileManager1.ShowItems"
api reveal-missing POST /api/reveal '{"path":"personal/none.md"}' -H 'Accept-Language: en-US'
want_status reveal-missing 404
want_json reveal-missing .error '"File does not exist: personal/none.md"'
sleep 0.1
[ -e "$T/bin/xdg-open.args" ] && bad "xdg-open started for a refused file" || ok
api vault-reveal POST /api/vault/reveal --data-binary ''
want_status vault-reveal 200
wait_args xdg-open && ok || bad "vault reveal: xdg-open not started"
want_file vault-reveal-args "$T/bin/xdg-open.args" "$T/va"
[ -e "$T/va/.qel/qel.lock.addr" ] && grep -q "$TOKEN" "$T/va/.qel/qel.lock.addr" && bad "token in the clear" || ok

# With no vault open (held by main), clearing still works and the /api
# routes answer 428.
QEL_CONFIG_HOME="$T/config2" start_server novault --vault "$T/va" || { finish; exit 1; }
api novault-clear POST /api/security/clear-ai '{"confirm":"clear-ai"}'
want_status novault-clear 200
api novault-open POST /api/open-file '{"href":"2026/report.pdf"}'
want_status novault-open 428

finish
