#!/usr/bin/env bash
# The setup routes against the real executable: status, opening and
# switching vaults (also one held by another process), folders that may not
# be vaults (inside the open one, holding it, under /proc), creating the
# first vault, the sample vaults, and renaming and forgetting recent vaults.
source "$(dirname "$0")/lib.sh"

SAMPLE_ZH="$QEL_CONFIG_HOME/qel/sample_vault"
SAMPLE_EN="$QEL_CONFIG_HOME/qel/sample_vault_en"
mkdir -p "$T/va" "$T/vb"
start_server main --vault "$T/va" || { finish; exit 1; }
MAIN_BASE=$BASE MAIN_TOKEN=$TOKEN MAIN_PID=$PID

# Status of the open vault.
api status GET /api/setup/status
want_status status 200
want_json status . "{\"configured\":true,\"vault\":\"$T/va\",\"vault_name\":\"va\",\"blocked_vault\":\"\",\"sample\":false,\"sample_locale\":\"\",\"failed_vault\":\"\",\"failed_reason\":\"\"}"

# Opening the open vault changes nothing.
api open-same POST /api/setup/open "{\"path\":\"$T/va/\"}"
want_status open-same 200
want_json open-same . '{"opened":false,"message":"这就是当前打开的仓库"}'

# A vault that another process holds: 409 (no desktop shell to focus it),
# in the request's language, and the open vault stays.
start_server holder --vault "$T/vb" || { finish; exit 1; }
HOLDER_PID=$PID
BASE=$MAIN_BASE TOKEN=$MAIN_TOKEN
api held POST /api/setup/open "{\"path\":\"$T/vb\"}"
want_status held 409
want_json held .error '"该资料库已在其它窗口/进程中打开，请先关闭后再试"'
api held-en POST /api/setup/open "{\"path\":\"$T/vb\"}" -H 'Accept-Language: en-US,en;q=0.9'
want_status held-en 409
want_json held-en .error '"This vault is open in another window or process. Close it there and try again."'
api after-held GET /api/setup/status
want_json after-held .vault "\"$T/va\""

# POST /api/setup/vault while a vault is open: 409 before the body is read.
api setup-open POST /api/setup/vault 'not json'
want_status setup-open 409
want_json setup-open .error '"资料库已配置，切换仓库请走「打开仓库」"'

# Bodies that do not bind, and folders named "." or "..".
for body in '' '[]' '{"path":5}' '{"path":"   "}' '{"path":"x","name":7}'; do
  api "bad-body $body" POST /api/setup/open "$body"
  want_status "bad-body $body" 400
  want_json "bad-body $body" .error '"请提供资料库路径"'
done
for path in "$T/vnew/.." "$T/vnew/../" "." "$T/va/."; do
  api "dots $path" POST /api/setup/open "{\"path\":\"$path\"}"
  want_status "dots $path" 400
  want_json "dots $path" .error '"资料库文件夹不能命名为 . 或 .."'
done
[ -e "$T/vnew" ] && bad "a refused path was created" || ok
# A relative path would name a folder of the server's working folder.
for path in "rel-vault" "./rel-vault" "rel-vault/sub" "~/rel-vault"; do
  api "relative $path" POST /api/setup/open "{\"path\":\"$path\"}"
  want_status "relative $path" 400
  want_json "relative $path" .error '"资料库路径必须是绝对路径（以 / 开头）"'
done
api relative-en POST /api/setup/open '{"path":"rel-vault"}' -H 'Accept-Language: en-US'
want_json relative-en .error '"A vault path must be absolute (beginning with \"/\")"'
for dir in rel-vault "~"; do [ -e "$dir" ] && bad "a relative path made $PWD/$dir" || ok; done
api after-dots GET /api/setup/status
want_json after-dots .vault "\"$T/va\""

# A folder inside the open vault (also through a link), one that holds it,
# or one under /proc is not opened, and nothing is made there.
ln -s "$T/va/personal/post" "$T/to-post"
INSIDE="该文件夹位于已打开的资料库之内，不能作为资料库打开"
while IFS='|' read -r name path status error; do
  args=()
  [[ $name == *-en ]] && args=(-H 'Accept-Language: en-US')
  api "$name" POST /api/setup/open "{\"path\":\"$path\"}" "${args[@]}"
  want_status "$name" "$status"
  want_json "$name" .error "\"$error\""
done <<CASES
inside-qel|$T/va/.qel|409|$INSIDE
inside-post|$T/va/personal/post/inner|409|$INSIDE
inside-link|$T/to-post/inner|409|$INSIDE
inside-en|$T/va/personal|409|This folder lies inside the open vault and cannot be opened as a vault
holds|$T|409|该文件夹包含已打开的资料库，不能作为资料库打开
proc|/proc/self/cwd|400|/proc 下的系统文件夹不能作为资料库打开
proc-en|/proc/self/cwd/x|400|A system folder under /proc cannot be opened as a vault
CASES
[ -e "$T/va/personal/post/inner" ] || [ -e "$T/.qel" ] && bad "a refused vault was made" || ok
api after-nested GET /api/setup/status
want_json after-nested .vault "\"$T/va\""

# A new folder: created and switched to in place; the old vault is released.
api switch POST /api/setup/open "{\"path\":\"$T/vc\"}"
want_status switch 200
want_json switch . "{\"opened\":true,\"switched\":true,\"vault\":\"$T/vc\"}"
[ -d "$T/vc/.qel" ] && ok || bad "switch: $T/vc not initialised"
start_server reopen --vault "$T/va" || true
api reopen GET /api/setup/status
want_json reopen '[.configured, .vault]' "[true,\"$T/va\"]"
kill -INT "$PID"; wait "$PID" 2>/dev/null
BASE=$MAIN_BASE TOKEN=$MAIN_TOKEN

# The sample vaults: a bad locale, then each laid down once.
for body in '{"locale":"en"}' '{"locale":5}' '{"locale":"en-US","reuse_open_sample":"yes"}' '{}' 'x'; do
  api "sample-bad $body" POST /api/setup/sample "$body"
  want_status "sample-bad $body" 400
  want_json "sample-bad $body" . '{"error":"Unsupported locale"}'
done
api sample-en POST /api/setup/sample '{"locale":"en-US"}'
want_status sample-en 200
want_json sample-en . "{\"opened\":true,\"switched\":true,\"vault\":\"$SAMPLE_EN\",\"created\":true}"
api sample-en-again POST /api/setup/sample '{"locale":"en-US"}'
want_status sample-en-again 200
want_json sample-en-again '[.opened, .created]' '[false,false]'
api sample-reuse POST /api/setup/sample '{"locale":"zh-CN","reuse_open_sample":true}'
want_json sample-reuse . "{\"vault\":\"$SAMPLE_EN\",\"opened\":false}"
[ -e "$SAMPLE_ZH" ] && bad "reuse laid down the Chinese sample" || ok
api sample-zh POST /api/setup/sample '{"locale":"zh-CN"}'
want_json sample-zh '[.vault, .created, .switched]' "[\"$SAMPLE_ZH\",true,true]"
api sample-status GET /api/setup/status
want_json sample-status '[.sample, .sample_locale, .vault_name]' '[true,"zh-CN","中文示例"]'
api sample-status-en GET /api/setup/status -H 'Accept-Language: en-US'
want_json sample-status-en .vault_name '"Chinese Sample"'

# The recent list, newest first (the server started on va recorded it),
# samples marked.
api recent GET /api/setup/recent
want_status recent 200
want_json recent '[.vaults[] | [.path, .name, .sample_locale]] | .[0:4]' \
  "[[\"$SAMPLE_ZH\",\"中文示例\",\"zh-CN\"],[\"$SAMPLE_EN\",\"英文示例\",\"en-US\"],[\"$T/va\",\"va\",null],[\"$T/vc\",\"vc\",null]]"
want_json recent '.vaults[0].last_opened | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T")' 'true'

# Renaming: control characters dropped, trimmed, cut to 60; a blank name
# shows the folder's own name again.
api rename POST /api/setup/rename "{\"path\":\" $T/vc \",\"name\":\"  My\\tVault\\u0085 \"}"
want_status rename 200
want_json rename . '{"name":"MyVault"}'
long=$(printf 'n%.0s' $(seq 70))
api rename-long POST /api/setup/rename "{\"path\":\"$T/vc\",\"name\":\"$long\"}"
want_json rename-long '.name | length' 60
api recent-named GET /api/setup/recent
want_json recent-named "[.vaults[] | select(.path == \"$T/vc\") | .name | length]" '[60]'
api rename-blank POST /api/setup/rename "{\"path\":\"$T/vc\",\"name\":\" \\u0001\\n \"}"
want_json rename-blank . '{"name":"vc"}'
api rename-nopath POST /api/setup/rename '{"name":"x"}'
want_status rename-nopath 400
want_json rename-nopath .error '"请提供资料库路径"'

# Forgetting.
api forget DELETE "/api/setup/recent?path=%20$T/vc%20"
want_status forget 200
want_json forget . '{"message":"已移除"}'
api recent-forgot GET /api/setup/recent
want_json recent-forgot "[.vaults[] | select(.path == \"$T/vc\")]" '[]'
for q in "" "?path=" "?path=%20%20"; do
  api "forget-missing $q" DELETE "/api/setup/recent$q"
  want_status "forget-missing $q" 400
  want_json "forget-missing $q" .error '"缺少 path 参数"'
done
api forget-en DELETE /api/setup/recent -H 'Accept-Language: en'
want_json forget-en .error '"Missing path parameter"'

# A process without a vault (its start-up vault is held by the sample's
# holder): POST /api/setup/vault creates the first one, once.
kill -INT "$HOLDER_PID"; wait "$HOLDER_PID" 2>/dev/null
start_server novault --vault "$SAMPLE_ZH" || { finish; exit 1; }
api novault GET /api/setup/status
want_json novault '[.configured, .vault, .blocked_vault]' "[false,\"\",\"$SAMPLE_ZH\"]"
api setup-held POST /api/setup/vault "{\"path\":\"$SAMPLE_ZH\"}"
want_status setup-held 409
want_json setup-held .error '"该资料库已在其它进程中打开"'
api setup-bad POST /api/setup/vault '{"path":""}'
want_status setup-bad 400
api setup-dots POST /api/setup/vault "{\"path\":\"$T/vd/..\"}"
want_status setup-dots 400
want_json setup-dots .error '"资料库文件夹不能命名为 . 或 .."'
[ -e "$T/.qel" ] && bad "setup-dots: the parent folder was opened" || ok
api setup-relative POST /api/setup/vault '{"path":"rel-vault"}'
want_status setup-relative 400
api setup-proc POST /api/setup/vault '{"path":"/proc/self/cwd"}'
want_status setup-proc 400
want_json setup-proc .error '"/proc 下的系统文件夹不能作为资料库打开"'
[ -e rel-vault ] && bad "setup-relative: made $PWD/rel-vault" || ok
api setup-first POST /api/setup/vault "{\"path\":\"$T/vd\"}"
want_status setup-first 200
want_json setup-first . "{\"vault\":\"$T/vd\"}"
api setup-status GET /api/setup/status
want_json setup-status '[.configured, .vault, .blocked_vault]' "[true,\"$T/vd\",\"\"]"
api setup-again POST /api/setup/vault "{\"path\":\"$T/ve\"}"
want_status setup-again 409
kill -INT "$PID"; wait "$PID" 2>/dev/null
kill -INT "$MAIN_PID"; wait "$MAIN_PID" 2>/dev/null

finish
