#!/usr/bin/env bash
# The spreadsheet import route against the real executable: a committed
# workbook and CSV file become sheets of the library under their names
# ("q3", "q3 (1)", the library root for a folder that climbs out), the
# reply's members in order, a LibreOffice .xls with its formula results,
# what was left out (cut cells, rows past the limit) listed in the
# request's language, Latin CSV text and undecodable bytes listed,
# and the refusals with their texts (sniffing, sizes, the body cap, a
# damaged .xls whose worker fails while the server lives on).
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V/personal/sheet"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')
FX="$(dirname "$0")/../fixtures/excel"

# excel NAME FILE FILENAME DST [CURL-ARGS...]
excel() {
  local name=$1 file=$2 fname=$3 dst=$4
  shift 4
  api "$name" POST /api/import/excel -F "file=@$file;filename=$fname" -F "dst_dir=$dst" "$@"
}

excel xlsx "$FX/excel-libreoffice.xlsx" q3.xlsx reports
want_status xlsx 200
want_json xlsx . '{"doc_path":"","asset_path":"reports/q3","kind":"sheet","action":"created","images":0,"files":0,"sheets":2,"failures":null}'
cp "$V/personal/sheet/reports/q3.sheet.json" "$T/b"
want_json xlsx-file '.data | map(.name)' '["销售","汇总"]'
want_json xlsx-file '.data[0].celldata[0].v' '{"v":"名称","m":"名称"}'
excel again "$FX/csv-gbk.csv" q3.csv reports
want_json again '.asset_path' '"reports/q3 (1)"'
cp "$V/personal/sheet/reports/q3 (1).sheet.json" "$T/b"
want_json again-file '.data[0] | [.name, .celldata[0].v.m, .row, .column]' '["Sheet1","名称",60,20]'
excel climbs "$FX/excel-libreoffice.xls" 旧表.xls ..
want_json climbs '[.asset_path, .sheets]' '["旧表",2]'
excel nameless "$FX/csv-utf16le.csv" .csv ''
want_json nameless '.asset_path' '"导入表格"'
api tree GET /api/sheets
want_json tree '[.tree[] | .path]' '["reports","导入表格","旧表"]'

# A LibreOffice .xls: formula results of every kind as the .xlsx import
# shows them, and what was left out named in English for an English page.
excel lo-xls "$FX/excel-libreoffice-formulas.xls" 公式.xls '' "${EN[@]}"
want_json lo-xls '[.asset_path, .sheets, .failures]' \
  '["公式",2,[{"url":"公式","reason":"2 cell(s) longer than 2000 characters were cut to their first 2000"},{"url":"公式","reason":"1 comment(s) of the worksheet were not imported"},{"url":"公式","reason":"1 picture(s), chart(s) or shape(s) of the worksheet were not imported"}]]'
cp "$V/personal/sheet/公式.sheet.json" "$T/b"
want_json lo-xls-file '[.data[0].celldata[] | select(.r <= 3) | .v.m]' \
  '["数","6","42","1.5","文本","甲","甲乙","ABC","布尔","TRUE","TRUE","FALSE","错误","#DIV/0!","#N/A","#VALUE!"]'

# A CSV past the row limit says how much it held, in the page's language.
{ for i in $(seq 1 25000); do echo "$i,行$i"; done; } >"$T/tall.csv"
excel tall "$T/tall.csv" tall.csv ''
want_json tall '.failures' '[{"url":"tall.csv","reason":"工作表有 25000 行，只导入了前 20000 行"}]'
excel tall-en "$T/tall.csv" tall.csv '' "${EN[@]}"
want_json tall-en '.failures' '[{"url":"tall.csv","reason":"The worksheet has 25000 rows; only the first 20000 were imported"}]'

# CSV text that is neither UTF-8 nor Chinese is Latin (Windows-1252); bytes
# that do not decode are listed, in the request's language.
printf 'caf\351,na\357ve\r\xe9t\xe9,\x93ok\x94\r' >"$T/latin.csv"
excel latin "$T/latin.csv" latin.csv ''
want_json latin '[.action, .failures]' '["created",null]'
cp "$V/personal/sheet/latin.sheet.json" "$T/b"
want_json latin-file '[.data[0].celldata[] | .v.m]' '["café","naïve","été","“ok”"]'
printf '\303\373\263\306,\312\375\301\277\n\306\273\377,3\n' >"$T/gb-bad.csv"
excel gb-bad-en "$T/gb-bad.csv" gb-bad.csv '' "${EN[@]}"
want_json gb-bad-en '[.action, .sheets, .failures]' \
  '["created",1,[{"url":"gb-bad.csv","reason":"1 byte sequence(s) could not be decoded as GB18030 and were replaced by �"}]]'

printf '<html><table><tr><td>1</td></tr></table></html>' >"$T/report.html"
printf 'a,b\n' >"$T/data.txt"
{ printf '\320\317\021\340\241\261\032\341'; head -c 5000 /dev/urandom; } >"$T/damaged.xls"
: >"$T/empty.csv"
{ printf 'a,b\n'; head -c $((10 * 1024 * 1024 - 4)) /dev/zero | tr '\0' 'x'; } >"$T/max.csv"
{ cat "$T/max.csv"; printf 'x'; } >"$T/over.csv"
{ cat "$T/over.csv"; head -c 2048 /dev/zero; } >"$T/huge.csv"

# One row per case: name, file, file name, status, error (a prefix).
while IFS='|' read -r name file fname status error; do
  args=()
  [[ $name == *-en ]] && args=("${EN[@]}")
  excel "$name" "$T/$file" "$fname" '' "${args[@]}"
  want_status "$name" "$status"
  got=$(jq -r .error "$T/b")
  [[ $got == "$error"* ]] && ok || bad "$name: error $got, want $error..."
done <<'CASES'
html-xls|report.html|report.xls|400|导入失败: 该 .xls 并非真正的 Excel 文件（可能是网页表格导出）
text-xlsx-en|data.txt|data.xlsx|400|Import failed: Unrecognised file format: only .xlsx, .xls and .csv are supported
damaged-xls|damaged.xls|damaged.xls|400|导入失败: 解析 .xls 失败（
wrong-ext|data.txt|data.txt|400|仅支持导入 .xlsx / .xls / .csv 文件
wrong-ext-en|data.txt|data.txt|400|Only .xlsx, .xls and .csv files can be imported
empty|empty.csv|empty.csv|400|文件大小非法（上限 10MB）
over|over.csv|over.csv|400|文件大小非法（上限 10MB）
over-cap-en|huge.csv|huge.csv|400|Invalid file size (10MB limit)
max|max.csv|MAX.CSV|200|null
CASES

# The server lived through the damaged file's worker.
api alive GET /api/sheets
want_status alive 200
finish
