#!/usr/bin/env bash
# The PDF import on real manuals nobody here made, beside poppler's
# pdftotext on the same files: the Chinese manuals of Debian's
# texlive-lang-chinese (XeTeX/xdvipdfmx with CID-keyed fonts: lshort-zh-cn,
# cnbook, ctex and five more) and English ones of texlive-latex-base-doc,
# 1,294 pages, fetched with `apt-get download` into a cache folder and
# unpacked there (tests/registry/fetch_debs.sh; nothing is installed).
# hyperfine's medians of
#   route      every manual posted to POST /api/import/pdf of a release
#              `qel server` (both halves: text and pictures, each a worker
#              process; the document written and flushed)
#   text half  every manual through the text half's worker process alone
#              (`qel __worker pdf.text`: the reader and the layout rebuild)
#   pdftotext  `pdftotext -enc UTF-8 FILE /dev/null` of every manual
# and each per page.
#   bash bench/pdf_manuals.sh [build-release/qel] [RUNS]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
RUNS=${2:-5}
for tool in hyperfine pdftotext pdfinfo curl jq; do
  command -v "$tool" >/dev/null || { echo "pdf_manuals.sh: $tool is missing" >&2; exit 1; }
done
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=${QEL_BENCH_DIR:-/tmp/qel-bench}/debs
ROOT=$(bash "$HERE/../tests/registry/fetch_debs.sh" "$CACHE" texlive-lang-chinese texlive-latex-base-doc)
T=$(mktemp -d)
source "$HERE/server_lib.sh"

D=$ROOT/usr/share/doc/texlive-doc
FILES=(
  "$D/latex/lshort-chinese/lshort-zh-cn.pdf" "$D/plain/impatient-cn/cnbook.pdf"
  "$D/latex/install-latex-guide-zh-cn/install-latex-guide-zh-cn.pdf" "$D/latex/ctex/ctex.pdf"
  "$D/latex/njurepo/njurepo.pdf" "$D/latex/ctex-faq/ctex-faq.pdf" "$D/texlive/texlive-zh-cn/texlive-zh-cn.pdf"
  "$D/generic/latex-notes-zh-cn/latex-notes-zh-cn.pdf" "$D/latex/base/usrguide.pdf" "$D/latex/base/clsguide.pdf"
  "$D/latex/base/fntguide.pdf" "$D/latex/base/encguide.pdf" "$D/latex/base/cfgguide.pdf" "$D/latex/base/ltnews.pdf"
  "$D/latex/base/doc.pdf" "$D/latex/base/lamport-manual.pdf"
)
pages=0
for f in "${FILES[@]}"; do pages=$((pages + $(pdfinfo "$f" | awk '/^Pages/ {print $2}'))); done
echo "manuals: ${#FILES[@]} files, $pages pages"

mkdir -p "$T/vault/personal/post/bench"
start_bench_server pdf_manuals "$T/vault"
{
  for f in "${FILES[@]}"; do
    printf 'curl -s -o /dev/null -w "%%{http_code}\\n" -H "Cookie: qel_token=%s" -F "file=@%s;filename=%s" ' \
      "$TOKEN" "$f" "$(basename "$f")"
    printf -- '-F dst_dir=personal/post/bench "%s/api/import/pdf" | grep -qx 200 || exit 1\n' "$BASE"
  done
} >"$T/route.sh"
{
  for f in "${FILES[@]}"; do printf '"%s" __worker pdf.text 0 60 <"%s" >/dev/null 2>&1 || exit 1\n' "$QEL" "$f"; done
} >"$T/text.sh"
{
  for f in "${FILES[@]}"; do printf 'pdftotext -enc UTF-8 "%s" /dev/null\n' "$f"; done
} >"$T/pdftotext.sh"
bash "$T/route.sh" || { echo "pdf_manuals.sh: an import failed" >&2; exit 1; }

hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$T/h.json" \
  -n route "bash $T/route.sh" -n "text half" "bash $T/text.sh" -n pdftotext "bash $T/pdftotext.sh" >/dev/null
jq -r --argjson pages "$pages" '.results[] |
  "\(.command | . + " " * (10 - length)) median \(.median * 1000 | floor) ms, \(.median * 1e6 / $pages | floor) µs a page"' \
  "$T/h.json"
