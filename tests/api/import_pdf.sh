#!/usr/bin/env bash
# The PDF import route against the real executable: committed fixtures (a
# Chromium print of a Chinese page, pages with a logo, an AES-256 file)
# become documents, the logo stored once; the route's refusals with their
# texts, the body cap included; a hostile file leaves the server serving.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V/personal/post/inbox"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')
FX="$(dirname "$0")/../../src/pdfreader/testdata/import"

# pdf NAME FILE FILENAME DST [CURL-ARGS...]
pdf() {
  local name=$1 file=$2 fname=$3 dst=$4
  shift 4
  api "$name" POST /api/import/pdf -F "file=@$file;filename=$fname" -F "dst_dir=$dst" "$@"
}

pdf chinese "$FX/chrome-zh.pdf" 总结.pdf personal/post/inbox
want_status chinese 200
want_json chinese . '{"doc_path":"personal/post/inbox/总结.md","action":"created","images":0,"files":0,"failures":null}'
grep -q '季度工作总结' "$V/personal/post/inbox/总结.md" && ok || { bad "chinese: text"; cat "$V/personal/post/inbox/总结.md"; }
pdf again "$FX/chrome-zh.pdf" 总结.pdf personal/post/inbox
want_json again .action '"unchanged"'

Y=$(date +%Y)
pdf logo "$FX/logo.pdf" logo.pdf personal/post/inbox
want_status logo 200
want_json logo .images 1
[ "$(grep -c '^!\[\](/attachments/' "$V/personal/post/inbox/logo.md")" = 1 ] && ok || bad "logo: one picture"
[ -f "$V/personal/attachments/$Y/logo-1.png" ] && ok || bad "logo: stored"

pdf aes "$FX/aes256.pdf" aes.pdf personal/post/inbox
want_status aes 200
grep -q 'Quarterly Review' "$V/personal/post/inbox/aes.md" && ok || bad "aes: text"

printf 'plain text' >"$T/notes.txt"
printf '%%PDF-1.7\nnot really\n%%%%EOF\n' >"$T/junk.pdf"
: >"$T/empty.pdf"
{ printf '%%PDF-1.7\n'; head -c $((20 * 1024 * 1024 + 2048)) /dev/zero; } >"$T/huge.pdf"

# One row per case: name, file, file name, dst_dir, status, error.
while IFS='|' read -r name file fname dst status error; do
  args=()
  [[ $name == *-en ]] && args=("${EN[@]}")
  pdf "$name" "$T/$file" "$fname" "$dst" "${args[@]}"
  want_status "$name" "$status"
  want_json "$name" .error "\"$error\""
done <<'CASES'
not-pdf|notes.txt|notes.txt|personal/post/inbox|400|仅支持导入 .pdf 文件
upper-case|junk.pdf|JUNK.PDF|personal/post/inbox|400|导入失败: 无法解析 PDF：not a PDF file: missing %%EOF
junk-en|junk.pdf|junk.pdf|personal/post/inbox|400|Import failed: Could not parse PDF: not a PDF file: missing %%EOF
empty|empty.pdf|empty.pdf|personal/post/inbox|400|文件大小非法（上限 20MB）
blank-dst|junk.pdf|junk.pdf|  |400|请提供目标目录
over-cap|huge.pdf|huge.pdf|personal/post/inbox|400|文件大小非法（上限 20MB）
CASES

api health GET /api/health
want_status health 200
finish
