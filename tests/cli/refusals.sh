#!/usr/bin/env bash
# What the command line refuses, in the locale's language, before it opens
# or lays down anything: flags it does not know, a --port it cannot serve,
# an ai command without a question; and a vault it cannot open (a file, a
# folder it may not write, a system folder under /proc), which the server names on standard error and on
# its setup screen, and leaves out of the recent vaults.
set -u
QEL=$(realpath "$1")
T=$(mktemp -d)
HOLDER=
SERVER=
trap '[ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null; [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null; rm -rf "$T"' EXIT
unset QEL_VAULT LC_ALL LC_MESSAGES http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
fails=0
pass=0
ok() { pass=$((pass + 1)); }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

# A port another program listens on.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(600)' >"$T/busy" &
HOLDER=$!
for _ in $(seq 600); do [ -s "$T/busy" ] && break; sleep 0.05; done
BUSY=$(cat "$T/busy")

# Refused before anything starts: exit status 1, one line "qel: ..." on
# standard error in the language of the locale (or of --lang), no log line,
# and nothing written: no configuration folder, so no sample vault laid
# down and no recent vaults. Columns: name | LANG | arguments | the line.
while IFS='|' read -r name lang args want; do
  config="$T/config-$name"
  # shellcheck disable=SC2086
  QEL_CONFIG_HOME="$config" LANG="$lang" "$QEL" $args >"$T/out" 2>"$T/err"
  status=$?
  [ "$status" = 1 ] && ok || fail "$name: exit status $status"
  [ "$(cat "$T/err")" = "qel: $want" ] && ok || fail "$name: standard error is: $(cat "$T/err")"
  [ ! -s "$T/out" ] && ok || fail "$name: standard output: $(cat "$T/out")"
  [ ! -e "$config" ] && ok || fail "$name: wrote $(find "$config" | head -5)"
done <<EOF
unknown-flag-zh|C|--frobnicate|不是 qel 的命令或选项：--frobnicate（qel --help 会列出它们）
unknown-flag-en|en_US.UTF-8|--frobnicate|Not a command or option of qel: --frobnicate (qel --help lists them)
unknown-flag-lang|C|--lang en server --nope|Not a command or option of qel: --nope (qel --help lists them)
unknown-command-en|en_US.UTF-8|frobnicate|Not a command or option of qel: frobnicate (qel --help lists them)
no-value-zh|C|--vault|选项 --vault 需要一个值
no-value-en|en_US.UTF-8|server -p|The option --port needs a value
no-question-zh|C|ai|ai 命令需要一个问题，例如：qel ai 什么是资料库
no-question-en|en_US.UTF-8|ai|The ai command needs a question, for example: qel ai what is a vault
bad-port-zh|C|server --port 70000|端口无效："70000"（应为 0 到 65535 之间的整数，0 表示由系统选一个空闲端口）
bad-port-en|en_US.UTF-8|server --port abc|Invalid port: "abc" (a whole number from 0 to 65535; 0 lets the system pick a free one)
busy-port-zh|C|server --port $BUSY|端口 $BUSY 已被其它程序占用：用 --port 换一个端口，或用 --port 0 让系统选一个空闲端口
busy-port-en|en_US.UTF-8|server -p $BUSY|Port $BUSY is already in use: choose another one with --port, or --port 0 for any free one
EOF

# The ai command's own refusals follow the locale too.
QEL_CONFIG_HOME=/dev/null/qel-none LANG=en_US.UTF-8 "$QEL" ai hello >"$T/out" 2>"$T/err"
[ $? = 1 ] && grep -qxF "No vault is set up yet: name one with --vault, or run qel server once and finish the setup in a browser" "$T/err" &&
  ok || fail "ai without a vault, en: $(tail -2 "$T/err")"
mkdir -p "$T/ai-vault"
QEL_CONFIG_HOME="$T/ai-config" LANG=en_US.UTF-8 "$QEL" --vault "$T/ai-vault" ai hello >"$T/out" 2>"$T/err"
[ $? = 1 ] && grep -qF "Call failed: " "$T/err" && ! grep -qP '^Call failed: .*[\x{4e00}-\x{9fff}]' "$T/err" &&
  ok || fail "ai without a model, en: $(grep -F 'ailed' "$T/err")"

# A vault that cannot be opened: the server still serves (its setup screen),
# says on standard error which vault and why, tells the page the same
# through the setup status, and leaves the recent vaults as they were.
# Root's writes are not refused by a folder's mode: without the right to
# pass over it (setpriv), an unwritable folder is one for root too.
# (run in the background: it becomes the server's process)
nodac() {
  if [ "$(id -u)" = 0 ]; then exec setpriv --bounding-set=-dac_override,-dac_read_search -- "$@"; else exec "$@"; fi
}
printf 'a file\n' >"$T/a-file"
mkdir -p "$T/locked" && chmod 555 "$T/locked"
mkdir -p "$T/recent/qel"
printf '[\n  {\n    "path": "/somewhere/else",\n    "last_opened": "2026-01-02T03:04:05Z"\n  }\n]' >"$T/recent/qel/vaults.json"
cp "$T/recent/qel/vaults.json" "$T/recent-before"
can_lock=yes
if [ "$(id -u)" = 0 ] && ! command -v setpriv >/dev/null; then can_lock=; fi
while IFS='|' read -r name lang vault accept said reason; do
  [ "$vault" = "$T/locked" ] && [ -z "$can_lock" ] && { echo "SKIP $name: no setpriv to drop root's rights"; continue; }
  # Emptied here: the background server's own redirections may come after
  # the first look below, which would then read the last server's lines.
  : >"$T/out"
  : >"$T/err"
  QEL_CONFIG_HOME="$T/recent" LANG="$lang" nodac "$QEL" --vault "$vault" server --port 0 >"$T/out" 2>"$T/err" &
  SERVER=$!
  for _ in $(seq 600); do grep -q '^Open http' "$T/out" && break; sleep 0.05; done
  url=$(sed -n 's/^Open \(http[^ ]*\) in a browser.*/\1/p' "$T/out")
  grep -qxF "qel: $said" "$T/err" && ok || fail "$name: standard error: $(grep '^qel:' "$T/err")"
  status=$(curl -s -H "Accept-Language: $accept" "$url" -o /dev/null -c "$T/cookies" -w '%{http_code}' &&
    curl -s -b "$T/cookies" -H "Accept-Language: $accept" "${url%%/?token=*}/api/setup/status")
  want=$(python3 -c 'import json, sys; print(json.dumps({"configured": False, "failed_vault": sys.argv[1], "failed_reason": sys.argv[2]}, ensure_ascii=False))' "$vault" "$reason")
  got=$(echo "${status#200}" | python3 -c 'import json, sys; d = json.load(sys.stdin); print(json.dumps({k: d[k] for k in ("configured", "failed_vault", "failed_reason")}, ensure_ascii=False))' 2>&1)
  [ "$got" = "$want" ] && ok || fail "$name: setup status $got, want $want"
  kill -TERM "$SERVER"
  wait "$SERVER"
  status=$?
  SERVER=
  [ "$status" = 0 ] && ok || fail "$name: the server ended with $status"
  cmp -s "$T/recent/qel/vaults.json" "$T/recent-before" && ok || fail "$name: recent vaults: $(cat "$T/recent/qel/vaults.json")"
  [ ! -e "$vault/.qel" ] && ok || fail "$name: $vault/.qel was made"
done <<EOF
file-zh|C|$T/a-file|zh-CN|无法打开资料库 $T/a-file：这个路径是一个文件，不是文件夹。页面会显示引导界面，可以在那里另选一个资料库|这个路径是一个文件，不是文件夹
file-en|en_US.UTF-8|$T/a-file/notes|en-US|Cannot open the vault $T/a-file/notes: the path is a file, not a folder. The page shows its setup screen, where another vault can be chosen|the path is a file, not a folder
locked-zh|C|$T/locked|zh-CN|无法打开资料库 $T/locked：没有写入这个文件夹的权限。页面会显示引导界面，可以在那里另选一个资料库|没有写入这个文件夹的权限
locked-en|en_US.UTF-8|$T/locked|en-US|Cannot open the vault $T/locked: no permission to write to this folder. The page shows its setup screen, where another vault can be chosen|no permission to write to this folder
proc-zh|C|/proc/self/cwd|zh-CN|无法打开资料库 /proc/self/cwd：这是 /proc 下的系统文件夹。页面会显示引导界面，可以在那里另选一个资料库|这是 /proc 下的系统文件夹
proc-en|en_US.UTF-8|/proc/self/cwd|en-US|Cannot open the vault /proc/self/cwd: the folder is a system folder under /proc. The page shows its setup screen, where another vault can be chosen|the folder is a system folder under /proc
EOF

echo "$pass passed, $fails failed"
[ "$fails" -eq 0 ]
