#!/usr/bin/env bash
# Runs one browser test file with node's test runner; skipped (exit 77, which
# CTest reads as SKIP) where Debian's Chromium is not installed.
#   QEL_BIN=path/to/qel bash tests/browser/run.sh tests/browser/smoke.test.mjs
#
# The file gets a temporary folder of its own, made and removed here: it is
# the TMPDIR of node and of everything node starts, so the server's vault and
# configuration and the browser's profile all land inside it. Node runs in a
# process group of its own (made by `timeout`), which is ended as a whole
# when node has ended, so no server or browser outlives the file.
# QEL_TIME_LIMIT (seconds; CTest sets it a little below its own limit) ends
# the file with a failure after that long, in time for the folder to go: a
# CTest time limit kills with SIGKILL, which leaves everything behind. The
# folders that such a kill left are removed by the next run.
set -uo pipefail
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: /usr/bin/chromium is missing (apt-get install chromium, or bash scripts/setup.sh test)"
  exit 77
fi

base=${TMPDIR:-/tmp}
# The start time of a process (clock ticks since boot), with its id naming
# it even after the id has been given to another process.
started() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
for dir in "$base"/qel-browser-*/; do
  [ -f "$dir/owner" ] || continue
  read -r pid start <"$dir/owner" || continue
  [ -n "$pid" ] && [ "$(started "$pid")" = "$start" ] || rm -rf "$dir"
done

name=$(basename "${!#}" .test.mjs)
tmp=$(mktemp -d "$base/qel-browser-$name-XXXXXX")
echo "$$ $(started $$)" >"$tmp/owner"
mkdir "$tmp/tmp"

group=
cleanup() {
  [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null
  # A browser that is still going away may write into its profile for a
  # moment longer.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$tmp" 2>/dev/null && [ ! -e "$tmp" ] && break
    sleep 0.2
  done
}
trap cleanup EXIT
trap '[ -n "$group" ] && kill -TERM -- "-$group" 2>/dev/null' INT TERM

limit=${QEL_TIME_LIMIT:-0}
TMPDIR="$tmp/tmp" timeout --kill-after=15 "$limit" node --test --test-reporter=spec "$@" </dev/null &
group=$!
status=0
# (wait returns early when a signal arrives: wait again for the end.)
while :; do
  wait "$group"
  status=$?
  kill -0 "$group" 2>/dev/null || break
done
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "FAIL: $name did not finish in $limit s; it was ended"
fi
exit "$status"
