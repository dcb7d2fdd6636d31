#!/usr/bin/env bash
# The desktop window's PDF export of a 20-page Chinese document, under Xvfb
# as the desktop tests run it: from the save dialog's answer (Return in its
# name field) to the export's reply, N times; beside it the same HTML
# printed by `chromium --headless --print-to-pdf`.
#
#   bash bench/pdf_export.sh build-release/qel [N=7]
set -u
N=${2:-7}
source "$(dirname "$0")/desktop_lib.sh" "$@"

V="$T/vault"
mkdir -p "$V/personal/post" "$T/out"
printf '# 计划\n' >"$V/personal/post/plan.md"
start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
read -r PORT TOKEN < <(/usr/bin/python3 "$DESKTOP_TESTS/contact_token.py" "$V")

# About 20 A4 pages of Chinese text, one style sheet inline.
/usr/bin/python3 - "$T/doc.html" "$T/doc.json" <<'PY'
import json, sys
para = "资料库里的每一篇笔记都是一个普通的 Markdown 文件，放在你自己的文件夹中，随时可以用别的编辑器打开。" * 6
parts = ['<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>季度报告</title>',
         '<style>body{font:15px/1.7 "Noto Sans CJK SC",sans-serif;margin:0}h2{margin:1.2em 0 .4em}</style></head><body>']
for i in range(1, 37):
    parts.append("<h2>第 %d 节</h2><p>%s</p><p>%s</p>" % (i, para, para))
parts.append("</body></html>")
html = "".join(parts)
open(sys.argv[1], "w").write(html)
json.dump({"name": "季度报告", "html": html}, open(sys.argv[2], "w"))
PY

times=()
for i in $(seq 1 "$N"); do
  rm -f "$T/out/report.pdf"
  curl -s -o "$T/reply" -X POST -H 'Content-Type: application/json' --data-binary "@$T/doc.json" \
    --url-query "token=$TOKEN" "http://127.0.0.1:$PORT/api/desktop/export-pdf" &
  POST=$!
  D=$(find_window '^导出 PDF$')
  xdotool windowactivate --sync "$D" key --clearmodifiers ctrl+a
  xdotool type --delay 1 "$T/out/report.pdf"
  t0=$(now_ms)
  xdotool key --clearmodifiers Return
  wait "$POST"
  t1=$(now_ms)
  grep -q '"status":"saved"' "$T/reply" || { echo "run $i: $(cat "$T/reply")" >&2; exit 1; }
  times+=($((t1 - t0)))
done
pages=$(pdfinfo "$T/out/report.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')

chromes=()
for i in $(seq 1 "$N"); do
  t0=$(now_ms)
  chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$T/chromium" \
    --print-to-pdf="$T/out/chromium.pdf" --no-pdf-header-footer "file://$T/doc.html" >/dev/null 2>&1
  t1=$(now_ms)
  chromes+=($((t1 - t0)))
done
cpages=$(pdfinfo "$T/out/chromium.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
echo "PDF export of a Chinese document ($pages pages; chromium: $cpages), $N runs (ms):"
echo "  dialog answer to reply             median $(printf '%s\n' "${times[@]}" | median)  (all: ${times[*]})"
echo "  chromium --headless --print-to-pdf median $(printf '%s\n' "${chromes[@]}" | median)  (all: ${chromes[*]})"
