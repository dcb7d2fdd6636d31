#!/usr/bin/env bash
# The Word reader beside Debian's pandoc, both as whole processes, in one
# run: `docx_md FILE` (bench/docx_md.cpp, built with the benchmarks) and
# `pandoc -t gfm FILE` on a small document and on a generated 200-page one
# (headings, formatted paragraphs, lists and a table on every page, Chinese
# and English text). Prints hyperfine's median of each and their ratio.
#   bash bench/docx.sh [build-release/bench/docx_md]
set -euo pipefail
DOCX_MD=$(realpath "${1:-./build-release/bench/docx_md}")
command -v pandoc >/dev/null || { echo "docx.sh: pandoc is missing (apt-get install pandoc)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "docx.sh: hyperfine is missing" >&2; exit 1; }
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

python3 - "$T" <<'PY'
import sys, zipfile
W = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
     'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"')
def run(text, props=''):
    return f'<w:r><w:rPr>{props}</w:rPr><w:t xml:space="preserve">{text}</w:t></w:r>'
def para(content, props=''):
    return f'<w:p><w:pPr>{props}</w:pPr>{content}</w:p>'
def item(text, level):
    return para(run(text), f'<w:numPr><w:ilvl w:val="{level}"/><w:numId w:val="1"/></w:numPr>')
def table(rows, cols, page):
    out = '<w:tbl><w:tblPr/>'
    for r in range(rows):
        out += '<w:tr>' + ''.join(f'<w:tc>{para(run(f"格 {page}.{r}.{c}"))}</w:tc>' for c in range(cols)) + '</w:tr>'
    return out + '</w:tbl>'
words = ('The quarterly review covers sales, 销售数据, regional growth and the plans for next year; '
         '各地区的增长情况与明年的计划 are summarised below with their figures. ')
def page(n):
    out = para(run(f'第 {n} 节 Section {n}'), '<w:pStyle w:val="Heading1"/>')
    for i in range(8):
        out += para(run(words * 2) + run('important', '<w:b/>') + run(' and ') +
                    run('red', '<w:color w:val="C00000"/>') + run(' text. ' + words))
    for i in range(5):
        out += item(f'Point {i} of section {n}', i % 2)
    return out + table(5, 4, n)
def write(path, body):
    parts = {
        '[Content_Types].xml': ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                                '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                                '<Default Extension="xml" ContentType="application/xml"/>'
                                '<Override PartName="/word/document.xml" ContentType="application/'
                                'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'),
        '_rels/.rels': ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                        'relationships/officeDocument" Target="word/document.xml"/></Relationships>'),
        'word/document.xml': f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>{body}</w:body></w:document>',
        'word/styles.xml': f'<w:styles {W}><w:style w:styleId="Heading1"><w:name w:val="heading 1"/></w:style></w:styles>',
        'word/numbering.xml': (f'<w:numbering {W}><w:abstractNum w:abstractNumId="0">'
                               '<w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/></w:lvl>'
                               '<w:lvl w:ilvl="1"><w:numFmt w:val="lowerLetter"/><w:lvlText w:val="%2)"/></w:lvl>'
                               '</w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>'),
        'word/_rels/document.xml.rels': '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>',
    }
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text.encode())
write(sys.argv[1] + '/small.docx', page(1))
write(sys.argv[1] + '/pages200.docx', ''.join(page(n) for n in range(1, 201)))
PY

for f in small pages200; do
  file="$T/$f.docx"
  "$DOCX_MD" "$file" >/dev/null
  hyperfine -N --warmup 3 --runs 20 --export-json "$T/$f.json" \
    -n docx_md "$DOCX_MD $file" -n pandoc "pandoc -t gfm $file -o /dev/null" >/dev/null
  ours=$(jq '.results[0].median * 1000' "$T/$f.json")
  theirs=$(jq '.results[1].median * 1000' "$T/$f.json")
  printf '%-9s %6d KB  docx_md %8.2f ms  pandoc %9.2f ms  ratio %.3f\n' "$f" $(($(stat -c %s "$file") / 1024)) \
    "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
done
