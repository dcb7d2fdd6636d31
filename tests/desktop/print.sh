#!/usr/bin/env bash
# The document pane's PDF export in the desktop window, as a person does
# it: open the document (quick open), press the print button, answer the
# save dialog; the PDF then reads back with pdftotext as the editor shows
# the document. The sample "Formulas and diagrams" and its Chinese
# counterpart: each formula once, no diagram's source, the diagrams drawn;
# a Chinese paragraph and Chinese inside code read back character for
# character, in the default font and in the "System" font (the system's CJK
# fonts, whose maps name radicals for common ideographs).
source "$(dirname "$0")/lib.sh" "$@"
for tool in pdftotext pdfinfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (poppler-utils)"; exit 77; }
done
ROOT=$(cd "$DESKTOP_TESTS/../.." && pwd)

V="$T/vault"
OUT="$T/out"
mkdir -p "$OUT"
cp -r "$ROOT/sample_vault" "$V"
cp "$ROOT/sample_vault_en/personal/post/Writing/Formulas and diagrams.md" "$V/personal/post/"
# Typed into quick open: ASCII names.
cp "$V/personal/post/写作/公式与图表.md" "$V/personal/post/zh-formulas.md"
CODE_SPAN='本地优先的个人知识库：文人一用入心门'
CODE_BLOCK='中文标题与正文，一切用心'
printf '# 代码里的中文\n\n行内代码 `%s` 结束。\n\n```\n%s\n```\n' "$CODE_SPAN" "$CODE_BLOCK" >"$V/personal/post/zh-code.md"
# Wider than the page: a table of twelve long columns, a picture, a line of
# code.
/usr/bin/python3 - "$V" <<'PY'
import sys
v = sys.argv[1]
row = lambda text: "| " + " | ".join("%s%d" % (text, i) for i in range(12)) + " |"
open(v + "/personal/attachments/wide.svg", "w").write(
    '<svg xmlns="http://www.w3.org/2000/svg" width="2400" height="200"><rect width="2400" height="200" fill="#c93c37"/></svg>')
open(v + "/personal/post/wide.md", "w").write("\n".join([
    "# Wide", "", row("heading"), "|" + " --- |" * 12, row("averyveryverylongwordthatdoesnotbreak"), "",
    "![wide](/attachments/wide.svg)", "", "```", "const line = \"" + "x" * 400 + "\";", "```", "", "The end.", ""]))
PY

# The text of a PDF without white space (lines wrap where the page
# decides), and how often a text occurs in it.
squeezed() { pdftotext "$1" - | tr -d ' \n\t\f'; }
count_in() { squeezed "$1" | grep -oF -- "$2" | wc -l; }
has_text() { squeezed "$1" | grep -qF -- "$(printf '%s' "$2" | tr -d ' \n\t')"; }
lacks_text() { ! pdftotext "$1" - | grep -qF -- "$2"; }

exports() { count_lines "$T/main.out" '/api/desktop/export-pdf'; }

# export_doc NAME PATH FILE: opens the document NAME (at PATH, as the
# access log spells it) with quick open, prints it to FILE through the
# print button and the save dialog.
export_doc() {
  local before at
  before=$(exports)
  geometry "$WIN"
  check "$1 opens" quick_open "$WIN" "$1" "$2" || return 1
  at=$(print_button "$WIN") || { screenshot "no-print-button" "$WIN"; fail "the print button of $1"; return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
  # (The pointer leaves: a hovered icon takes another colour.)
  xdotool mousemove $((X + W / 2)) $((Y + H - 20))
  D=$(find_window '^(导出 PDF|Export PDF)$')
  check "the save dialog for $1" [ -n "$D" ] || return 1
  xdotool windowactivate --sync "$D" key --clearmodifiers ctrl+a
  xdotool type --delay 2 "$3"
  xdotool key --clearmodifiers Delete Return
  exported() { [ "$(exports)" -gt "$before" ]; }
  check "$1 exported" until_true 120 exported && check "$1 written" [ -s "$3" ]
}

# run FONT: the desktop window on the vault, with FONT as the document font
# ("" for the default).
run() {
  mkdir -p "$QEL_CONFIG_HOME/qel"
  if [ -n "$1" ]; then printf 'appearance:\n  font: %s\n' "$1" >"$QEL_CONFIG_HOME/qel/ui_config.yml"; fi
  : >"$T/main.out"
  start main --vault "$V" desktop
  WIN=$(main_window)
  wait_line "$T/main.out" '"/api/desktop/window/state"'
  painted "$WIN"
}
stop() {
  kill -TERM "$QPID"
  until_true 30 stopped "$QPID"
}

# No radical (U+2E80-U+2FDF) anywhere in the text layer.
no_radicals() { ! pdftotext "$1" - | grep -qP '[\x{2E80}-\x{2FDF}]'; }
# in_order FILE A B C...: the texts occur in FILE in this order.
in_order() {
  local f=$1 text rest
  rest=$(squeezed "$f")
  shift
  for text in "$@"; do
    case $rest in *"$text"*) rest=${rest#*"$text"} ;; *) return 1 ;; esac
  done
}
is() { [ "$1" = "$2" ]; }
# drawn FILE: the content streams of FILE stroke in the accent colour the
# diagrams take for their shapes (#2f6feb; nothing else of a printed
# document uses it).
drawn() {
  /usr/bin/python3 - "$1" <<'PY'
import re, sys, zlib
data = open(sys.argv[1], "rb").read()
for m in re.finditer(rb"stream\r?\n", data):
    try:
        body = zlib.decompress(data[m.end():data.find(b"endstream", m.end())])
    except zlib.error:
        continue
    if re.search(rb"(^|\s)\.1843 \.4353 \.9216 RG", body):
        sys.exit(0)
sys.exit(1)
PY
}

# check_formulas FILE WHAT: each formula once (KaTeX's drawing, no second
# copy as text), no diagram's source; the labels of the drawn diagrams
# where the diagrams stand.
check_formulas() {
  check "$2: the inline formula once" is "$(count_in "$1" 'A=πr2')" 1
  check "$2: the sums once each" is "$(count_in "$1" '∑')" 3
  check "$2: the forgetting formula once" is "$(count_in "$1" 'R(t)=e')" 1
  for source in 'flowchart LR' '-->' '->>' 'participant'; do
    check "$2: no diagram source ($source)" lacks_text "$1" "$source"
  done
  check "$2: the diagrams drawn" drawn "$1"
}

EN="$OUT/formulas.pdf"
ZH="$OUT/zh-formulas.pdf"
CODE="$OUT/zh-code.pdf"
PARAGRAPH=$(sed -n 3p "$V/personal/post/zh-formulas.md" | tr -d ' ')
check_chinese() {
  check "$1: the Chinese paragraph as written" has_text "$ZH" "$PARAGRAPH"
  check "$1: the diagrams' Chinese labels" in_order "$ZH" '下面的流程图' '一个念头' '值得保留吗？' '被搜索、图谱和助手找回' \
    '向AI助手提问的时序图' '书架的事我们最后怎么定的？' '回答，并注明出处文档' 'Mermaid还能画甘特图'
  check "$1: Chinese in a code span" has_text "$CODE" "行内代码${CODE_SPAN}结束。"
  check "$1: Chinese in a code block" has_text "$CODE" "$CODE_BLOCK"
  for f in "$ZH" "$CODE"; do check "$1: no radical in $(basename "$f")" no_radicals "$f"; done
}

run ""
if export_doc "Formulas and diagrams" "personal%2Fpost%2FFormulas+and+diagrams.md" "$EN"; then
  check_formulas "$EN" "English"
  check "the diagrams drawn where they stand" in_order "$EN" 'becomespartofyourvault:' 'Athought' 'Worthkeeping?' \
    'Foundagainbysearch,graphandassistant' 'Asequencediagramofaskingtheassistantaquestion:' 'Assistant' \
    'Whatdidwedecideabouttheshelves?' 'answer,withthepagesitused' 'Mermaidcanalsodraw'
  check "A4" bash -c "pdfinfo '$EN' | grep -q 'Page size: *595.* x 84[12].* pts (A4)'"
fi
export_doc "zh-formulas" "personal%2Fpost%2Fzh-formulas.md" "$ZH" && check_formulas "$ZH" "Chinese"
export_doc "zh-code" "personal%2Fpost%2Fzh-code.md" "$CODE"
check_chinese "the default font"
# Every word inside the page's width less its right margin (16 mm).
inside_page() {
  pdftotext -bbox "$1" - | /usr/bin/python3 -c '
import re, sys
words = re.findall(r"<word xMin=\"([\d.]+)\" yMin=\"[\d.]+\" xMax=\"([\d.]+)\"", sys.stdin.read())
sys.exit(0 if words and all(float(a) >= 44 and float(b) <= 595.28 - 44 for a, b in words) else 1)'
}
WIDE="$OUT/wide.pdf"
if export_doc "wide" "personal%2Fpost%2Fwide.md" "$WIDE"; then
  check "a wide table and code inside the page" inside_page "$WIDE"
  check "the long line of code whole" has_text "$WIDE" "constline=\"$(printf 'x%.0s' $(seq 400))\";"
fi
stop

rm -f "$ZH" "$CODE"
run system
export_doc "zh-formulas" "personal%2Fpost%2Fzh-formulas.md" "$ZH"
export_doc "zh-code" "personal%2Fpost%2Fzh-code.md" "$CODE"
check_chinese "the System font"
stop
