#!/usr/bin/env bash
# The desktop window under Xvfb (openbox, a private D-Bus session, as the
# desktop tests run it): from `qel desktop` to the page's first paint, and
# from the window's close (Alt+F4) to the end of the process. Prints the
# medians of N starts on one vault (warm: its database and browser profile
# exist after the first).
#
#   bash bench/desktop.sh build-release/qel [N=15]
#
# The first paint is seen on the screen: the part where the window opens
# (centred) shows more than a plain colour; the screen is read every few
# milliseconds, which is the figure's resolution.
set -u
N=${2:-15}
source "$(dirname "$0")/../tests/desktop/lib.sh" "$@"
# Not a test: no summary line.
finish() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}

V="$T/vault"
mkdir -p "$V/personal/post"
printf '# Welcome\n\nA note to open the window on.\n' >"$V/personal/post/welcome.md"

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

paints=()
quits=()
for i in $(seq 0 "$N"); do
  coproc WATCH { /usr/bin/python3 "$DESKTOP_TESTS/shot.py" painted-at 240 90 1440 900 60; }
  read -r ready <&"${WATCH[0]}"
  t0=$(now_ms)
  start "run$i" --vault "$V" desktop
  if ! read -r painted_at <&"${WATCH[0]}"; then
    echo "run $i: no paint within 60 s" >&2
    exit 1
  fi
  wait "$WATCH_PID" 2>/dev/null
  WIN=$(main_window)
  wait_line "$T/run$i.out" '"/api/desktop/window/state"'
  t1=$(now_ms)
  xdotool windowactivate --sync "$WIN" key --clearmodifiers alt+F4
  until_true 20 stopped "$QPID"
  t2=$(now_ms)
  wait "$QPID"
  # The first start lays down the profile and the database: not counted.
  if [ "$i" -gt 0 ]; then
    paints+=($((painted_at - t0)))
    quits+=($((t2 - t1)))
  fi
done
echo "desktop, $N starts (ms):"
echo "  launch to first paint   median $(printf '%s\n' "${paints[@]}" | median)  (all: ${paints[*]})"
echo "  close to process end    median $(printf '%s\n' "${quits[@]}" | median)  (all: ${quits[*]})"
