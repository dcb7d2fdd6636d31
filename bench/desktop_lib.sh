#!/usr/bin/env bash
# The frame of the desktop benchmarks, sourced as
#   source "$(dirname "$0")/desktop_lib.sh" "$@"      # $1: the qel executable
# The desktop tests' frame (tests/desktop/lib.sh: Xvfb, openbox, a private
# bus, the helpers), without its test summary, and `median`.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/desktop/lib.sh" "$@"
# Not a test: no summary line.
finish() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
