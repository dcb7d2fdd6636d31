#!/usr/bin/env bash
# The spreadsheet import through its route, beside Debian's xlsx2csv on
# the same file, in one run: a generated 10,000-row, 10-column .xlsx
# (numbers, dates and shared strings, written by openpyxl) posted to POST
# /api/import/excel of a release `qel server` on a temporary vault, and
# `xlsx2csv FILE` as a whole process. Prints hyperfine's median of each,
# and beside them dd's time to write and flush a file of the saved sheet's
# size (the save ends with an fsync). Then the route on a workbook whose
# worksheet holds a 64 MiB comment between two rows (a hostile file: one
# XML token that long). Then what twelve imports leave in a fresh server.
#   bash bench/excel_import.sh [build-release/qel]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
for tool in hyperfine xlsx2csv curl jq; do
  command -v "$tool" >/dev/null || { echo "excel_import.sh: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import openpyxl' 2>/dev/null || { echo "excel_import.sh: python3-openpyxl is missing" >&2; exit 1; }
T=$(mktemp -d)
source "$(dirname "$0")/server_lib.sh"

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

/usr/bin/python3 - "$T/comment.xlsx" <<'PY'
import sys, zipfile
ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
row = '<row><c t="inlineStr"><is><t>%s</t></is></c></row>'
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr('xl/workbook.xml', f'<workbook {ns}><sheets><sheet name="s" r:id="rId1"/></sheets></workbook>')
    z.writestr('xl/_rels/workbook.xml.rels', '<Relationships><Relationship Id="rId1" Type="w" '
               'Target="worksheets/sheet1.xml"/></Relationships>')
    z.writestr('xl/worksheets/sheet1.xml', f'<worksheet {ns}><sheetData>' + row % 'a' + '<!--' + 'x' * (64 << 20) +
               '-->' + row % 'b' + '</sheetData></worksheet>')
PY

mkdir -p "$T/vault/personal/sheet"
start_bench_server excel_import.sh "$T/vault"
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

sed "s|book.xlsx|comment.xlsx|g" "$T/post.sh" >"$T/post-comment.sh"
bash "$T/post-comment.sh"
hyperfine -N --warmup 1 --runs 10 --export-json "$T/c.json" -n comment "bash $T/post-comment.sh" >/dev/null
printf 'comment.xlsx %d KB (a 64 MiB comment in its worksheet): route %.1f ms\n' \
  $(($(stat -c %s "$T/comment.xlsx") / 1024)) "$(jq '.results[0].median * 1000' "$T/c.json")"

# What imports leave in the server: a fresh one on an empty vault, its
# resident memory before and a second after IMPORTS (12) imports of
# book.xlsx one after another.
kill "$SERVER" && wait "$SERVER" 2>/dev/null || true
rm -rf "$T/config" "$T/vault2" && mkdir -p "$T/vault2/personal/sheet"
start_bench_server excel_import.sh "$T/vault2"
sed "s|qel_token=[0-9a-f]*|qel_token=$TOKEN|; s|http://127.0.0.1:[0-9]*|$BASE|" "$T/post.sh" >"$T/post-fresh.sh"
curl -sf -o /dev/null -H "Cookie: qel_token=$TOKEN" "$BASE/api/health"
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER/status"; }
before=$(rss)
for _ in $(seq "${IMPORTS:-12}"); do bash "$T/post-fresh.sh"; done
sleep 1
printf 'resident memory: %d kB before, %d kB after %d imports of book.xlsx (peak %d kB)\n' \
  "$before" "$(rss)" "${IMPORTS:-12}" "$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVER/status")"
