#!/usr/bin/env bash
# Builds once with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test against that build. The output ends with ctest's summary.
# JOBS (default: the cores this may run on) is the number of compiler jobs
# and of tests at once (at least three), and the cores the heavy tests share
# (CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build-asan}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_BUILD_TESTS=ON \
  -DQEL_TEST_CORES="$JOBS"
ninja -C "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"

# Every test's files go under one temporary root made for this run (TMPDIR of
# everything ctest starts). Two sentinel folders stand where a test that
# climbs out of its own folder would land: one beside the root, one inside it
# beside the tests' own folders. Both must be as they were at the end.
# The names are short: browsers and other tools put sockets below TMPDIR,
# and a socket's path holds at most 107 bytes.
RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qt-XXXXXX")
mkdir -p "$RUN_DIR/t/outside" "$RUN_DIR/outside"
for s in "$RUN_DIR/outside" "$RUN_DIR/t/outside"; do
  echo "a test may not touch this folder" >"$s/keep.txt"
done
sentinels() { (cd "$RUN_DIR" && find outside t/outside -printf '%p %s %T@\n' 2>&1 | sort); }
before=$(sentinels)

# At least three tests at once: on one or two cores, the two browser files
# that the cores' slots let run side by side (CMakeLists.txt) and a unit test.
TESTS_AT_ONCE=$((JOBS > 3 ? JOBS : 3))
status=0
TMPDIR="$RUN_DIR/t" ctest --output-on-failure -j "$TESTS_AT_ONCE" || status=$?

after=$(sentinels)
if [ "$before" != "$after" ]; then
  echo "A test touched files outside its own temporary folder:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  status=1
fi
rm -rf "$RUN_DIR"
exit "$status"
