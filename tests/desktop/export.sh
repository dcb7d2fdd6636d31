#!/usr/bin/env bash
# Native dialogs and the PDF export: a Chinese document printed to PDF
# through the real save dialog (answered by the keyboard) reads back with
# pdftotext; a cancel writes nothing; a chosen name without extension that
# completes to an existing file asks before replacing it; a page that never
# gets ready fails at the limit and leaves no file, then or later; a failed
# write keeps the old file; a diagram saved as SVG.
source "$(dirname "$0")/lib.sh" "$@"
command -v pdftotext >/dev/null || { echo "SKIP: pdftotext is missing (poppler-utils)"; exit 77; }

V="$T/notes"
OUT="$T/out"
mkdir -p "$V/personal/post" "$OUT"
printf '# 计划\n' >"$V/personal/post/plan.md"
start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
read -r PORT TOKEN < <(/usr/bin/python3 "$DESKTOP_TESTS/contact_token.py" "$V")

# post NAME PATH FILE: POSTs the JSON in FILE in the background; the reply
# goes to $T/NAME.reply, the process is $POST.
post() {
  curl -s -o "$T/$1.reply" -X POST -H 'Content-Type: application/json' --data-binary "@$3" \
    --url-query "token=$TOKEN" "http://127.0.0.1:$PORT$2" &
  POST=$!
  PIDS+=("$POST")
}
doc_json() { # doc_json NAME HTML > file
  /usr/bin/python3 -c 'import json, sys; print(json.dumps({"name": sys.argv[1], "html": sys.argv[2]}))' "$1" "$2"
}
# dialog TITLE: the id of the dialog window of that title.
dialog() { find_window "^$1\$"; }
# answer WIN PATH: types PATH into the save dialog's name and confirms.
answer() {
  xdotool windowactivate --sync "$1" key --clearmodifiers ctrl+a
  xdotool type --delay 20 "$2"
  xdotool key --clearmodifiers Delete  # what the entry completed inline
  xdotool key --clearmodifiers Return
}
replied() { ! running "$POST"; }
reply_is() { grep -qF -- "$2" "$T/$1.reply"; }

HTML='<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>季度计划</title>
<link rel="stylesheet" href="/static/vendor/lxgw-wenkai-screen-1.7.0/fonts.css">
<link rel="stylesheet" href="/static/css/print.css"><style>body { font-family: "LXGW WenKai Screen"; }</style></head>
<body><h1>季度计划</h1><p>第一季度：整理资料库，写完三篇笔记。</p>
<script>document.body.textContent = "脚本运行了";</script><img src="x.png" onerror="document.body.textContent = `脚本运行了`"></body></html>'
doc_json "季度/计划" "$HTML" >"$T/doc.json"

# Exported through the dialog.
post first /api/desktop/export-pdf "$T/doc.json"
D=$(dialog '导出 PDF')
check "the save dialog" [ -n "$D" ]
screenshot save-dialog "$D"
answer "$D" "$OUT/report"
check "replied" until_true 60 replied
check "saved: $(cat "$T/first.reply")" reply_is first "{\"status\":\"saved\",\"path\":\"$OUT/report.pdf\"}"
check "the PDF reads back" bash -c "pdftotext '$OUT/report.pdf' - | grep -q '第一季度：整理资料库'"
check "the page's own scripts did not run" bash -c "! pdftotext '$OUT/report.pdf' - | grep -q '脚本运行了'"
check "A4" bash -c "pdfinfo '$OUT/report.pdf' | grep -q 'Page size: *595.* x 84[12].* pts (A4)'"
check "no temporary file left" [ "$(ls -A "$OUT")" = report.pdf ]

# Cancelled: nothing.
post cancel /api/desktop/export-pdf "$T/doc.json"
D=$(dialog '导出 PDF')
xdotool windowactivate --sync "$D" key --clearmodifiers Escape
check "cancel replied" until_true 30 replied
check "cancelled" reply_is cancel '{"status":"cancelled"}'
check "nothing written" [ "$(ls -A "$OUT")" = report.pdf ]

# "report" completes to the existing report.pdf: the dialog comes again on
# that name, and replacing it is confirmed there.
before=$(md5sum <"$OUT/report.pdf")
doc_json "计划" "${HTML/第一季度/第二季度}" >"$T/doc2.json"
post again /api/desktop/export-pdf "$T/doc2.json"
D=$(dialog '导出 PDF')
answer "$D" "$OUT/report"
# On a busy machine the entry's completion can come between the keys: the
# name is typed again while the dialog stays.
reopened() { has_line "$T/main.err" "[desktop] $OUT/report.pdf exists: the save dialog opens again on it"; }
if ! until_true 20 reopened && [ "$(md5sum <"$OUT/report.pdf")" = "$before" ] &&
  xdotool getwindowname "$D" >/dev/null 2>&1; then
  answer "$D" "$OUT/report"
fi
check "the dialog opens again" until_true 20 reopened
gone() { ! xwininfo -id "$D" 2>/dev/null | grep -q IsViewable; }
until_true 5 gone  # (its window id may come back for the new one)
D2=$(dialog '导出 PDF')
windows() { xdotool search --onlyvisible --pid "$QPID" --name '.*' 2>/dev/null | wc -l; }
n0=$(windows)
confirming() { [ "$(windows)" -gt "$n0" ]; }
xdotool windowactivate --sync "$D2" key --clearmodifiers Return
check "it asks to replace" until_true 20 confirming
check "nothing replaced yet" [ "$(md5sum <"$OUT/report.pdf")" = "$before" ]
xdotool key --clearmodifiers Escape   # not replaced: back to the dialog
xdotool key --clearmodifiers Escape   # and out of it
check "declined" until_true 30 replied
check "cancelled when declined" reply_is again '{"status":"cancelled"}'
check "the old file is untouched" [ "$(md5sum <"$OUT/report.pdf")" = "$before" ]

# A page that never gets ready (a picture whose server never answers):
# failed at the limit, and no file then or after the picture arrives.
/usr/bin/python3 - >"$T/hang.out" <<'PY' &
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
HANG=$!
PIDS+=("$HANG")
wait_line "$T/hang.out" "" 10
HP=$(head -1 "$T/hang.out")
doc_json "hang" "<!doctype html><html><body><p>wait</p><img src=\"http://127.0.0.1:$HP/x.png\"></body></html>" >"$T/hang.json"
post hang /api/desktop/export-pdf "$T/hang.json"
D=$(dialog '导出 PDF')
t0=$(now_ms)
answer "$D" "$OUT/never.pdf"
check "hang replied" until_true 60 replied
took=$(($(now_ms) - t0))
check "failed: $(cat "$T/hang.reply")" reply_is hang '{"status":"failed","error":"打印页面未就绪"}'
check "at the limit ($took ms)" [ "$took" -ge 24000 ]
kill "$HANG"
check "no file" [ ! -e "$OUT/never.pdf" ]

# The next export still works, after which a late print of the failed
# one would have shown.
post after /api/desktop/export-pdf "$T/doc.json"
D=$(dialog '导出 PDF')
answer "$D" "$OUT/after.pdf"
check "after replied" until_true 60 replied
check "saved after a failure" reply_is after '"status":"saved"'
check "still no file of the failed one" [ ! -e "$OUT/never.pdf" ]

# A diagram: the SVG text written under the name chosen, ".svg" added.
printf '{"filename":"map.svg","preferredFormat":"svg","text":"<svg xmlns=\\"http://www.w3.org/2000/svg\\"/>"}' >"$T/map.json"
post map /api/desktop/dialog/save-diagram "$T/map.json"
D=$(dialog '保存图片')
answer "$D" "$OUT/map"
check "map replied" until_true 30 replied
check "saved as svg: $(cat "$T/map.reply")" reply_is map '{"status":"saved","format":"svg"}'
check "the SVG text" grep -q '<svg xmlns' "$OUT/map.svg"

# A write that fails (a folder that takes no new file) keeps the old file.
if [ "$(id -u)" != 0 ]; then
  mkdir "$T/ro"
  printf 'old' >"$T/ro/keep.pdf"
  chmod 555 "$T/ro"
  post ro /api/desktop/export-pdf "$T/doc.json"
  D=$(dialog '导出 PDF')
  n0=$(windows)
  answer "$D" "$T/ro/keep.pdf"
  until_true 20 confirming && xdotool key --clearmodifiers Return
  check "ro replied" until_true 60 replied
  check "failed to write" reply_is ro '"status":"failed"'
  check "the old file stays" [ "$(cat "$T/ro/keep.pdf")" = old ]
  chmod 755 "$T/ro"
fi
kill -TERM "$QPID"
until_true 20 stopped "$QPID"
