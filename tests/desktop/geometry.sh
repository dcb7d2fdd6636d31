#!/usr/bin/env bash
# The main window reopens where it was left in its vault: a move and a
# resize kept across a quit within the quiet period, the maximised state
# with the normal bounds kept, a geometry stored for a larger screen moved
# in, minimise and restore writing nothing, a drag written once, and the
# flush into the vault being closed at a switch.
source "$(dirname "$0")/lib.sh" "$@"
if ! command -v inotifywait >/dev/null 2>&1; then
  echo "SKIP: inotifywait is missing (bash scripts/setup.sh test installs it)"
  exit 77
fi

V="$T/notes"
mkdir -p "$V/personal/post" "$V/.qel"
printf '# Welcome\n' >"$V/personal/post/welcome.md"
CFG="$V/.qel/ui_config.yml"

# window_pref KEY: the value of KEY in the vault file's window section.
# (YAML quotes the key "y", which would read as a boolean.)
window_pref() { sed -n '/^window:/,/^[^ ]/ s/^    "\{0,1\}'"$1"'"\{0,1\}: *//p' "$CFG"; }
prefs_are() { [ "$(window_pref x) $(window_pref y) $(window_pref width) $(window_pref height) $(window_pref maximised)" = "$1" ]; }
# writes: the times ui_config.yml was written (moved into place) since watch.
watch_writes() {
  inotifywait -m -q -e moved_to --format '%f' "$V/.qel" >"$T/writes" 2>/dev/null &
  WATCHER=$!
  PIDS+=("$WATCHER")
  # inotifywait says nothing once it watches: a file moved in tells.
  until_true 10 bash -c "touch '$V/.qel/probe.tmp' && mv '$V/.qel/probe.tmp' '$V/.qel/probe' && grep -q '^probe$' '$T/writes'"
}
writes() { grep -c '^ui_config.yml$' "$T/writes"; }
writes_are() { [ "$(writes)" = "$1" ]; }
at() { geometry "$WIN"; [ "$X $Y $W $H" = "$1" ]; }
# quit_keys NAME: Ctrl+Q in the window, the process ends with 0.
quit_keys() {
  xdotool windowactivate --sync "$WIN" key --clearmodifiers ctrl+q
  ends_ok "$1"
}
launch() {
  start "$1" --vault "$V" desktop
  WIN=$(main_window)
  wait_line "$T/$1.out" '"/api/desktop/window/state"'
}
button() { geometry "$WIN"; xdotool mousemove $((X + W - 23 - 46 * $1)) $((Y + 18)) click 1; }

# A move and a resize, then Ctrl+Q at once: both kept.
launch first
xdotool windowmove "$WIN" 200 150 windowsize "$WIN" 1000 700
check "moved and resized" until_true 10 at "200 150 1000 700"
quit_keys first
check "stored: $(window_pref x) $(window_pref y) $(window_pref width) $(window_pref height)" \
  prefs_are "200 150 1000 700 "
launch second
check "reopens where it was left" until_true 10 at "200 150 1000 700"

# Maximised: stored with its normal bounds, and back to them on restore.
button 1
check "maximised" until_true 10 has_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT
quit_keys second
check "stored maximised over the normal bounds" prefs_are "200 150 1000 700 true"
launch third
check "reopens maximised" until_true 10 has_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT
button 1
check "restored" until_true 10 lacks_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT
check "to the normal bounds" until_true 10 at "200 150 1000 700"
check "stored as restored" until_true 10 prefs_are "200 150 1000 700 "

# Minimise and restore: nothing written. Then a drag of many moves: one
# write once it stops (the quit after it adds none).
watch_writes
button 2
check "minimised" until_true 10 iconic "$WIN"
xdotool windowactivate "$WIN"
check "shown again" until_true 10 not_iconic "$WIN"
until_true 10 at "200 150 1000 700"
check "minimise and restore wrote nothing ($(writes))" writes_are 0
moves=()
for i in $(seq 1 30); do moves+=(windowmove "$WIN" $((200 + 8 * i)) $((150 + 2 * i))); done
xdotool "${moves[@]}"
check "the drag ends where it went" until_true 10 at "440 210 1000 700"
check "written once after the drag" until_true 10 writes_are 1
check "the drag's end stored" prefs_are "440 210 1000 700 "
quit_keys third
check "still one write ($(writes))" writes_are 1
kill "$WATCHER"

# A vault switch flushes into the vault being closed: a move, then the
# switch at once.
B="$T/other"
mkdir -p "$B/personal/post"
launch fourth
read -r PORT TOKEN < <(/usr/bin/python3 "$DESKTOP_TESTS/contact_token.py" "$V")
xdotool windowmove "$WIN" 300 100
until_true 10 at "300 100 1000 700"
switched=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
  -d "{\"path\":\"$B\"}" "http://127.0.0.1:$PORT/api/setup/open")
check "switched ($switched)" [ "$switched" = 200 ]
check "the closed vault got the move" prefs_are "300 100 1000 700 "
check "the new vault has none yet" [ ! -f "$B/.qel/ui_config.yml" ] || ! grep -q '^window:' "$B/.qel/ui_config.yml"
check "the window stays" at "300 100 1000 700"
kill -TERM "$QPID"
until_true 20 stopped "$QPID"

# Stored for a larger screen (or one gone): moved onto this one, logged.
cat >"$CFG" <<'EOF'
window:
    x: 2200
    y: 200
    width: 1600
    height: 1000
EOF
launch fifth
check "moved onto the screen" until_true 10 at "320 80 1600 1000"
check "and logged" has_line "$T/fifth.err" \
  "desktop: stored window geometry 1600x1000+2200+200 is off-screen for the current monitors, moved to 1600x1000+320+80"
kill -TERM "$QPID"
until_true 20 stopped "$QPID"
