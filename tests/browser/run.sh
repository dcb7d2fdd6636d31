#!/usr/bin/env bash
# Runs one browser test file with node's test runner; skipped (exit 77, which
# CTest reads as SKIP) where Debian's Chromium is not installed.
#   QEL_BIN=path/to/qel bash tests/browser/run.sh tests/browser/smoke.test.mjs
set -euo pipefail
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: /usr/bin/chromium is missing (apt-get install chromium, or bash scripts/setup.sh)"
  exit 77
fi
exec node --test --test-reporter=spec "$@"
