#!/usr/bin/env bash
# One key, one action, in the desktop window: Ctrl+W closes the tab of the
# whiteboard, mind map or sheet open in the page (never the window while
# the page has a tab); the menu's Reload is F5, for Ctrl+R is the page's
# (the recent vaults); Window > Zoom maximises and restores.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
SAMPLE="$(dirname "$DESKTOP_TESTS")/../sample_vault_en/personal"
mkdir -p "$V/personal/post" "$V/personal/whiteboard" "$V/personal/mindmap" "$V/personal/sheet"
printf '# Welcome\n' >"$V/personal/post/welcome.md"
cp "$SAMPLE/whiteboard/Projects/Cataloguing flow.excalidraw.json" "$V/personal/whiteboard/Flow.excalidraw.json"
cp "$SAMPLE/mindmap/Projects/Catalogue plan.smm.json" "$V/personal/mindmap/Plan.smm.json"
cp "$SAMPLE/sheet/Projects/Book list.sheet.json" "$V/personal/sheet/Books.sheet.json"

start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
painted "$WIN"
press() { xdotool windowactivate --sync "$WIN" key --clearmodifiers "$1"; }
seen() { count_lines "$T/main.out" "$1"; }
seen_more() { [ "$(seen "$1")" -gt "$2" ]; }

# Each kind: its view's key opens the item, Ctrl+W closes its tab, and
# Ctrl+Shift+T, which opens again only a tab that is closed, loads it anew.
while read -r key kind name; do
  asked="\"/api/$kind?name=$name\""
  n=$(seen "$asked")
  press "$key"
  check "$kind: $name opens" until_true 30 seen_more "$asked" "$n"
  n=$(seen "$asked")
  press ctrl+w
  press ctrl+shift+t
  check "$kind: Ctrl+W closed its tab" until_true 30 seen_more "$asked" "$n"
  check "$kind: the window stays" until_true 5 found_window '^Orvel Razo'
  check "$kind: and the process" running "$QPID"
done <<'EOF'
ctrl+shift+b whiteboard Flow
ctrl+shift+m mindmap Plan
ctrl+shift+s sheet Books
EOF
screenshot sheet-reopened "$WIN"

# Ctrl+R is the page's: the recent vaults, not a reload; F5 reloads.
pages() { seen '"/?token=***"'; }
loads=$(pages)
recent=$(seen '"/api/setup/recent"')
press ctrl+r
check "Ctrl+R asks for the recent vaults" until_true 20 seen_more '"/api/setup/recent"' "$recent"
press Escape
press F5
check "F5 reloads the page" until_true 20 seen_more '"/?token=***"' "$loads"
check "once: Ctrl+R did not" [ "$(pages)" = $((loads + 1)) ]

# Window > Zoom, as the desktop's menus activate it.
prop() { xprop -id "$WIN" "$1" | sed -n 's/.* = "\(.*\)"$/\1/p'; }
zoom() {
  gdbus call --session --dest "$(prop _GTK_UNIQUE_BUS_NAME)" --object-path "$(prop _GTK_APPLICATION_OBJECT_PATH)" \
    --method org.gtk.Actions.Activate zoom '@av []' '@a{sv} {}' >/dev/null
}
zoom
check "Zoom maximises" until_true 10 has_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT
zoom
check "Zoom again restores" until_true 10 lacks_state "$WIN" _NET_WM_STATE_MAXIMIZED_VERT

# Ctrl+W closes the page's tabs one by one, then the window (no tray: the
# application quits).
closes() { press ctrl+w 2>/dev/null; stopped "$QPID"; }
if check "Ctrl+W at last closes the window" until_true 30 closes; then
  wait "$QPID"
  check "and quits with 0" [ $? = 0 ]
fi
check "the vault is free" vault_free "$V"
