#!/bin/sh
# Runs one suite of the unit-test executable (the arguments) and passes its
# output and status on; a suite that ran with success but passed no test
# (every test skipped itself: nothing to run on this machine) exits 77,
# which ctest reports as skipped. A suite whose only test failed also
# prints "[  PASSED  ] 0 tests", so the output alone cannot tell.
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -eq 0 ] && printf '%s\n' "$out" | grep -q '^\[  PASSED  \] 0 tests'; then
  exit 77
fi
exit "$status"
