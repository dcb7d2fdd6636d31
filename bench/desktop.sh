#!/usr/bin/env bash
# The desktop window under Xvfb (openbox, a private D-Bus session, as the
# desktop tests run it): from `qel desktop` to the page's first paint, and
# from the window's close (Alt+F4) to the end of the process; then, from a
# saved change of the interface language to the application menu
# relabelled. Prints medians of N starts on one vault (warm: its database,
# browser profile and stored window geometry exist after the first), with a
# StatusNotifierWatcher on the bus (tests/desktop/sni.py, reporting no host,
# so that the tray registers and the close still quits).
#
#   bash bench/desktop.sh build-release/qel [N=15] [BASELINE]
#
# BASELINE: a folder holding another build's qel and qel-desktop.so, started
# in turn with this one, so that both figures come from the same run.
#
# The first paint is seen on the screen: the part where the window opens
# shows more than a plain colour; the screen is read every few
# milliseconds, which is the figure's resolution.
set -u
N=${2:-15}
BASELINE=${3:-}
source "$(dirname "$0")/../tests/desktop/lib.sh" "$@"
# Not a test: no summary line.
finish() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
BENCH=$(cd "$(dirname "$0")" && pwd)
MAIN_QEL=$QEL
BASE_QEL=
[ -n "$BASELINE" ] && BASE_QEL=$(realpath "$BASELINE/qel")

mkfifo "$T/sni.in"
/usr/bin/python3 "$DESKTOP_TESTS/sni.py" --no-host <"$T/sni.in" >"$T/sni.out" &
PIDS+=($!)
exec 7>"$T/sni.in"
wait_line "$T/sni.out" watching 30

V="$T/vault"
mkdir -p "$V/personal/post"
printf '# Welcome\n\nA note to open the window on.\n' >"$V/personal/post/welcome.md"

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

paints=()
quits=()
base_paints=()
base_quits=()
# run NAME: one start of $QEL to its first paint, and its close; sets
# PAINT and QUIT (ms).
run() {
  coproc WATCH { /usr/bin/python3 "$DESKTOP_TESTS/shot.py" painted-at 240 90 1440 900 60; }
  read -r ready <&"${WATCH[0]}"
  t0=$(now_ms)
  start "$1" --vault "$V" desktop
  if ! read -r painted_at <&"${WATCH[0]}"; then
    echo "run $1: no paint within 60 s" >&2
    exit 1
  fi
  wait "$WATCH_PID" 2>/dev/null
  WIN=$(main_window)
  wait_line "$T/$1.out" '"/api/desktop/window/state"'
  t1=$(now_ms)
  xdotool windowactivate --sync "$WIN" key --clearmodifiers alt+F4
  until_true 20 stopped "$QPID"
  t2=$(now_ms)
  wait "$QPID"
  PAINT=$((painted_at - t0))
  QUIT=$((t2 - t1))
}
# The window opens where the first start left it: keep that place on the
# screen part that is watched.
mkdir -p "$V/.qel"
printf 'window:\n    x: 240\n    y: 90\n    width: 1440\n    height: 900\n' >"$V/.qel/ui_config.yml"
for i in $(seq 0 "$N"); do
  QEL=$MAIN_QEL
  run "run$i"
  # The first start lays down the profile and the database: not counted.
  if [ "$i" -gt 0 ]; then
    paints+=("$PAINT")
    quits+=("$QUIT")
  fi
  if [ -n "$BASE_QEL" ]; then
    QEL=$BASE_QEL
    run "base$i"
    if [ "$i" -gt 0 ]; then
      base_paints+=("$PAINT")
      base_quits+=("$QUIT")
    fi
  fi
done
QEL=$MAIN_QEL
echo "desktop, $N starts (ms):"
echo "  launch to first paint   median $(printf '%s\n' "${paints[@]}" | median)  (all: ${paints[*]})"
echo "  close to process end    median $(printf '%s\n' "${quits[@]}" | median)  (all: ${quits[*]})"
if [ -n "$BASE_QEL" ]; then
  echo "  baseline ($BASELINE):"
  echo "  launch to first paint   median $(printf '%s\n' "${base_paints[@]}" | median)  (all: ${base_paints[*]})"
  echo "  close to process end    median $(printf '%s\n' "${base_quits[@]}" | median)  (all: ${base_quits[*]})"
fi
check_registered=$(grep -c registered "$T/sni.out")
echo "  tray icons registered: $check_registered"

# A language change until the menu is relabelled.
start menu --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/menu.out" '"/api/desktop/window/state"'
prop() { xprop -id "$WIN" "$1" | sed -n 's/.* = "\(.*\)"$/\1/p'; }
read -r PORT TOKEN < <(/usr/bin/python3 "$DESKTOP_TESTS/contact_token.py" "$V")
relabels=$(/usr/bin/python3 "$BENCH/menu_relabel.py" "$(prop _GTK_UNIQUE_BUS_NAME)" "$(prop _GTK_APP_MENU_OBJECT_PATH)" \
  "$PORT" "$TOKEN" "$N" | tr '\n' ' ')
echo "  language saved to menu relabelled  median $(printf '%s\n' $relabels | median)  (all: $relabels)"
