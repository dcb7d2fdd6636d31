#!/usr/bin/env bash
# The frame of the desktop tests, sourced by each as
#   source "$(dirname "$0")/lib.sh" "$@"      # $1: the qel executable
#
# Each test file runs on a private D-Bus session (session.conf: nothing is
# started on demand), its own Xvfb with openbox, GDK_BACKEND=x11, and a
# temporary folder for the configuration, the vaults and the home folder;
# xdotool is the hand. It is skipped (exit 77) where Xvfb, openbox, xdotool,
# dbus-run-session or the desktop module are missing. Waits are on what the
# program shows (a window, a log line, a window state), never a fixed time.
# Screenshots go to $QEL_ARTEFACTS/screenshots (CTest sets it).
set -u
DESKTOP_TESTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
QEL=$(realpath "$1")
for tool in Xvfb openbox xdotool xprop dbus-run-session /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (bash scripts/setup.sh test installs it)"
    exit 77
  fi
done
if [ ! -f "$(dirname "$QEL")/qel-desktop.so" ]; then
  echo "SKIP: $(dirname "$QEL")/qel-desktop.so was not built (libgtk-3-dev, libwebkit2gtk-4.1-dev)"
  exit 77
fi
if [ -z "${QEL_DESKTOP_SESSION:-}" ]; then
  export QEL_DESKTOP_SESSION=1
  exec dbus-run-session --config-file="$DESKTOP_TESTS/session.conf" -- bash "$0" "$@"
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/qel-desktop-XXXXXX")
SHOTS=${QEL_ARTEFACTS:-$T/artefacts}/screenshots
mkdir -p "$SHOTS" "$T/home" "$T/tmp" "$T/bin"
mkdir -m 0700 "$T/run"
export HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" XDG_CACHE_HOME="$T/home/.cache" \
  XDG_DATA_HOME="$T/home/.local/share" XDG_RUNTIME_DIR="$T/run" TMPDIR="$T/tmp"
export QEL_CONFIG_HOME="$T/config" GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANG=C.UTF-8
unset LC_ALL LC_MESSAGES QEL_VAULT WAYLAND_DISPLAY
# GTK and WebKit keep much of what they make until the process ends, and the
# leak checker does not cope with WebKit's threads: leaks are the unit
# tests' business.
export GSETTINGS_BACKEND=memory
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
# The system's handler of outside links: records what it was given.
cat >"$T/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$T/opened"
EOF
chmod +x "$T/bin/xdg-open"
export PATH="$T/bin:$PATH"

fails=0
pass=0
PIDS=()
finish() {
  local pid f
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  if [ "$fails" -gt 0 ]; then
    for f in "$T"/*.err; do
      [ -f "$f" ] || continue
      echo "--- the end of $(basename "$f")"
      grep -v '\[boot\]' "$f" | tail -25 | sed 's/^/  | /'
    done
  fi
  rm -rf "$T"
  echo "$pass passed, $fails failed"
  [ "$fails" -eq 0 ]
}
trap 'finish; exit $?' EXIT

ok() { pass=$((pass + 1)); }
fail() {
  echo "FAIL $*"
  fails=$((fails + 1))
  return 1
}
# check NAME CMD...: CMD must succeed.
check() {
  local name=$1
  shift
  if "$@"; then ok; else fail "$name"; fi
}

now_ms() { date +%s%3N; }

# until_true SECONDS CMD...: runs CMD until it succeeds, SECONDS at most.
until_true() {
  local end=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -ge "$end" ] && return 1
    sleep 0.02
  done
}

has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
# wait_line FILE TEXT [SECONDS]: until FILE holds TEXT.
wait_line() { until_true "${3:-60}" has_line "$1" "$2"; }
count_lines() { grep -cF -- "$2" "$1" 2>/dev/null; }

# The X server and the window manager.
mkfifo "$T/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$T/display" >"$T/xvfb.log" 2>&1 &
PIDS+=($!)
if ! read -r -t 60 display_number <"$T/display"; then
  echo "FAIL Xvfb did not start"
  sed 's/^/  | /' "$T/xvfb.log"
  exit 1
fi
export DISPLAY=":$display_number"
openbox >"$T/openbox.log" 2>&1 &
PIDS+=($!)
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
if ! until_true 60 wm_running; then
  echo "FAIL openbox did not start"
  sed 's/^/  | /' "$T/openbox.log"
  exit 1
fi

# start NAME ARGS...: runs qel ARGS with standard output (the access log) in
# $T/NAME.out and standard error in $T/NAME.err; $QPID is its process.
start() {
  local name=$1
  shift
  # Emptied here, not only by the background command's redirections, which
  # may come after the first look at them.
  : >"$T/$name.out"
  : >"$T/$name.err"
  "$QEL" "$@" >"$T/$name.out" 2>"$T/$name.err" &
  QPID=$!
  PIDS+=("$QPID")
}

# find_window PATTERN: the id of a visible window whose name matches,
# waiting for it (a search fails when a window goes away meanwhile: again).
found_window() { FOUND=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) && [ -n "$FOUND" ]; }
find_window() {
  FOUND=
  until_true 60 found_window "$1"
  echo "$FOUND"
}
# main_window: the id of the main window of the running process.
main_window() { find_window '^Orvel Razo'; }

# geometry WIN: sets X Y W H.
geometry() {
  local line
  while IFS='=' read -r key value; do
    case $key in X) X=$value ;; Y) Y=$value ;; WIDTH) W=$value ;; HEIGHT) H=$value ;; esac
  done < <(xdotool getwindowgeometry --shell "$1")
}

net_state() { xprop -id "$1" _NET_WM_STATE 2>/dev/null; }
has_state() { net_state "$1" | grep -q "$2"; }
lacks_state() { ! has_state "$1" "$2"; }
iconic() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
not_iconic() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Normal'; }

# close_by_wm WIN CHECK...: Alt+F4 on WIN through the window manager until
# CHECK holds; on a busy machine the key can be lost on its way, so it is
# sent again (at most three times; a second close of a hidden window or of
# one that quits changes nothing).
close_by_wm() {
  local win=$1 try
  shift
  for try in 1 2 3; do
    timeout 20 xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4 2>/dev/null
    until_true 20 "$@" && return 0
  done
  return 1
}

# painted WIN: until the window shows its page (more than a plain colour).
painted() {
  geometry "$1"
  /usr/bin/python3 "$DESKTOP_TESTS/shot.py" painted "$X" "$Y" "$W" "$H" 60 >/dev/null
}

# screenshot NAME WIN: the window as $SHOTS/desktop-NAME.png.
screenshot() {
  geometry "$2"
  /usr/bin/python3 "$DESKTOP_TESTS/shot.py" save "$SHOTS/desktop-$1.png" "$X" "$Y" "$W" "$H"
}

# ends_ok NAME: waits for the process $QPID to end (20 s at most), which
# must exit with status 0.
ends_ok() {
  if until_true 20 stopped "$QPID"; then
    wait "$QPID"
    check "$1 exits with 0" [ $? = 0 ]
  else
    fail "$1 did not end"
  fi
}

# exited PID: whether the process has ended (reaped by wait elsewhere).
running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! running "$1"; }

# vault_free ROOT: no process holds the vault's lock.
vault_free() {
  /usr/bin/python3 - "$1/.qel/qel.lock" <<'EOF'
import fcntl, sys
with open(sys.argv[1], "a") as f:
    try:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
    except OSError:
        sys.exit(1)
EOF
}

# The port the backend of run NAME listens on.
listening_port() { sed -n 's/.*desktop: backend listening at http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$T/$1.err" | tail -1; }

# quick_open WIN NAME PATH: opens the document NAME with quick open
# (Ctrl+P) in the window WIN of run main; PATH is its path as the access
# log spells it (personal%2Fpost%2Fa+b.md). Fails when it does not open.
quick_open() {
  local listed
  listed=$(count_lines "$T/main.out" '"/api/dir')
  xdotool windowactivate --sync "$1" key --clearmodifiers ctrl+p
  # Quick open reloads the tree as it opens.
  more_dirs() { [ "$(count_lines "$T/main.out" '"/api/dir')" -gt "$listed" ]; }
  until_true 20 more_dirs
  xdotool type --delay 10 "$2"
  xdotool key --clearmodifiers Return
  wait_line "$T/main.out" "\"/api/doc?path=$3\"" 60
}

# print_button WIN: where the open document's print button is ("x y"), the
# fifth from the right of the document's bar, once it shows (its icon in
# the light theme's muted text colour); fails when it does not.
print_button() {
  geometry "$1"
  printer_at() { /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + W - 186)) $((Y + 44)) 32 28 5c6370; }
  until_true 20 printer_at >/dev/null && printer_at
}
