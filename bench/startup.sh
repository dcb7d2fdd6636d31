#!/usr/bin/env bash
# Start-up time of the optimised executable: `qel --help`, and a start that
# runs the start-up hook up to the "vault: %s" line (the desktop command then
# exits at once, as no window exists in this build).
set -euo pipefail
QEL=${1:-./build-release/qel}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export QEL_CONFIG_HOME="$T/config"
mkdir -p "$T/vault"
hyperfine -N --warmup 20 --runs 200 --export-markdown "$T/report.md" \
  "$QEL --help" \
  "$QEL --vault $T/vault desktop" -i
cat "$T/report.md"
