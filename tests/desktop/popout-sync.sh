#!/usr/bin/env bash
# One mind map open in the main window and in a pop-out window of its own:
# what one window saves, the other takes in before it saves again (a window
# holding nothing unsaved of the map reloads it when it comes into focus),
# so neither writes back a stale copy: every topic added in either window
# ends up in the file.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
MAP="$V/personal/mindmap/plans.smm.json"
mkdir -p "$V/personal/post" "$V/personal/mindmap"
printf '# Welcome\n' >"$V/personal/post/welcome.md"
printf '{"layout":"logicalStructure","root":{"data":{"text":"Plans"},"children":[]}}' >"$MAP"

start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
read -r PORT TOKEN < <(/usr/bin/python3 "$DESKTOP_TESTS/contact_token.py" "$V")
# api METHOD PATH [JSON]: the status code of the call; its body in $T/reply.
api() {
  local data=()
  [ "$1" = POST ] && data=(--data "${3:-}")
  [ -n "${3:-}" ] && data+=(-H 'Content-Type: application/json')
  curl -s -o "$T/reply" -w '%{http_code}' -X "$1" "${data[@]}" --url-query "token=$TOKEN" "http://127.0.0.1:$PORT$2"
}

# Both windows' requests go to the one access log.
reads() { count_lines "$T/main.out" 'GET      "/api/mindmap?name=plans"'; }
more_reads() { [ "$(reads)" -gt "$1" ]; }
refused() { grep -c '| 409 |.*POST     "/api/mindmap"' "$T/main.out"; }
topics() {
  /usr/bin/python3 -c 'import json, sys; print(" ".join(sorted(c["data"]["text"] for c in json.load(open(sys.argv[1]))["root"]["children"])))' "$MAP"
}
topic_count() { [ "$(/usr/bin/python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["root"]["children"]))' "$MAP")" = "$1" ]; }

# root_at WIN: sets RX RY to a point of the map's root topic shown in the
# window (the leftmost thing of its colour: the topics grow to its right)
# and SPREAD to how far the root and the lines to its topics reach.
root_at() {
  geometry "$1"
  local at
  at=$(/usr/bin/python3 "$DESKTOP_TESTS/shot.py" leftmost "$X" "$((Y + 80))" "$W" "$((H - 80))" 549688) || return 1
  read -r RX RY SPREAD <<<"$at"
}
# shows_more WIN SPREAD: the window's map reaches further than SPREAD (it
# shows a topic more).
shows_more() { root_at "$1" && [ "$SPREAD" -gt "$2" ]; }
# add_topic WIN: brings the window forward, selects the root topic and adds
# a topic under it (Tab) and ends its editing (Escape).
add_topic() {
  xdotool windowactivate --sync "$1"
  until_true 30 root_at "$1" || return 1
  xdotool mousemove --sync "$RX" "$RY" click 1
  xdotool key --clearmodifiers Tab
  xdotool key --clearmodifiers Escape
}

# The map in the main window (the library view opens the newest item).
xdotool windowactivate --sync "$WIN" key --clearmodifiers ctrl+shift+m
check "the main window reads the map" until_true 60 more_reads 0
check "and shows it" until_true 60 root_at "$WIN"
# (Measured while nothing covers the window.)
main_spread=$SPREAD

# The same map in a pop-out.
before=$(reads)
check "pop-out made" [ "$(api POST /api/desktop/popout '{"id":"mindmap:plans","title":"plans"}')" = 204 ]
POP=$(find_window '^plans — Orvel Razo — notes$')
check "its window" [ -n "$POP" ]
check "the pop-out reads the map" until_true 60 more_reads "$before"
check "and shows it" until_true 60 root_at "$POP"

# A topic added in the pop-out reaches the file.
before=$(reads)
check "a topic in the pop-out" add_topic "$POP"
check "saved from the pop-out" until_true 30 topic_count 1
root_at "$POP"
pop_spread=$SPREAD

# The main window held nothing unsaved: it reloads the map (told by the
# pop-out, or coming into focus), and its own topic joins the pop-out's
# instead of replacing it.
xdotool windowactivate --sync "$WIN"
check "the main window reloads the map" until_true 30 more_reads "$before"
check "and shows the pop-out's topic" until_true 30 shows_more "$WIN" "$main_spread"
before=$(reads)
check "a topic in the main window" add_topic "$WIN"
check "both topics in the file" until_true 30 topic_count 2

# And the other way round: the pop-out takes in the main window's save.
xdotool windowactivate --sync "$POP"
check "the pop-out reloads the map" until_true 30 more_reads "$before"
check "and shows the main window's topic" until_true 30 shows_more "$POP" "$pop_spread"
check "another topic in the pop-out" add_topic "$POP"
check "all three topics in the file" until_true 30 topic_count 3
screenshot popout-sync "$POP"
check "no save was refused on the way ($(topics))" [ "$(refused)" = 0 ]

check "closed by the route" [ "$(api POST '/api/desktop/window/close?popout=mindmap%3Aplans')" = 204 ]
