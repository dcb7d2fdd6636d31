#!/usr/bin/env bash
# The tray icon, against a StatusNotifierWatcher of the test's own (sni.py)
# that sees the icon register and clicks its menu: with no watcher closing
# quits; a watcher that appears later turns the close into a hide; the
# menu's first item shows and hides the window, "退出" quits.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
mkdir -p "$V/personal/post"
printf '# Welcome\n' >"$V/personal/post/welcome.md"

launch() {
  start "$1" --vault "$V" desktop
  WIN=$(main_window)
  wait_line "$T/$1.out" '"/api/desktop/window/state"'
  wait_line "$T/$1.err" "[desktop] system tray configured"
}
unmapped() { xwininfo -id "$WIN" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }
viewable() { xwininfo -id "$WIN" 2>/dev/null | grep -q 'Map State: IsViewable'; }
close_by_wm() { xdotool windowactivate --sync "$WIN" key --clearmodifiers alt+F4; }

# No watcher on the bus: closing quits.
launch alone
close_by_wm
ends_ok "closing with no tray host"

# The watcher comes after the window.
launch tray
coproc SNI { /usr/bin/python3 "$DESKTOP_TESTS/sni.py"; }
# ask WORDS: one command to the watcher, its answer in $ANSWER.
ask() {
  echo "$*" >&"${SNI[1]}"
  ANSWER=
  read -r -t 30 ANSWER <&"${SNI[0]}"
}
read -r -t 30 first <&"${SNI[0]}"
check "the watcher is up" [ "${first:-}" = watching ]
read -r -t 30 second <&"${SNI[0]}"
check "the icon registers with it" [ "${second:-}" = registered ]
check "the host is seen" wait_line "$T/tray.err" "[desktop] status notifier host registered: closing the window hides it" 30
ask title
check "its title: $ANSWER" [ "$ANSWER" = "title Orvel Razo — notes" ]
ask labels
check "its menu: $ANSWER" [ "$ANSWER" = "labels 显示/隐藏窗口|退出" ]

close_by_wm
check "closing hides the window" until_true 20 unmapped
check "and the process stays" running "$QPID"
ask click 显示/隐藏窗口
check "show/hide shows it" until_true 20 viewable
ask click 显示/隐藏窗口
check "and hides it again" until_true 20 unmapped
ask click 显示/隐藏窗口
check "and shows it again" until_true 20 viewable
ask click 退出
check "退出 clicked" [ "$ANSWER" = "clicked 退出" ]
ends_ok "退出"
check "the vault is free" vault_free "$V"
exec {SNI[1]}>&-
