#!/usr/bin/env bash
# Outside links never load in the window: a document's link goes to the
# system's handler through the shell's route, a sticky note's (a new window
# of the page) through the window's own navigation rule; the page stays.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
mkdir -p "$V/personal/post" "$V/personal/sticky"
printf '# Welcome\n\nSee [the example page](https://example.org/page?from=doc) for more.\n' \
  >"$V/personal/post/welcome.md"
printf -- '---\ncolor: yellow\ncol: 0\nrow: 0\ncreated: 2026-09-01T08:00\nupdated: 2026-09-01T08:00\nseq: 0\n---\n\nRead [the sticky link](https://example.org/sticky) today\n' \
  >"$V/personal/sticky/5a1c0e01.md"

start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
painted "$WIN"
LINK=2563d9  # the light theme's link colour; a card's links take the accent's

# click_link: clicks the middle of the link-coloured text in the page's
# main area, below its tool bars.
link_at() { /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + 320)) $((Y + 120)) 600 300 "$LINK"; }
click_link() {
  local at
  geometry "$WIN"
  at=$(link_at) || return 1
  # shellcheck disable=SC2086
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}
opened() { has_line "$T/opened" "$1"; }
pages() { count_lines "$T/main.out" '"/?token=***"'; }

# The document: its tree entry, then the link in the editor.
# A click can land before the tree has its entry on a busy machine: it is
# clicked again until the document is asked for.
doc_asked() { has_line "$T/main.out" '"/api/doc?path=personal%2Fpost%2Fwelcome.md"'; }
click_entry() {
  geometry "$WIN"
  xdotool mousemove $((X + 133)) $((Y + 138)) click 1
  until_true 3 doc_asked
}
check "the document opens" until_true 60 click_entry
link_shown() { link_at >/dev/null; }
until_true 20 link_shown
click_link
check "the document's link goes outside" until_true 20 opened "https://example.org/page?from=doc"
check "through the route" has_line "$T/main.out" '| 204 |'
screenshot link-clicked "$WIN"

# The sticky wall (the fourth view of the activity bar: under the title bar,
# the bar's padding, then 36-pixel buttons 4 pixels apart), its card's link.
geometry "$WIN"
xdotool mousemove $((X + 24)) $((Y + 36 + 8 + 3 * 40 + 18)) click 1
card_shown() { /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + 320)) $((Y + 80)) 400 400 fbefc9 >/dev/null; }
check "the sticky wall shows its card" until_true 20 card_shown
screenshot sticky "$WIN"
LINK=2f6feb
click_link
check "the card's link goes outside" until_true 20 opened "https://example.org/sticky"
check "the page never left: one load" [ "$(pages)" = 1 ]
check "nothing else was opened" [ "$(wc -l <"$T/opened")" = 2 ]
check "the window keeps its title" [ "$(xdotool getwindowname "$WIN")" = "Orvel Razo — notes" ]
kill -TERM "$QPID"
until_true 20 stopped "$QPID"
