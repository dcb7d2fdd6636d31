#!/usr/bin/env bash
# The .xls import through its route, beside Debian's xlrd reading the same
# file, in one run: LibreOffice's workbook of formulas, a chart and a note
# (tests/fixtures/excel/excel-libreoffice-formulas.xls, 216 KB, 6,923
# cells) and the largest real .xls of the registry's sample workbooks
# (readxl's datasets.xls, 97 KB, written by Excel; fetched with
# tests/fixtures/excel/fetch_real.sh), each posted to POST
# /api/import/excel of a release `qel server` on a temporary vault and read
# by `python3 -c 'xlrd.open_workbook(FILE)'` with every cell's value taken,
# as whole processes. Prints hyperfine's median of each.
#   bash bench/xls_import.sh [build-release/qel]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
for tool in hyperfine curl jq; do
  command -v "$tool" >/dev/null || { echo "xls_import.sh: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import xlrd' 2>/dev/null || { echo "xls_import.sh: python3-xlrd is missing" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
source "$HERE/server_lib.sh"

bash "$HERE/../tests/fixtures/excel/fetch_real.sh" "$T/real" >/dev/null
cp "$HERE/../tests/fixtures/excel/excel-libreoffice-formulas.xls" "$T/libreoffice.xls"
cp "$T/real/files/r-cran-readxl--datasets.xls" "$T/datasets.xls"
cat >"$T/read_xls.py" <<'PY'
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
n = sum(1 for s in book.sheets() for r in range(s.nrows) for v in s.row_values(r) if v != "")
PY

mkdir -p "$T/vault/personal/sheet"
start_bench_server xls_import.sh "$T/vault"
for book in libreoffice datasets; do
  cat >"$T/post-$book.sh" <<POST
curl -sf -o /dev/null -H 'Cookie: qel_token=$TOKEN' -F 'file=@$T/$book.xls;filename=$book.xls' $BASE/api/import/excel
POST
  bash "$T/post-$book.sh"
  hyperfine -N --warmup 2 --runs 20 --export-json "$T/$book.json" \
    -n route "bash $T/post-$book.sh" -n xlrd "/usr/bin/python3 $T/read_xls.py $T/$book.xls" >/dev/null
  printf '%s.xls %d KB: route %.1f ms, xlrd %.1f ms (medians)\n' "$book" $(($(stat -c %s "$T/$book.xls") / 1024)) \
    "$(jq '.results[0].median * 1000' "$T/$book.json")" "$(jq '.results[1].median * 1000' "$T/$book.json")"
done
