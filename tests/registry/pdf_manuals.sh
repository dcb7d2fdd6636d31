#!/usr/bin/env bash
# Real manuals nobody here made, as the PDF import reads them, against
# poppler's pdftotext: the Chinese manuals of Debian's texlive-lang-chinese
# (XeTeX/xdvipdfmx, CID-keyed fonts without ToUnicode maps) and English
# ones of texlive-latex-base-doc, fetched with `apt-get download` into a
# cache folder ($QEL_TEST_CACHE, else ~/.cache/qel-tests) and unpacked
# there; nothing is installed. Prints the table of character recall
# (tests/registry/manuals.py) and fails when a manual falls below its least.
# Skipped (77) only when the registry cannot be reached.
#   bash tests/registry/pdf_manuals.sh QEL
set -euo pipefail
QEL=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
command -v pdftotext >/dev/null || { echo "pdf_manuals: pdftotext is missing (poppler-utils)"; exit 1; }
CACHE=${QEL_TEST_CACHE:-$HOME/.cache/qel-tests}
status=0
ROOT=$(bash "$HERE/fetch_debs.sh" "$CACHE" texlive-lang-chinese texlive-latex-base-doc) || status=$?
if [ "$status" -eq 77 ]; then
  echo "pdf_manuals: skipped: the package registry cannot be reached"
  exit 77
fi
[ "$status" -eq 0 ] || exit "$status"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# ctex-faq repeats a footer line on each of its 41 pages, which the import
# takes for page furniture and leaves out (4 % of its characters).
if python3 "$HERE/manuals.py" "$QEL" "$ROOT" "$T/recall.tsv" ctex-faq=0.95; then
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
  exit 1
fi
