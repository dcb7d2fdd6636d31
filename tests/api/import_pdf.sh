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

# A cross-reference stream with 400 rows of an unknown type after the
# real ones: the reader passes over them (into the log, never into the
# worker's answer) and reads the page.
python3 - "$T/noisy.pdf" <<'PY'
import struct, sys
objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
        b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>']
content = b'BT /F1 11 Tf 72 700 Td (Read past the noise.) Tj ET'
objs.append(b'<< /Length %d >>\nstream\n%s\nendstream' % (len(content), content))
out, rows = b'%PDF-1.7\n', struct.pack('>BIH', 0, 0, 65535)
for i, o in enumerate(objs):
    rows += struct.pack('>BIH', 1, len(out), 0)
    out += b'%d 0 obj\n%s\nendobj\n' % (i + 1, o)
rows += struct.pack('>BIH', 1, len(out), 0) + b''.join(struct.pack('>BIH', 7, 0xDEADBEEF, k) for k in range(400))
n, xref = len(objs) + 1, len(out)
out += b'%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Length %d >>\nstream\n' % (n, n + 401, len(rows))
out += rows + b'\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n' % xref
open(sys.argv[1], 'wb').write(out)
PY
pdf noisy "$T/noisy.pdf" noisy.pdf personal/post/inbox "${EN[@]}"
want_status noisy 200
grep -q 'Read past the noise.' "$V/personal/post/inbox/noisy.md" && ok || bad "noisy: text"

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
upper-case|junk.pdf|JUNK.PDF|personal/post/inbox|400|导入失败: 无法解析 PDF：不是 PDF 文件（missing %%EOF）
junk-en|junk.pdf|junk.pdf|personal/post/inbox|400|Import failed: Could not parse PDF: not a PDF file (missing %%EOF)
empty|empty.pdf|empty.pdf|personal/post/inbox|400|文件大小非法（上限 20MB）
blank-dst|junk.pdf|junk.pdf|  |400|请提供目标目录
over-cap|huge.pdf|huge.pdf|personal/post/inbox|400|文件大小非法（上限 20MB）
CASES

api health GET /api/health
want_status health 200
finish
