#!/usr/bin/env bash
# The desktop window and its title bar: the page in the frameless window,
# the window moved, resized, maximised, pinned and minimised from the page,
# outside links, and the close that quits and frees the vault.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
mkdir -p "$V/personal/post"
printf '# Welcome\n\nSee [the example page](https://example.org/page?from=qel) for more.\n' \
  >"$V/personal/post/welcome.md"

start main --vault "$V" desktop
WIN=$(main_window)
if [ -z "$WIN" ]; then
  fail "no window"
  sed 's/^/  | /' "$T/main.err" | tail -20
  exit 1
fi
check "the page asks for the window's state" wait_line "$T/main.out" '"/api/desktop/window/state"'
check "the page shows" painted "$WIN"
screenshot home-zh-light "$WIN"
title=$(xdotool getwindowname "$WIN")
check "title: $title" [ "$title" = "Orvel Razo — notes" ]
check "frameless" [ "$(xprop -id "$WIN" _MOTIF_WM_HINTS | grep -c '0x2, 0x0, 0x0')" = 1 ]
geometry "$WIN"
check "size ${W}x$H" test "$W" = 1440 -a "$H" = 900
PORT=$(listening_port main)
check "contact file names the port" [ "$(head -1 "$V/.qel/qel.lock.addr")" = "$PORT" ]
check "sealed token" grep -q '^enc:v2:' "$V/.qel/qel.lock.addr"

# Title-bar points: the strip, and the buttons from the right (46 px each).
strip() { geometry "$WIN"; SX=$((X + W / 2)); SY=$((Y + 18)); }
button() { geometry "$WIN"; BX=$((X + W - 23 - 46 * $1)); BY=$((Y + 18)); }
click_button() {
  button "$1"
  xdotool mousemove "$BX" "$BY" click 1
}
states() { count_lines "$T/main.out" '"/api/desktop/window/state"'; }
more_states() { [ "$(states)" -gt "$1" ]; }

# Dragging the strip moves the window: the press, a move past 4 px, the
# system's move loop from there.
geometry "$WIN"
x0=$X y0=$Y
strip
xdotool mousemove "$SX" "$SY" mousedown 1 mousemove $((SX + 8)) $((SY + 4))
if check "drag starts" wait_line "$T/main.out" '"/api/desktop/window/start-drag"'; then
  xdotool mousemove $((SX + 128)) $((SY + 64)) mousemove $((SX + 158)) $((SY + 84))
fi
xdotool mouseup 1
moved() { geometry "$WIN"; [ $((X - x0)) -ge 100 ] && [ $((Y - y0)) -ge 50 ]; }
check "the window moved" until_true 10 moved

# A border resizes it: the right one widens, the bottom-left corner takes
# both.
geometry "$WIN"
w0=$W h0=$H x0=$X
xdotool mousemove $((X + W - 2)) $((Y + H / 2)) mousedown 1
if check "resize starts" wait_line "$T/main.out" '"/api/desktop/window/start-resize?edge=e-resize"'; then
  xdotool mousemove $((X + W + 78)) $((Y + H / 2)) mousemove $((X + W + 98)) $((Y + H / 2))
fi
xdotool mouseup 1
wider() { geometry "$WIN"; [ $((W - w0)) -ge 60 ] && [ "$H" = "$h0" ]; }
check "the window is wider" until_true 10 wider
geometry "$WIN"
w0=$W h0=$H x0=$X
xdotool mousemove $((X + 2)) $((Y + H - 2)) mousedown 1
if check "corner resize starts" wait_line "$T/main.out" '"/api/desktop/window/start-resize?edge=sw-resize"'; then
  xdotool mousemove $((X - 48)) $((Y + H - 72)) mousemove $((X - 58)) $((Y + H - 82))
fi
xdotool mouseup 1
cornered() { geometry "$WIN"; [ $((W - w0)) -ge 40 ] && [ $((h0 - H)) -ge 60 ] && [ $((x0 - X)) -ge 40 ]; }
check "the corner took both" until_true 10 cornered

# The state follows a resize made elsewhere.
n=$(states)
xdotool windowsize "$WIN" 1200 800
check "state asked again after a resize" until_true 10 more_states "$n"

# The window is made no smaller than keeps the title bar's buttons.
check "a minimum size is asked for" bash -c "xprop -id $WIN WM_NORMAL_HINTS | grep -q 'minimum size: 640 by 400'"
xdotool windowsize "$WIN" 332 102
at_least() { geometry "$WIN"; [ "$W" = 640 ] && [ "$H" = 400 ]; }
check "332x102 gives the smallest: ${W}x$H" until_true 10 at_least
n=$(states)
until_true 10 more_states "$n"
screenshot smallest "$WIN"
geometry "$WIN"
# (the buttons' icons are drawn in the muted text colour)
icons_at() { /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + W - $1)) "$Y" "$1" 36 5c6370 >/dev/null; }
check "the close button is there" icons_at 46
xdotool windowsize "$WIN" 1200 800

# Full screen, by the page's F11 and by the menu's item, shows the page
# without the drawn title bar; leaving it brings the bar back.
bar_shown() { geometry "$WIN"; icons_at 184; }
bar_hidden() { ! bar_shown; }
prop() { xprop -id "$WIN" "$1" | sed -n 's/.* = "\(.*\)"$/\1/p'; }
menu_fullscreen() {
  gdbus call --session --dest "$(prop _GTK_UNIQUE_BUS_NAME)" --object-path "$(prop _GTK_APPLICATION_OBJECT_PATH)" \
    --method org.gtk.Actions.Activate toggle-full-screen '@av []' '@a{sv} {}' >/dev/null
}
for how in F11 menu; do
  if [ "$how" = F11 ]; then xdotool windowactivate --sync "$WIN" key F11; else menu_fullscreen; fi
  check "$how: full screen" until_true 10 has_state "$WIN" _NET_WM_STATE_FULLSCREEN
  check "$how: no title bar" until_true 10 bar_hidden
  [ "$how" = F11 ] && screenshot fullscreen "$WIN"
  if [ "$how" = F11 ]; then xdotool windowactivate --sync "$WIN" key F11; else menu_fullscreen; fi
  check "$how: full screen left" until_true 10 lacks_state "$WIN" _NET_WM_STATE_FULLSCREEN
  check "$how: the title bar is back" until_true 10 bar_shown
done

# Maximise and restore by the button, then by a double-click on the strip.
click_button 1
check "maximised by the button" until_true 10 has_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT
wait_line "$T/main.out" '"/api/desktop/window/toggle-maximise"'
n=$(states)
until_true 10 more_states "$n"  # the page learns the new size
screenshot maximised "$WIN"
click_button 1
check "restored by the button" until_true 10 lacks_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT
n=$(states)
until_true 10 more_states "$n"
strip
xdotool mousemove "$SX" "$SY" click --repeat 2 --delay 60 1
check "maximised by a double-click" until_true 10 has_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT
n=$(states)
until_true 10 more_states "$n"
strip
xdotool mousemove "$SX" "$SY" click --repeat 2 --delay 60 1
check "restored by a double-click" until_true 10 lacks_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT

# Pin and unpin.
click_button 3
check "pinned" until_true 10 has_state "$WIN" _NET_WM_STATE_ABOVE
click_button 3
check "unpinned" until_true 10 lacks_state "$WIN" _NET_WM_STATE_ABOVE

# Minimise; the system brings it back.
click_button 2
check "minimised" until_true 10 iconic "$WIN"
xdotool windowactivate "$WIN"
check "shown again" until_true 10 not_iconic "$WIN"

# The token never reaches a log.
log="$QEL_CONFIG_HOME/qel/logs/qel.log"
check "the log file is there" [ -s "$log" ]
check "no token in the logs" bash -c "! grep -qE '[0-9a-f]{64}' '$log' '$T/main.err' '$T/main.out'"
check "the access log hides it" grep -qF '"/?token=***"' "$T/main.out"

# Closing with no tray: an idle keep-alive connection held open, the close
# button, and the process ends within a second with the vault freed.
exec 5<>"/dev/tcp/127.0.0.1/$PORT"
printf 'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$PORT" >&5
read -r -t 10 status_line <&5
check "kept connection answered: $status_line" [ -n "$status_line" ]
click_button 0
wait_line "$T/main.out" '"/api/desktop/window/close"' 10
t0=$(now_ms)
until_true 10 stopped "$QPID"
took=$(($(now_ms) - t0))
wait "$QPID"
code=$?
exec 5>&-
check "exit status $code" [ "$code" = 0 ]
echo "quit took $took ms"; check "quit in $took ms" [ "$took" -lt 1000 ]
check "the vault is free" vault_free "$V"
check "the contact file keeps only the port" [ "$(cat "$V/.qel/qel.lock.addr")" = "$PORT" ]
