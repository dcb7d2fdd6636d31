#!/usr/bin/env bash
# POST /api/import/pdf of a 50-page LibreOffice export with a picture on
# every page (text in Chinese and English, headings, lists), timed by
# hyperfine against the real server (each run imports the file again: the
# document is updated and its pictures stored anew). Beside it, the disk's
# own time to write and flush as many bytes (dd conv=fsync), since every
# picture and the document are flushed to disk.
#   bash bench/pdf_import.sh [build-release/qel]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
command -v soffice >/dev/null || { echo "pdf_import.sh: LibreOffice is missing (libreoffice-writer-nogui)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "pdf_import.sh: hyperfine is missing" >&2; exit 1; }
T=$(mktemp -d)
export QEL_CONFIG_HOME="$T/config"
mkdir -p "$T/vault/personal/post/bench"

python3 - "$T/report.fodt" <<'PY'
import base64, struct, sys, zlib
def png(seed):
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    w, h = 160, 90
    rows = b''.join(
        b'\x00' + b''.join(bytes(((x * seed) % 256, (y * 3 + seed) % 256, (x + y) % 256)) for x in range(w))
        for y in range(h))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
words = ('The quarterly review covers sales, regional growth and the plans for next year; '
         '各地区的增长情况与明年的计划在下文列出，并附有数字。 ')
body = []
for n in range(1, 51):
    body.append(f'<text:h text:style-name="H" text:outline-level="1">Section {n} 第 {n} 节</text:h>')
    for i in range(5):
        body.append(f'<text:p text:style-name="B">{words * 3}</text:p>')
    for i in range(3):
        body.append(f'<text:p text:style-name="B">{i + 1}. Point {i + 1} of section {n}</text:p>')
    pic = base64.b64encode(png(n + 1)).decode()
    body.append('<text:p text:style-name="B"><draw:frame draw:name="p%d" text:anchor-type="as-char" svg:width="6cm" '
                'svg:height="3.4cm"><draw:image><office:binary-data>%s</office:binary-data></draw:image></draw:frame></text:p>'
                % (n, pic))
    body.append('<text:p text:style-name="Break"/>')
doc = '''<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3"
 office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles>
 <style:style style:name="H" style:family="paragraph"><style:text-properties fo:font-size="18pt" fo:font-weight="bold"/></style:style>
 <style:style style:name="B" style:family="paragraph"><style:text-properties fo:font-size="11pt"/></style:style>
 <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-after="page"/></style:style>
</office:automatic-styles>
<office:body><office:text>
%s
</office:text></office:body></office:document>''' % '\n'.join(body)
open(sys.argv[1], 'w').write(doc)
PY
soffice --headless --norestore "-env:UserInstallation=file://$T/profile" --convert-to pdf:writer_pdf_Export \
  --outdir "$T" "$T/report.fodt" >/dev/null 2>&1
echo "file: $(stat -c %s "$T/report.pdf") bytes, $(pdfinfo "$T/report.pdf" 2>/dev/null | awk '/^Pages/ {print $2}') pages"

"$QEL" server --port 0 --vault "$T/vault" >"$T/out" 2>"$T/err" &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$T"' EXIT
for _ in $(seq 100); do grep -q 'token=' "$T/out" && break; sleep 0.1; done
URL=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$T/out" | head -1)
PORT=$(echo "$URL" | sed 's/.*:\([0-9]*\)\/.*/\1/')
TOKEN=${URL##*token=}
cat >"$T/post.sh" <<SH
curl -s -o "$T/reply" -w '%{http_code}' -H "Cookie: qel_token=$TOKEN" \
  -F "file=@$T/report.pdf;filename=report.pdf" -F dst_dir=personal/post/bench "http://127.0.0.1:$PORT/api/import/pdf"
SH
code=$(bash "$T/post.sh")
[ "$code" = 200 ] || { echo "pdf_import.sh: the import answered $code: $(cat "$T/reply")" >&2; exit 1; }
echo "reply: $(cat "$T/reply")"
hyperfine --warmup 1 --runs 10 --export-json "$T/h.json" "bash $T/post.sh" >/dev/null
python3 -c "import json,sys; r=json.load(open('$T/h.json'))['results'][0]; print('import median: %.1f ms' % (r['median']*1000))"
bytes=$(( $(du -sb "$T/vault/personal" | cut -f1) / 11 ))
start=$(date +%s%N)
dd if=/dev/zero of="$T/dd" bs="$bytes" count=1 conv=fsync status=none
echo "dd conv=fsync of $bytes bytes (one import's share): $(( ($(date +%s%N) - start) / 1000000 )) ms"
