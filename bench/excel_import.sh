#!/usr/bin/env bash
# The spreadsheet import through its route, beside Debian's xlsx2csv on
# the same file, in one run: a generated 10,000-row, 10-column .xlsx
# (numbers, dates and shared strings, written by openpyxl) posted to POST
# /api/import/excel of a release `qel server` on a temporary vault, and
# `xlsx2csv FILE` as a whole process. Prints hyperfine's median of each,
# and beside them dd's time to write and flush a file of the saved sheet's
# size (the save ends with an fsync).
#   bash bench/excel_import.sh [build-release/qel]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
for tool in hyperfine xlsx2csv curl jq; do
  command -v "$tool" >/dev/null || { echo "excel_import.sh: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import openpyxl' 2>/dev/null || { echo "excel_import.sh: python3-openpyxl is missing" >&2; exit 1; }
T=$(mktemp -d)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

/usr/bin/python3 - "$T/book.xlsx" <<'PY'
import datetime, sys
import openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("数据")
day = datetime.datetime(2024, 1, 1)
regions = ["华东", "华南", "华北", "西南", "西北", "东北"]
for i in range(10000):
    ws.append([i + 1, "订单%05d" % i, regions[i % 6], day + datetime.timedelta(days=i % 365),
               round(i * 1.37, 2), i % 17, "产品%d" % (i % 50), day + datetime.timedelta(hours=i),
               i * 0.015, "备注：第%d行" % i])
wb.save(sys.argv[1])
PY

mkdir -p "$T/vault/personal/sheet" "$T/config"
QEL_CONFIG_HOME="$T/config" "$QEL" server --port 0 --vault "$T/vault" >"$T/server.out" 2>"$T/server.err" &
SERVER=$!
for _ in $(seq 300); do grep -q 'token=' "$T/server.out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$T/server.out" | head -1)
[ -n "$url" ] || { echo "excel_import.sh: the server did not start" >&2; cat "$T/server.err" >&2; exit 1; }
BASE=${url%%/?token=*}
TOKEN=${url##*token=}
cat >"$T/post.sh" <<POST
curl -sf -o /dev/null -H 'Cookie: qel_token=$TOKEN' -F 'file=@$T/book.xlsx;filename=book.xlsx' $BASE/api/import/excel
POST
bash "$T/post.sh"
hyperfine -N --warmup 2 --runs 15 --export-json "$T/h.json" \
  -n route "bash $T/post.sh" -n xlsx2csv "xlsx2csv $T/book.xlsx /dev/null" >/dev/null
ours=$(jq '.results[0].median * 1000' "$T/h.json")
theirs=$(jq '.results[1].median * 1000' "$T/h.json")
size=$(stat -c %s "$T/vault/personal/sheet/book.sheet.json")
start=$(date +%s%N)
dd if=/dev/zero of="$T/dd.bin" bs="$size" count=1 conv=fsync status=none
flush=$(( ($(date +%s%N) - start) / 1000 ))
printf 'book.xlsx %d KB (sheet %d KB): route %.1f ms, xlsx2csv %.1f ms, dd conv=fsync of the sheet size %.1f ms\n' \
  $(($(stat -c %s "$T/book.xlsx") / 1024)) $((size / 1024)) "$ours" "$theirs" "$(awk -v u="$flush" 'BEGIN { print u / 1000 }')"
