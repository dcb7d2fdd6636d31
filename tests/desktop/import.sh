#!/usr/bin/env bash
# The document tree's imports in the desktop window: Markdown files, and a
# folder (webkitdirectory), through the shell's file choosers; xdotool
# answers both, and the window takes input again after each. Each chosen Markdown file reaches the
# import route; a folder sends its Markdown files, none below a dot-folder.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
S="$T/to-import"
mkdir -p "$V/personal/post" "$S/sub" "$S/.hidden"
printf '# Welcome\n' >"$V/personal/post/welcome.md"
printf '# One\n' >"$S/one.md"
printf '# Two\n' >"$S/sub/two.md"
printf '# Hidden\n' >"$S/.hidden/h.md"
printf 'not markdown\n' >"$S/notes.txt"

start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
painted "$WIN"
imports() { count_lines "$T/main.out" '"/api/import"'; }
imports_are() { [ "$(imports)" = "$1" ]; }

# menu_entry DX DY: the tree's blank area's menu, then its entry at DX, DY
# from the pointer (the menu opens at the pointer).
menu_entry() {
  geometry "$WIN"
  xdotool mousemove $((X + 150)) $((Y + 400)) click 3
  wait_menu() { /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + 160)) $((Y + 410)) 130 150 ffffff >/dev/null; }
  until_true 10 wait_menu
  xdotool mousemove $((X + 150 + $1)) $((Y + 400 + $2)) click 1
}
# chooser DX DY TITLE: the menu's entry at DX, DY until the chooser TITLE
# shows (on a busy machine a click can reach a menu not yet laid out).
chooser() {
  local tries
  for tries in 1 2 3; do
    menu_entry "$1" "$2"
    until_true 20 found_window "$3" && return 0
    xdotool key --clearmodifiers Escape
  done
  return 1
}
# answer TITLE PATH [SHOT]: types PATH into the chooser titled TITLE (a
# screenshot SHOT of it), then Return until it has gone: the first may only
# take the completion that GTK offers, or move into the folder typed.
answer() {
  local dialog tries
  dialog=$(find_window "$1")
  check "the chooser \"$1\"" test -n "$dialog" || return 1
  xdotool windowactivate --sync "$dialog" key ctrl+l
  xdotool type --delay 20 "$2"
  [ -n "${3:-}" ] && screenshot "$3" "$dialog"
  gone() { ! xdotool getwindowname "$dialog" >/dev/null 2>&1; }
  for tries in 1 2 3; do
    xdotool windowactivate --sync "$dialog" key Return 2>/dev/null
    until_true 3 gone && return 0
  done
  fail "the chooser \"$1\" stays"
}

# Markdown files.
check "the files' chooser opens" chooser 100 93 "^选择文件$"
answer "^选择文件$" "$S/one.md" files-chooser
check "one file imported" until_true 20 imports_are 1

# The summary of that import, when it lists problems, is a dialog over the
# page; its backdrop dims the side bar, and its OK button (in the lower
# half) is then the one thing of the accent's colour left undimmed.
geometry "$WIN"
side_dimmed() { ! /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + 100)) $((Y + 300)) 100 100 f6f7f9 >/dev/null; }
side_bright() { ! side_dimmed; }
ok_button() { OK_AT=$(/usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + 400)) $((Y + H / 2)) $((W - 400)) $((H / 2)) 2f6feb); }
if until_true 10 side_dimmed && until_true 5 ok_button; then
  # shellcheck disable=SC2086
  xdotool mousemove $OK_AT click 1
  check "the summary closes" until_true 10 side_bright
fi

# A folder (the chooser opens in the home folder).
check "the folder's chooser opens" chooser 75 123 "^选择文件夹$"
answer "^选择文件夹$" "$S" folder-chooser
check "the folder's two Markdown files imported" until_true 20 imports_are 3
kill -TERM "$QPID"
until_true 20 stopped "$QPID"
