#!/usr/bin/env bash
# Start-up time of the optimised executable: `qel --help`, and a start of
# the desktop command without a display, which runs the start-up hook up to
# the "vault: %s" line, loads the window's module and ends at its runtime
# check. Beside them, as the yardstick of a bare start of a program of the
# same kind, \`sqlite3 -version\`. Prints the medians.
set -euo pipefail
QEL=${1:-./build-release/qel}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export QEL_CONFIG_HOME="$T/config"
mkdir -p "$T/vault"
hyperfine -N -i --warmup 20 --runs 300 --export-json "$T/report.json" --style basic \
  "$QEL --help" \
  "$QEL --lang en-US --help" \
  "sqlite3 -version" \
  "env -u DISPLAY -u WAYLAND_DISPLAY $QEL --vault $T/vault desktop"
echo "medians (ms):"
sed -n 's/.*"command": "\([^"]*\)".*/\1/p; s/.*"median": \([0-9.e+-]*\).*/\1/p' "$T/report.json" |
  paste - - | awk -F'\t' '{printf "  %-50s %.2f\n", $1, $2 * 1000}'
