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
# At least three tests at once: on one or two cores, the two browser files
# that the cores' slots let run side by side (CMakeLists.txt) and a unit test.
TESTS_AT_ONCE=$((JOBS > 3 ? JOBS : 3))
ctest --output-on-failure -j "$TESTS_AT_ONCE"
