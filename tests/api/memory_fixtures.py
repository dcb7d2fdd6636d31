"""The inputs of the memory tests (tests/api/memory.sh, bench/request_memory.sh).

    python3 memory_fixtures.py FOLDER [RUN_MIB [SAVE_MIB [PAGES]]]

writes into FOLDER:
  run.docx   a Word file whose body is one paragraph with one text run of
             RUN_MIB MiB (default 45): a few tens of KB packed;
  save.json  a POST /api/doc body whose text is SAVE_MIB MiB (default 30) of
             Markdown lines, Chinese and English words mixed;
  pages.pdf  a PDF whose page tree lists one page PAGES times (default
             1,100,000).
"""
import sys
import zipfile

folder = sys.argv[1]
run_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 45
save_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 30
pages = int(sys.argv[4]) if len(sys.argv) > 4 else 1_100_000

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
unit = 'The quarterly figures 季度数据 rise again; '.encode()
run = (unit * (run_mib * 1024 * 1024 // len(unit) + 1))[: run_mib * 1024 * 1024]
run = run[: len(run.decode('utf-8', 'ignore').encode())]
with zipfile.ZipFile(f'{folder}/run.docx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    z.writestr('word/document.xml', b'<?xml version="1.0" encoding="UTF-8"?><w:document ' + W.encode() +
               b'><w:body><w:p><w:r><w:t>' + run + b'</w:t></w:r></w:p></w:body></w:document>')

line_no = 0
parts = []
size = 0
want = save_mib * 1024 * 1024
while size < want:
    line = f'Line {line_no}: notes on [[page {line_no % 97}]] 第{line_no}行 笔记与计划 #tag{line_no % 13}\\n'
    parts.append(line)
    size += len(line.encode())
    line_no += 1
with open(f'{folder}/save.json', 'w', encoding='utf-8') as f:
    f.write('{"path":"personal/post/big.md","content":"# Big\\n\\n' + ''.join(parts) + '"}')

content = b'BT /F1 12 Tf 72 720 Td (Same page) Tj ET'
objects = [
    b'<< /Type /Catalog /Pages 2 0 R >>',
    b'<< /Type /Pages /Kids [' + b'3 0 R ' * pages + b'] /Count ' + str(pages).encode() + b' >>',
    b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R '
    b'/Resources << /Font << /F1 5 0 R >> >> >>',
    b'<< /Length ' + str(len(content)).encode() + b' >>\nstream\n' + content + b'\nendstream',
    b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
]
out = bytearray(b'%PDF-1.4\n')
offsets = []
for i, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += f'{i} 0 obj\n'.encode() + body + b'\nendobj\n'
xref = len(out)
out += f'xref\n0 {len(objects) + 1}\n0000000000 65535 f \n'.encode()
for off in offsets:
    out += f'{off:010d} 00000 n \n'.encode()
out += f'trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n'.encode()
with open(f'{folder}/pages.pdf', 'wb') as f:
    f.write(out)
