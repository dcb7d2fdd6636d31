#!/usr/bin/env bash
# The command line and start-up of the real executable.
set -u
QEL=$(realpath "$1")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export QEL_CONFIG_HOME="$T/config"
unset QEL_VAULT LC_ALL LC_MESSAGES
fails=0
pass=0

# run NAME WANT_STATUS CMD...: runs with stdout/stderr captured in $T/out, $T/err
run() {
  local name=$1 want=$2
  shift 2
  "$@" >"$T/out" 2>"$T/err"
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $got, want $want"; sed 's/^/  err: /' "$T/err" | head -5
    fails=$((fails + 1)); return 1
  fi
  return 0
}
# expect NAME FILE PATTERN: fixed-string match
expect() {
  if grep -qF -- "$3" "$2"; then pass=$((pass + 1)); else
    echo "FAIL $1: $(basename "$2") lacks: $3"; sed 's/^/  | /' "$2" | head -8; fails=$((fails + 1)); fi
}
reject() {
  if grep -qF -- "$3" "$2"; then echo "FAIL $1: $(basename "$2") has: $3"; fails=$((fails + 1)); else pass=$((pass + 1)); fi
}

# Help is quick and lists the commands.
run help 0 "$QEL" --help && { expect help "$T/out" "server"; expect help "$T/out" "ai"; expect help "$T/out" "--vault"; }

# Help is in one language, the start-up locale's (the saved UI locale, else
# --lang, else the system locale), the parser's own words included, and
# every description starts in the same column, whatever the width of the
# name before it. cjk: the output holds no Chinese; latin: no English word
# of four letters or more besides the names of commands, flags and products;
# aligned: the names and the blanks after them are equally wide on screen.
cjk() {
  if grep -qP '[\x{3000}-\x{9fff}\x{ff00}-\x{ffef}]' "$2"; then
    echo "FAIL $1: Chinese in:"; sed 's/^/  | /' "$2"; fails=$((fails + 1)); else pass=$((pass + 1)); fi
}
latin() {
  if sed -E 's/Orvel Razo|Markdown|QEL_VAULT|WebView|HTTP|vault|desktop|server|prompt|help|lang|port//g' "$2" | grep -qE '[A-Za-z]{4}'; then
    echo "FAIL $1: English in:"; sed 's/^/  | /' "$2"; fails=$((fails + 1)); else pass=$((pass + 1)); fi
}
aligned() {
  local widths
  widths=$(sed -nE 's/^(  ([^ ]+ )*[^ ]+  +)[^ ].*/\1/p' "$2" |
    while IFS= read -r name; do printf '%s|\n' "$name" | LC_ALL=C.UTF-8 wc -L; done | sort -u)
  if [ -n "$widths" ] && [ "$(echo "$widths" | wc -l)" = 1 ]; then pass=$((pass + 1)); else
    echo "FAIL $1: descriptions start in columns $(echo $widths)"; sed 's/^/  | /' "$2"; fails=$((fails + 1)); fi
}
for args in "--help" "server --help" "ai --help"; do
  # shellcheck disable=SC2086
  LANG=C run "help-zh $args" 0 "$QEL" $args && { latin "help-zh $args" "$T/out"; aligned "help-zh $args" "$T/out"; }
  # shellcheck disable=SC2086
  LANG=C run "help-en $args" 0 "$QEL" --lang en $args && { cjk "help-en $args" "$T/out"; aligned "help-en $args" "$T/out"; }
done
LANG=C run help-zh-words 0 "$QEL" --help && {
  expect help-zh-words "$T/out" "用法: qel [选项] [命令]"; expect help-zh-words "$T/out" "显示此帮助并退出"; }
LANG=C run help-en-words 0 "$QEL" --lang=en-US ai --help && {
  expect help-en-words "$T/out" "Usage: qel ai [OPTIONS] prompt..."; expect help-en-words "$T/out" "Print this help message and exit"; }
LANG=en_US.UTF-8 run help-system-en 0 "$QEL" server --help && cjk help-system-en "$T/out"
mkdir -p "$T/saved-help/qel" && printf 'locale: zh-CN\n' > "$T/saved-help/qel/ui_config.yml"
QEL_CONFIG_HOME="$T/saved-help" LANG=en_US.UTF-8 run help-saved-zh 0 "$QEL" --lang en-US --help && latin help-saved-zh "$T/out"

# Parser failures end with status 1 and one line that says what was wrong
# (tests/cli/refusals.sh has them in both languages).
LANG=C run unknown-flag 1 "$QEL" --frobnicate && expect unknown-flag "$T/err" "qel: 不是 qel 的命令或选项：--frobnicate"
LANG=C run unknown-command 1 "$QEL" frobnicate && expect unknown-command "$T/err" "qel: 不是 qel 的命令或选项：frobnicate"
LANG=C run ai-without-words 1 "$QEL" --vault "$T/v" ai && expect ai-without-words "$T/err" "qel: ai 命令需要一个问题"
LANG=C run server-bad-flag 1 "$QEL" server --nope && expect server-bad-flag "$T/err" "qel: 不是 qel 的命令或选项：--nope"

# No vault at all, and no sample can be laid down: the ai command refuses
# with its own text.
QEL_CONFIG_HOME=/dev/null/qel-none run ai-no-vault 1 "$QEL" ai hello && {
  expect ai-no-vault "$T/err" "尚未配置资料库(vault)：请用 --vault 指定，或先运行一次 server 并通过浏览器完成引导"
  expect ai-no-vault "$T/err" "vault: not yet configured (no vault specified: pass --vault"
  expect ai-no-vault "$T/err" "; no sample vault to open instead: "
}

# First run: the sample vault of the start-up locale is laid down, named,
# recorded and made current.
QEL_CONFIG_HOME="$T/first-zh" LANG=C run first-run-zh 1 "$QEL" ai hello && {
  expect first-run-zh "$T/err" "[sample-vault] first run: opening the sample vault at $T/first-zh/qel/sample_vault"
  expect first-run-zh "$T/err" "调用失败: "
  expect first-run-zh "$T/first-zh/qel/vaults.json" '"name": "示例仓库"'
  [ -f "$T/first-zh/qel/sample_vault/README.md" ] && pass=$((pass + 1)) || { echo "FAIL first-run-zh: no README"; fails=$((fails + 1)); }
}
QEL_CONFIG_HOME="$T/first-en" LANG=C run first-run-en 1 "$QEL" --lang en ai hello && {
  expect first-run-en "$T/err" "opening the sample vault at $T/first-en/qel/sample_vault_en"
  expect first-run-en "$T/first-en/qel/vaults.json" '"name": "Sample Vault"'
}
# A deleted sample folder recorded as the newest vault is laid down again.
rm -rf "$T/first-en/qel/sample_vault_en"
QEL_CONFIG_HOME="$T/first-en" LANG=C run sample-again 1 "$QEL" ai hello && {
  expect sample-again "$T/err" "[sample-vault] $T/first-en/qel/sample_vault_en was missing; laid it down again"
  expect sample-again "$T/err" "vault: $T/first-en/qel/sample_vault_en"
}
# A saved interface language wins over --lang.
mkdir -p "$T/saved/qel" && printf 'locale: zh-CN\n' > "$T/saved/qel/ui_config.yml"
QEL_CONFIG_HOME="$T/saved" run saved-locale 1 "$QEL" --lang en-US ai hello && {
  expect saved-locale "$T/err" "opening the sample vault at $T/saved/qel/sample_vault"
  reject saved-locale "$T/err" "sample_vault_en"; }

# A relative --vault is made absolute, made current, and no folder is made.
mkdir -p "$T/work"
run ai-relative 1 env -C "$T/work" "$QEL" --vault rel/vault ai what is a vault && {
  expect ai-relative "$T/err" "vault: $T/work/rel/vault"
  expect ai-relative "$T/err" "调用失败: 尚未配置 AI 大模型，请先在设置中填写 API Key"
  [ ! -e "$T/work/rel" ] && pass=$((pass + 1)) || { echo "FAIL ai-relative: a folder was created"; fails=$((fails + 1)); }
}

# Persistent flags are accepted after the sub-command as well.
run flag-after 1 "$QEL" ai hello -v "$T/after" && expect flag-after "$T/err" "vault: $T/after"

# QEL_VAULT is used without the flag; the flag wins over it.
QEL_VAULT="$T/env" run env-vault 1 "$QEL" ai hi && expect env-vault "$T/err" "vault: $T/env"
QEL_VAULT="$T/env" run flag-wins 1 "$QEL" --vault "$T/flag" ai hi && {
  expect flag-wins "$T/err" "vault: $T/flag"; reject flag-wins "$T/err" "vault: $T/env"; }

# No sub-command runs the desktop command. Without a display it says so
# (not that a library is missing), in the locale's language, offers the
# server and its printed address (which carries the token), on standard
# error, and leaves the vault alone (a folder with a document: nothing
# added to it). A display that cannot be reached is named.
mkdir -p "$T/d/personal/post" && printf '# A\n' >"$T/d/personal/post/a.md"
before=$(cd "$T/d" && find . | sort)
module=$([ -f "$(dirname "$QEL")/qel-desktop.so" ] && echo yes)
while IFS='|' read -r name lang display args want; do
  # shellcheck disable=SC2086
  run "desktop $name" 1 env -u DISPLAY -u WAYLAND_DISPLAY ${display:+DISPLAY=$display} LANG="$lang" \
    "$QEL" --vault "$T/d" $args && {
    # (without the module, the display's part comes only with DISPLAY unset)
    if [ -n "$module" ] || [ -z "$display" ]; then expect "desktop $name" "$T/err" "$want"; fi
    if [ "$lang" = C ] && [ "$name" != en-flag ]; then
      expect "desktop $name" "$T/err" "在终端运行 qel server，再打开它打印出的地址（以 http://127.0.0.1:8092/?token= 开头）"
    else
      expect "desktop $name" "$T/err" "run qel server in a terminal and open the address it prints (it begins http://127.0.0.1:8092/?token=)"
    fi
    if [ -n "$module" ]; then reject "desktop $name" "$T/err" "WebKitGTK"; fi
    reject "desktop $name" "$T/err" "localhost:8092"
    expect "desktop $name" "$T/err" "desktop: the window cannot start here ("
    reject "desktop $name" "$T/err" "backend listening"
  }
  [ "$(cd "$T/d" && find . | sort)" = "$before" ] && pass=$((pass + 1)) || {
    echo "FAIL desktop $name: the vault changed"; fails=$((fails + 1)); }
done <<'EOF'
zh|C||desktop|但这里没有可用的显示：没有设置 DISPLAY 环境变量
zh-no-command|C|||但这里没有可用的显示：没有设置 DISPLAY 环境变量
en|en_US.UTF-8||desktop|there is no display here: the DISPLAY environment variable is not set
en-flag|C||--lang en desktop|there is no display here: the DISPLAY environment variable is not set
en-unreachable|en_US.UTF-8|:97|desktop|the display :97 cannot be reached
EOF

# The server's body is a module beside the executable: a copy of the
# executable without it starts nothing, says which module it lacks, and
# the help still works there (it never loads the module).
mkdir -p "$T/alone" && cp "$QEL" "$T/alone/qel"
run alone-help 0 "$T/alone/qel" --help
run alone-server 1 "$T/alone/qel" --vault "$T/alone-vault" server --port 0 &&
  expect alone-server "$T/err" "cannot load the HTTP module $T/alone/qel-http.so"

# The log file is under QEL_CONFIG_HOME with the microsecond prefix.
LOG="$QEL_CONFIG_HOME/qel/logs/qel.log"
if [ -f "$LOG" ]; then
  expect log "$LOG" "[log] file logging enabled: $LOG (rotate 50MB x10, keep 30d, gzip)"
  expect log "$LOG" "[boot] pid="
  if grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} [a-z_]+\.cpp:[0-9]+: vault: ' "$LOG"; then
    pass=$((pass + 1)); else echo "FAIL log: no line with the date, microseconds and file prefix"; fails=$((fails + 1)); fi
else
  echo "FAIL log: $LOG missing"; fails=$((fails + 1))
fi

echo "$pass passed, $fails failed"
[ "$fails" -eq 0 ]
