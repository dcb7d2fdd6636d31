#!/usr/bin/env bash
# Makes the PDF import's fixtures again, in import/: PDF files from
# Chromium (print to PDF of the *.html pages), LibreOffice (writer-report.fodt),
# reportlab (make_import_reportlab.py) and qpdf, with poppler's pdftotext
# text of each (<name>.txt). Installs the tools when they are missing. The
# files are committed; the tests only read them. The Markdown the import
# makes of each (<name>.md, read by eye once) is written by the import's
# fixture test with QEL_UPDATE_FIXTURES=1; read the difference.
set -euo pipefail
cd "$(dirname "$0")/import"

need=()
command -v chromium >/dev/null 2>&1 || need+=(chromium)
command -v soffice >/dev/null 2>&1 || need+=(libreoffice-writer-nogui)
command -v qpdf >/dev/null 2>&1 || need+=(qpdf)
command -v pdftotext >/dev/null 2>&1 || need+=(poppler-utils)
/usr/bin/python3 -c 'import reportlab' 2>/dev/null || need+=(python3-reportlab)
fc-list | grep -q 'Noto Sans CJK' || need+=(fonts-noto-cjk)
fc-list | grep -q 'DejaVu Sans' || need+=(fonts-dejavu-core)
fc-list | grep -q 'Liberation Serif' || need+=(fonts-liberation2)
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for page in chrome-zh chrome-en chrome-mixed chrome-columns; do
  chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --user-data-dir="$work/chrome" --no-pdf-header-footer --print-to-pdf="$work/$page.pdf" \
    "file://$PWD/$page.html" >/dev/null 2>&1
  # Chromium stamps the time of printing into the file.
  qpdf --deterministic-id "$work/$page.pdf" "$page.pdf"
done

soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
  --convert-to pdf:writer_pdf_Export --outdir "$work" writer-report.fodt >/dev/null 2>&1
qpdf --deterministic-id "$work/writer-report.pdf" writer-report.pdf

/usr/bin/python3 ../make_import_reportlab.py "$work"
cp "$work/logo.pdf" "$work/scan.pdf" "$work/tounicode.pdf" .

# qpdf: AES-256 with the empty user password (the reader does not decrypt
# it; the import re-saves it), and a cross-reference table pointed at the
# wrong offset (qpdf mends it).
qpdf --static-id --encrypt "" owner 256 -- chrome-en.pdf aes256.pdf
qpdf --deterministic-id --object-streams=disable logo.pdf "$work/plain.pdf"
/usr/bin/python3 - "$work/plain.pdf" broken-xref.pdf <<'PY'
import re, sys
data = open(sys.argv[1], 'rb').read()
at = data.rindex(b'startxref')
data = data[:at] + re.sub(rb'startxref\s+\d+', b'startxref\n17', data[at:], count=1)
open(sys.argv[2], 'wb').write(data)
PY

for f in *.pdf; do
  pdftotext -enc UTF-8 "$f" "${f%.pdf}.txt"
done
echo "made $(ls *.pdf | wc -l) PDF fixtures"
