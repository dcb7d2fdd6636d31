#!/usr/bin/env bash
# A second start on a vault that a desktop window holds, under Xvfb as the
# desktop tests run it: from `qel desktop` until the holder's minimised
# window is the active one again (the second process has ended by then or
# soon after), seen as the root window's _NET_ACTIVE_WINDOW changes. Prints the median of N second starts, and how long those
# processes took to end.
#
#   bash bench/instance.sh build-release/qel [N=15]
set -u
N=${2:-15}
source "$(dirname "$0")/desktop_lib.sh" "$@"

V="$T/vault"
mkdir -p "$V/personal/post"
printf '# Welcome\n' >"$V/personal/post/welcome.md"
start holder --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/holder.out" '"/api/desktop/window/state"'

# The root window's active-window property, as it changes (no polling).
coproc SPY { xprop -root -spy _NET_ACTIVE_WINDOW 2>/dev/null; }
HEX=$(printf '0x%x' "$WIN")
# until_active: reads the changes until the holder's window is the active one.
until_active() {
  local line
  while read -r -t 10 line <&"${SPY[0]}"; do
    case $line in *"$HEX"*) return 0 ;; esac
  done
  return 1
}
focused=()
ended=()
for i in $(seq 1 "$N"); do
  xdotool windowminimize --sync "$WIN"
  until_true 10 iconic "$WIN"
  # What the minimise changed has been said.
  while read -r -t 0.3 line <&"${SPY[0]}"; do :; done
  t0=$(now_ms)
  "$QEL" --vault "$V" desktop >"$T/second.out" 2>"$T/second.err" &
  SECOND=$!
  until_active || { echo "run $i: the window did not come forward" >&2; exit 1; }
  t1=$(now_ms)
  wait "$SECOND"
  t2=$(now_ms)
  focused+=($((t1 - t0)))
  ended+=($((t2 - t0)))
done
echo "second start on a held vault, $N runs (ms):"
echo "  until the first window is focused  median $(printf '%s\n' "${focused[@]}" | median)  (all: ${focused[*]})"
echo "  until the second process ended     median $(printf '%s\n' "${ended[@]}" | median)  (all: ${ended[*]})"
