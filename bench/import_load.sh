#!/usr/bin/env bash
# Word imports under load, against a release `qel server` on a temporary
# vault: a 46 KB .docx whose word/document.xml holds a 45 MiB comment
# (besides two paragraphs), posted to POST /api/import/word
#   - once at a time: hyperfine's median of the route;
#   - 64 at once: the time until all are answered and their statuses, the
#     time of GET /api/health (median and slowest) asked one after another
#     meanwhile, and the server's resident memory before, at its peak and
#     after (once the last import has given its memory back).
#   bash bench/import_load.sh [build-release/qel] [PARALLEL]
set -euo pipefail
QEL=$(realpath "${1:-./build-release/qel}")
N=${2:-64}
for tool in hyperfine curl python3; do
  command -v "$tool" >/dev/null || { echo "import_load.sh: $tool is missing" >&2; exit 1; }
done
T=$(mktemp -d)
source "$(dirname "$0")/server_lib.sh"

python3 - "$T/comment.docx" <<'PY'
import sys, zipfile
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
body = ('<w:p><w:r><w:t>before</w:t></w:r></w:p><!--' + 'x' * (45 << 20) +
        '--><w:p><w:r><w:t>after</w:t></w:r></w:p>')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    z.writestr('word/document.xml', f'<?xml version="1.0"?><w:document {W}><w:body>{body}</w:body></w:document>')
PY

mkdir -p "$T/vault/personal/post/load"
start_bench_server import_load.sh "$T/vault"
rss() { awk -v k="$1:" '$1 == k {print int($2 / 1024)}' "/proc/$SERVER/status"; }

cat >"$T/post.sh" <<POST
curl -s -o /dev/null -w '%{http_code}\n' -H 'Cookie: qel_token=$TOKEN' \
  -F 'file=@$T/comment.docx;filename=c.docx' -F 'dst_dir=personal/post/load' $BASE/api/import/word
POST
[ "$(bash "$T/post.sh")" = 200 ] || { echo "import_load.sh: the import failed" >&2; exit 1; }
hyperfine -N --warmup 1 --runs 10 --export-json "$T/h.json" "bash $T/post.sh" >/dev/null
one=$(python3 -c "import json,sys; print('%.0f' % (json.load(open(sys.argv[1]))['results'][0]['median'] * 1000))" "$T/h.json")

before=$(rss VmRSS)
start=$(date +%s%N)
seq "$N" | xargs -P "$N" -I{} bash "$T/post.sh" >"$T/codes" &
LOAD=$!
# GET /api/health one after another while the imports run.
: >"$T/health"
while kill -0 "$LOAD" 2>/dev/null; do
  curl -s -o /dev/null -m 120 -w '%{time_total}\n' -H "Cookie: qel_token=$TOKEN" "$BASE/api/health" >>"$T/health" || true
done
wait "$LOAD"
all=$(( ($(date +%s%N) - start) / 1000000 ))
peak=$(rss VmHWM)
# The last import gave its memory back before it answered.
after=$(rss VmRSS)
codes=$(sort "$T/codes" | uniq -c | awk '{printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1}')
python3 - "$T/health" "$one" "$N" "$all" "$codes" "$before" "$peak" "$after" "$(stat -c %s "$T/comment.docx")" <<'PY'
import statistics, sys
times = sorted(float(x) * 1000 for x in open(sys.argv[1]) if x.strip())
one, n, all_ms, codes, before, peak, after, size = sys.argv[2:]
print(f'{int(size) // 1024} KB .docx, 45 MiB comment: one import {one} ms (median of 10)')
print(f'{n} at once: all answered in {all_ms} ms ({codes}); GET /api/health x{len(times)}: '
      f'median {statistics.median(times):.1f} ms, slowest {times[-1]:.1f} ms')
print(f'resident memory: {before} MiB before, {peak} MiB at the peak, {after} MiB after')
PY
