#!/usr/bin/env bash
# One window per vault: a second start on a held vault brings the first
# window forward (minimised or hidden to the tray) and ends; a holder that
# cannot be reached leaves the second start on the setup screen; with the
# new-window preference another vault opens in a process of its own. Pop-out
# windows: one per id, in a cascade, closed and made again, a pin from one,
# and the panel handed back to the main window on close.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
mkdir -p "$V/personal/post" "$V/personal/mindmap"
printf '# Welcome\n' >"$V/personal/post/welcome.md"
printf '{"layout":"logicalStructure","root":{"data":{"text":"Plans"},"children":[]}}' \
  >"$V/personal/mindmap/plans.smm.json"

coproc SNI { /usr/bin/python3 "$DESKTOP_TESTS/sni.py"; }
read -r -t 30 watching <&"${SNI[0]}"
check "the tray watcher is up" [ "${watching:-}" = watching ]

start main --vault "$V" desktop
MAIN=$QPID
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
check "the tray host is seen" wait_line "$T/main.err" "[desktop] status notifier host registered" 30
read -r PORT TOKEN < <(/usr/bin/python3 "$DESKTOP_TESTS/contact_token.py" "$V")
# api METHOD PATH [JSON]: the status code of the call; its body in $T/reply.
api() {
  local data=()
  [ "$1" = POST ] && data=(--data "${3:-}")  # a body, also an empty one: a length
  [ -n "${3:-}" ] && data+=(-H 'Content-Type: application/json')
  curl -s -o "$T/reply" -w '%{http_code}' -X "$1" "${data[@]}" --url-query "token=$TOKEN" "http://127.0.0.1:$PORT$2"
}
unmapped() { xwininfo -id "$WIN" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }
viewable() { xwininfo -id "$WIN" 2>/dev/null | grep -q 'Map State: IsViewable'; }

# second NAME: a second start on the vault, which must end by itself with 0.
second() {
  start "$1" --vault "$V" desktop
  ends_ok "$1"
  check "$1 says so" has_line "$T/$1.err" "[desktop] existing vault window focused; exiting duplicate launch"
  check "$1 started no backend" bash -c "! grep -q 'backend listening' '$T/$1.err'"
}

xdotool windowminimize "$WIN"
check "minimised" until_true 10 iconic "$WIN"
second again
check "the minimised window is back" until_true 10 not_iconic "$WIN"
check "and focused" until_true 10 bash -c "[ \"\$(xdotool getactivewindow)\" = $WIN ]"

check "hidden to the tray" close_by_wm "$WIN" unmapped
second hidden
check "the hidden window is back" until_true 10 viewable
check "the holder logged the call" has_line "$T/main.err" "[desktop] main window focused by external request"

# ---- Pop-outs ------------------------------------------------------------------

popout_windows() { xdotool search --onlyvisible --name '^plans — Orvel Razo — notes$' 2>/dev/null | wc -l; }
check "pop-out made" [ "$(api POST /api/desktop/popout '{"id":"mindmap:plans","title":"plans"}')" = 204 ]
POP=$(find_window '^plans — Orvel Razo — notes$')
check "its window" [ -n "$POP" ]
check "it asks for its item" wait_line "$T/main.out" '"/api/mindmap?name=plans'
geometry "$POP"
check "first place of the cascade ($X,$Y)" test "$X" = 194 -a "$Y" = 154 -a "$W" = 900 -a "$H" = 680
painted "$POP"
screenshot popout "$POP"
check "the same id again" [ "$(api POST /api/desktop/popout '{"id":"mindmap:plans","title":"plans"}')" = 204 ]
check "comes forward, no second window" [ "$(popout_windows)" = 1 ]
check "a pin from the pop-out" [ "$(api POST '/api/desktop/window/toggle-pin?popout=mindmap%3Aplans')" = 200 ]
check "pins the main window" until_true 10 has_state "$WIN" _NET_WM_STATE_ABOVE
api GET '/api/desktop/window/state?popout=mindmap%3Aplans' >/dev/null
check "its state says pinned" grep -q '"pinned":true' "$T/reply"
api POST /api/desktop/window/toggle-pin >/dev/null
check "placed where asked" [ "$(api POST /api/desktop/popout '{"id":"ai","x":400,"y":300}')" = 204 ]
check "two pop-outs now" [ "$(xdotool search --onlyvisible --name 'Orvel Razo' | wc -l)" = 3 ]

# Closed by its title bar: the main page takes the item back.
asked() { count_lines "$T/main.out" '"/api/mindmap?name=plans'; }
before=$(asked)
geometry "$POP"
xdotool mousemove $((X + W - 23)) $((Y + 18)) click 1
check "closed by its button" until_true 20 bash -c "[ \"\$(xdotool search --onlyvisible --name '^plans — Orvel Razo — notes\$' | wc -l)\" = 0 ]"
more_asked() { [ "$(asked)" -gt "$before" ]; }
check "the main page takes the item back" until_true 20 more_asked
check "the id is free again" [ "$(api POST /api/desktop/popout '{"id":"mindmap:plans","title":"plans"}')" = 204 ]
POP=$(find_window '^plans — Orvel Razo — notes$')
geometry "$POP"
check "next place of the cascade ($X,$Y)" test "$X" = 228 -a "$Y" = 188
check "closed by the route" [ "$(api POST '/api/desktop/window/close?popout=mindmap%3Aplans')" = 204 ]
check "gone" until_true 20 bash -c "[ \"\$(xdotool search --onlyvisible --name '^plans — Orvel Razo — notes\$' | wc -l)\" = 0 ]"

# ---- Another vault in a process of its own ---------------------------------------

O="$T/other"
mkdir -p "$O/personal/post" "$QEL_CONFIG_HOME/qel"
printf '# Other\n' >"$O/personal/post/other.md"
printf 'desktop:\n  open_vault_in_new_window: true\n' >"$QEL_CONFIG_HOME/qel/ui_config.yml"
check "opened elsewhere" [ "$(api POST /api/setup/open "{\"path\":\"$O\"}")" = 200 ]
OTHER=$(sed -n "s/.*desktop: opened new instance for vault ${O//\//\\/} (pid \([0-9]*\)).*/\1/p" "$T/main.err" | tail -1)
check "a new process ($OTHER)" [ -n "$OTHER" ]
[ -n "$OTHER" ] && PIDS+=("$OTHER")
check "its window" [ -n "$(find_window '^Orvel Razo — other$')" ]
check "with the arguments" bash -c "tr '\0' ' ' </proc/$OTHER/cmdline | grep -q ' desktop --vault $O \$'"
check "this window stays on its vault" [ "$(xdotool getwindowname "$WIN")" = "Orvel Razo — notes" ]
kill -TERM "$OTHER"
until_true 20 stopped "$OTHER"

# ---- A holder that cannot be reached ---------------------------------------------

kill -TERM "$MAIN"
until_true 20 stopped "$MAIN"
check "the contact file keeps only the port" [ "$(cat "$V/.qel/qel.lock.addr")" = "$PORT" ]
start holder --vault "$V" server --port 0
HOLDER=$QPID
wait_line "$T/holder.out" "Open http://127.0.0.1:" 60
start setup --vault "$V" desktop
SETUP_WIN=$(main_window)
check "the setup screen instead" wait_line "$T/setup.out" '"/api/setup/status"'
check "and why" has_line "$T/setup.err" \
  "[desktop] existing vault could not be focused; continuing with setup fallback: read sibling contact info: malformed vault lock contact file"
kill -TERM "$QPID" "$HOLDER"
until_true 20 stopped "$QPID"
exec {SNI[1]}>&-
