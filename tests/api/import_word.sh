#!/usr/bin/env bash
# The Word import route against the real executable: a .docx made here
# (heading, list, table, link, a PNG and an EMF picture) becomes a document
# with its picture stored and the EMF listed; the route's refusals with
# their texts, the body cap included.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V/personal/post/inbox"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

# A small .docx, part by part, as Word lays it out.
python3 - "$T/report.docx" <<'PY'
import sys, zipfile
W = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
     'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
     'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"')
def p(text, props=''):
    return f'<w:p><w:pPr>{props}</w:pPr><w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p>'
def pic(rel):
    return f'<w:p><w:r><w:drawing><a:blip r:embed="{rel}"/></w:drawing></w:r></w:p>'
body = (p('概述', '<w:pStyle w:val="Heading1"/>') + p('第一项', '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>') +
        '<w:tbl><w:tr><w:tc>' + p('甲') + '</w:tc><w:tc>' + p('乙') + '</w:tc></w:tr>'
        '<w:tr><w:tc>' + p('1') + '</w:tc><w:tc>' + p('2') + '</w:tc></w:tr></w:tbl>' +
        '<w:p><w:hyperlink r:id="rId3"><w:r><w:t>链接</w:t></w:r></w:hyperlink></w:p>' + pic('rId1') + pic('rId2'))
parts = {
    '[Content_Types].xml': '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    'word/document.xml': f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>{body}</w:body></w:document>',
    'word/styles.xml': f'<w:styles {W}><w:style w:styleId="Heading1"><w:name w:val="heading 1"/></w:style></w:styles>',
    'word/numbering.xml': (f'<w:numbering {W}><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/>'
                           '<w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/></w:lvl></w:abstractNum>'
                           '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>'),
    'word/_rels/document.xml.rels': (
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="image" Target="media/image1.png"/>'
        '<Relationship Id="rId2" Type="image" Target="/word/media/image2.emf"/>'
        '<Relationship Id="rId3" Type="hyperlink" Target="https://h.test/a" TargetMode="External"/></Relationships>'),
}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text.encode())
    z.writestr('word/media/image1.png', b'\x89PNG\r\n\x1a\n' + b'\0' * 64)
    z.writestr('word/media/image2.emf', b'\x01\0\0\0' + b'\0' * 36 + b' EMF' + b'\0' * 20)
with zipfile.ZipFile(sys.argv[1].replace('report', 'doctype'), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', f'<?xml version="1.0"?><!DOCTYPE d [<!ENTITY e "x">]><w:document {W}>'
               '<w:body><w:p><w:r><w:t>&e;</w:t></w:r></w:p></w:body></w:document>')
PY
printf 'plain text' >"$T/notes.txt"
{ printf 'PK\003\004'; head -c $((20 * 1024 * 1024 + 2048)) /dev/zero; } >"$T/huge.docx"

# word NAME FILE FILENAME DST [CURL-ARGS...]
word() {
  local name=$1 file=$2 fname=$3 dst=$4
  shift 4
  api "$name" POST /api/import/word -F "file=@$file;filename=$fname" -F "dst_dir=$dst" "$@"
}

word created "$T/report.docx" 报告.docx personal/post/inbox
want_status created 200
want_json created . '{"doc_path":"personal/post/inbox/报告.md","action":"created","images":1,"files":0,"failures":[{"url":"image2.emf","reason":"不支持的图片格式（如 wmf/emf），已跳过"}]}'
Y=$(date +%Y)
printf '# 报告\n\n## 概述\n\n1. 第一项\n\n| 甲 | 乙 |\n| --- | --- |\n| 1 | 2 |\n\n[链接](https://h.test/a)\n\n![](/attachments/%s/报告-1.png)\n' "$Y" |
  cmp -s - "$V/personal/post/inbox/报告.md" && ok || { bad "created: stored text"; cat "$V/personal/post/inbox/报告.md"; }
[ -f "$V/personal/attachments/$Y/报告-1.png" ] && ok || bad "created: no picture"
api picture GET "/attachments/$Y/%E6%8A%A5%E5%91%8A-1.png"
want_status picture 200

# One row per case: name, file, file name, dst_dir, status, error.
while IFS='|' read -r name file fname dst status error; do
  args=()
  [[ $name == *-en ]] && args=("${EN[@]}")
  word "$name" "$T/$file" "$fname" "$dst" "${args[@]}"
  want_status "$name" "$status"
  want_json "$name" .error "\"$error\""
done <<'CASES'
old-doc|notes.txt|old.doc|personal/post/inbox|400|暂不支持 Word 97-2003 旧格式（.doc），请用 Word/WPS 另存为 .docx 后再导入
old-doc-en|notes.txt|OLD.DOC|personal/post/inbox|400|The old Word 97-2003 format (.doc) is not supported yet: save the file as .docx in Word or WPS, then import it
not-docx|notes.txt|notes.txt|personal/post/inbox|400|仅支持导入 .docx 文件
not-docx-en|notes.txt|notes.txt|personal/post/inbox|400|Only .docx files can be imported
text-as-docx|notes.txt|notes.docx|personal/post/inbox|400|导入失败: 不是有效的 .docx 文件
text-as-docx-en|notes.txt|notes.docx|personal/post/inbox|400|Import failed: Not a valid .docx file
doctype|doctype.docx|d.docx|personal/post/inbox|400|导入失败: 文件含有 DOCTYPE 声明，出于安全考虑不予导入
doctype-en|doctype.docx|d.docx|personal/post/inbox|400|Import failed: The file holds a DOCTYPE declaration, which is not imported for safety
blank-dst|report.docx|report.docx|  |400|请提供目标目录
over-cap|huge.docx|huge.docx|personal/post/inbox|400|文件大小非法（上限 20MB）
over-cap-en|huge.docx|huge.docx|personal/post/inbox|400|Invalid file size (20MB limit)
CASES

finish
