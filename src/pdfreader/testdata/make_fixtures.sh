#!/usr/bin/env bash
# Regenerates the PDF fixtures of the reader's tests and the expected text
# of each (poppler's pdftotext, one file per page). Needs, installed by hand:
#   apt-get install python3-reportlab fonts-wqy-zenhei qpdf poppler-utils \
#     libreoffice-writer-nogui fonts-noto-cjk
# CI only reads the results.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

/usr/bin/python3 make_reportlab.py "$tmp"
# A real document: the first two pages of the bzip2 manual (pdfTeX) that
# Debian ships.
zcat /usr/share/doc/bzip2/manual.pdf.gz > "$tmp/bzip2.pdf"
qpdf --empty --pages "$tmp/bzip2.pdf" 1-2 -- "$tmp/bzip2-2.pdf"

# LibreOffice Writer's export, with a Noto CJK subset and a ToUnicode map.
soffice --headless --norestore "-env:UserInstallation=file://$tmp/profile" --infilter="Text (encoded):UTF8,LF,," \
  --convert-to pdf:writer_pdf_Export --outdir "$tmp" writer-cjk.txt >/dev/null 2>&1
cp "$tmp/writer-cjk.pdf" writer-cjk.pdf

for base in latin cjk bzip2; do
  src="$tmp/$base.pdf"
  [ "$base" = bzip2 ] && src="$tmp/bzip2-2.pdf"
  # Classic cross-reference tables and cross-reference streams with object
  # streams.
  qpdf --deterministic-id --object-streams=disable "$src" "$base-table.pdf"
  qpdf --deterministic-id --object-streams=generate "$src" "$base-objstm.pdf"
done
# Every kind of Standard security handler encryption qpdf writes.
src=latin-objstm.pdf
qpdf --static-id --allow-weak-crypto --encrypt "" owner 40 -- latin-table.pdf enc-rc4-40.pdf
qpdf --static-id --allow-weak-crypto --encrypt "" owner 128 --use-aes=n -- "$src" enc-rc4-128.pdf
qpdf --static-id --encrypt "" owner 128 --use-aes=y -- "$src" enc-aes-128.pdf
qpdf --static-id --encrypt "" owner 256 -- "$src" enc-aes-256.pdf
qpdf --static-id --allow-weak-crypto --encrypt secret owner 128 --use-aes=n -- "$src" enc-user-rc4.pdf
qpdf --static-id --encrypt "" owner 128 --use-aes=y -- cjk-objstm.pdf enc-aes-cjk.pdf
for f in latin-table cjk-table bzip2-table writer-cjk; do
  n=$(qpdf --show-npages "$f.pdf")
  for ((p = 1; p <= n; p++)); do
    pdftotext -enc UTF-8 -f "$p" -l "$p" "$f.pdf" "${f%-table}.p$p.txt"
  done
done
