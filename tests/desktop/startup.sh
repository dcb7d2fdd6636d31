#!/usr/bin/env bash
# Starting the desktop window: the vault's last port reused or replaced, a
# start without a vault (setup screen, a private profile of its own), the
# English page in a dark theme, and the notice where the window's module is
# missing.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/vault"
mkdir -p "$V/personal/post"
printf '# Plans\n\nNothing yet.\n' >"$V/personal/post/plans.md"

# quit_by_wm NAME: closes the window as the user would (the window
# manager's Alt+F4), which quits while there is no tray; exit status 0.
quit_by_wm() {
  local win
  win=$(main_window)
  close_by_wm "$win" stopped "$QPID"
  ends_ok "$1"
}

# Two starts on the vault: the second listens on the first one's port.
start first --vault "$V" desktop
check "first window" [ -n "$(main_window)" ]
P1=$(listening_port first)
quit_by_wm first
start second --vault "$V" desktop
check "second window" [ -n "$(main_window)" ]
check "the last port is reused" [ "$(listening_port second)" = "$P1" ]
quit_by_wm second
check "the vault is free" vault_free "$V"

# With that port taken, another one, logged, and the contact file follows.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("up", flush=True); time.sleep(600)' "$P1" >"$T/port.out" &
HOLDER=$!
PIDS+=("$HOLDER")
wait_line "$T/port.out" up 20
start third --vault "$V" desktop
WIN=$(main_window)
P3=$(listening_port third)
check "a busy port is replaced ($P3)" test -n "$P3" -a "$P3" != "$P1"
check "and logged" has_line "$T/third.err" "desktop: last port $P1 busy, falling back to a random one"
check "the contact file has the new port" [ "$(head -1 "$V/.qel/qel.lock.addr")" = "$P3" ]
kill "$HOLDER"

# The vault held by another process: the window opens on the setup screen,
# titled without a vault, with a private profile of its own for this run.
kill -TERM "$QPID"
until_true 20 stopped "$QPID"
start holder --vault "$V" server --port 0
HOLDING=$QPID
wait_line "$T/holder.out" "Open http://127.0.0.1:" 60
V_PROFILE=$(ls "$QEL_CONFIG_HOME/qel/webview2-profiles")
start setup --vault "$V" desktop
WIN=$(main_window)
check "setup screen" wait_line "$T/setup.out" '"/api/setup/status"'
painted "$WIN"
screenshot setup-zh-light "$WIN"
check "no vault in the title" [ "$(xdotool getwindowname "$WIN")" = "Orvel Razo" ]
# The private profile is kept in memory: nothing on disk to leave behind,
# however the process ends.
profiles() { find "$TMPDIR" -name "*webview2*"; ls "$QEL_CONFIG_HOME/qel/webview2-profiles" | grep -vx "$V_PROFILE"; }
check "a private profile, on no disk: $(profiles)" [ -z "$(profiles)" ]
check "the held vault's contact file is left alone" [ "$(head -1 "$V/.qel/qel.lock.addr")" != "$(listening_port setup)" ]
kill -TERM "$QPID"
until_true 20 stopped "$QPID"
check "nothing is left behind" [ -z "$(profiles)" ]
kill -TERM "$HOLDING"

# English, dark.
E="$T/english"
mkdir -p "$E/personal/post" "$T/config-en/qel"
printf '# Reading list\n\nBooks for the winter.\n' >"$E/personal/post/reading.md"
printf 'locale: en-US\nappearance:\n  theme: dark\n' >"$T/config-en/qel/ui_config.yml"
QEL_CONFIG_HOME="$T/config-en" start english --vault "$E" desktop
WIN=$(main_window)
wait_line "$T/english.out" '"/api/desktop/window/state"'
painted "$WIN"
screenshot home-en-dark "$WIN"
check "English title" [ "$(xdotool getwindowname "$WIN")" = "Orvel Razo — english" ]
kill -TERM "$QPID"
until_true 20 stopped "$QPID"

# A vault that cannot be opened (here a file): the setup screen, and the
# vault and the reason on standard error, in either language.
printf 'not a folder\n' >"$T/a-file"
mkdir -p "$T/config-dark/qel"
printf 'locale: en-US\nappearance:\n  theme: dark\n' >"$T/config-dark/qel/ui_config.yml"
# (the dialog's hint is marked in the theme's danger colour)
hint_shown() { geometry "$WIN"; /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find "$X" "$Y" "$W" "$H" "$1" >/dev/null; }
while IFS='|' read -r name config danger said; do
  QEL_CONFIG_HOME="$config" start "failed-$name" --vault "$T/a-file" desktop
  WIN=$(main_window)
  check "$name: the setup screen" wait_line "$T/failed-$name.out" '"/api/setup/status"'
  check "$name: says which vault and why" has_line "$T/failed-$name.err" "$said"
  check "$name: and the setup dialog with it" until_true 20 hint_shown "$danger"
  screenshot "failed-vault-$name" "$WIN"
  kill -TERM "$QPID"
  until_true 20 stopped "$QPID"
done <<EOF
zh-light|$QEL_CONFIG_HOME|c93c37|qel: 无法打开资料库 $T/a-file：这个路径是一个文件，不是文件夹
en-dark|$T/config-dark|f07178|qel: Cannot open the vault $T/a-file: the path is a file, not a folder
EOF

# Where the window cannot load, the notice in a dialog names what is
# missing, in the interface language, and the vault is not opened: the
# module not beside the executable (an executable alone in a folder), or
# WebKitGTK (a broken library found first).
mkdir -p "$T/alone" "$T/untouched" "$T/nowebkit"
ln "$QEL" "$T/alone/qel" 2>/dev/null || cp "$QEL" "$T/alone/qel"
: >"$T/nowebkit/libwebkit2gtk-4.1.so.0"
while IFS='|' read -r name lang exe why; do
  LANG=$lang LD_LIBRARY_PATH=$([ "$name" = webkit-en ] && echo "$T/nowebkit") \
    "$exe" --vault "$T/untouched" desktop >"$T/$name.out" 2>"$T/$name.err" &
  NOTICE=$!
  PIDS+=("$NOTICE")
  notice=$(find_window '^Orvel Razo$')
  if check "$name: a notice window" [ -n "$notice" ]; then
    painted "$notice"
    # (the whole screen: the dialog's frame is the window manager's)
    /usr/bin/python3 "$DESKTOP_TESTS/shot.py" save "$SHOTS/desktop-notice-$name.png"
    xdotool windowactivate --sync "$notice" key Return
  fi
  until_true 20 stopped "$NOTICE"
  wait "$NOTICE"
  check "$name: exits with 1" [ $? = 1 ]
  check "$name: says why" has_line "$T/$name.err" "$why"
  check "$name: the vault is untouched" [ -z "$(ls -A "$T/untouched")" ]
done <<EOF
module-zh|C.UTF-8|$T/alone/qel|desktop: the window cannot start here (no window module at $T/alone/qel-desktop.so)
webkit-en|en_US.UTF-8|$QEL|libwebkit2gtk-4.1.so.0: file too short
EOF
