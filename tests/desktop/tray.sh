#!/usr/bin/env bash
# The tray icon, against a StatusNotifierWatcher of the test's own (sni.py)
# that sees the icon register and clicks its menu: with no watcher closing
# quits; a watcher that appears later turns the close into a hide; the
# menu's first item shows and hides the window, "退出" quits. The tray
# going away (its host, or the watcher itself) while the window is hidden
# in it shows the window again, and closing it then quits. The menu is in
# the interface language.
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

# No watcher on the bus: closing quits.
launch alone
close_by_wm "$WIN" stopped "$QPID"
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

close_by_wm "$WIN" unmapped
check "closing hides the window" unmapped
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
wait "$SNI_PID" 2>/dev/null

# In English, the tray's menu too; the tray goes while the window is in it.
mkdir -p "$QEL_CONFIG_HOME/qel"
printf 'locale: en-US\n' >"$QEL_CONFIG_HOME/qel/ui_config.yml"
launch gone
coproc SNI { /usr/bin/python3 "$DESKTOP_TESTS/sni.py"; }
read -r -t 30 first <&"${SNI[0]}"
read -r -t 30 second <&"${SNI[0]}"
check "the icon registers again" [ "${second:-}" = registered ]
hosts() { count_lines "$T/gone.err" "[desktop] status notifier host registered"; }
hosts_are() { [ "$(hosts)" = "$1" ]; }
check "the host is seen" until_true 30 hosts_are 1
ask labels
check "its menu in English: $ANSWER" [ "$ANSWER" = "labels Show or Hide Window|Quit" ]
shown_again() { count_lines "$T/gone.err" "[desktop] the tray went away while the window was hidden in it"; }
for how in host watcher; do
  close_by_wm "$WIN" unmapped
  check "$how: hidden in the tray" unmapped
  n=$(shown_again)
  if [ "$how" = host ]; then ask nohost; else exec {SNI[1]}>&-; fi
  check "$how gone: the window shows again" until_true 20 viewable
  check "$how gone: and says why" [ "$(shown_again)" = $((n + 1)) ]
  if [ "$how" = host ]; then
    ask host
    check "the host is back" until_true 30 hosts_are 2
  fi
done
close_by_wm "$WIN" stopped "$QPID"
ends_ok "closing with the tray gone"
check "the vault is free" vault_free "$V"
