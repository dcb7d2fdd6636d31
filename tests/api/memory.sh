#!/usr/bin/env bash
# Working memory of the server per heavy request, as a table: a Word file
# whose one text run unpacks to 45 MiB, a 30 MiB save and a PDF that lists
# one page 1,100,000 times (tests/api/memory_fixtures.py), each alone and
# four at once. Every request is answered, the Word import writes no text
# past what a save takes (and names the cut), the save writes its text
# whole and its index finds it by the first line, the last and a word of
# every line. The peak (VmHWM) and what stays resident (VmRSS) beyond the idle
# server are checked on a build without sanitizers only: AddressSanitizer's
# shadow and quarantine multiply them. bench/request_memory.sh prints the
# figures of the release build.
source "$(dirname "$0")/lib.sh"

SANITIZED=0
ldd "$QEL" 2>/dev/null | grep -q 'libasan' && SANITIZED=1
python3 "$(dirname "$0")/memory_fixtures.py" "$T"
V="$T/vault"
mkdir -p "$V/personal/post"
start_server main --vault "$V" || { finish; exit 1; }
kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$PID/status"; }
MIB=$((1024 * 1024))

# one KIND N: request N of KIND; its status and body in $T/KIND-N.
one() {
  local out="$T/$1-$2" args
  case $1 in
  docx) args=(-F "file=@$T/run.docx;filename=run-$2.docx" -F dst_dir=personal/post "$BASE/api/import/word") ;;
  save) sed "s/big.md/big-$2.md/" "$T/save.json" >"$T/save-$2.json"
    args=(-H 'Content-Type: application/json' --data-binary "@$T/save-$2.json" "$BASE/api/doc") ;;
  pdf) args=(-F "file=@$T/pages.pdf;filename=pages-$2.pdf" -F dst_dir=personal/post "$BASE/api/import/pdf") ;;
  esac
  curl -s -o "$out.body" -w '%{http_code}' -H "Cookie: qel_token=$TOKEN" -H 'Accept-Language: en-US' \
    "${args[@]}" >"$out.status"
}

# One row per case: kind, requests at once, peak and kept MB allowed.
while read -r kind count peak_max kept_max; do
  name="$kind x$count"
  rm -f "$V"/personal/post/*.md
  idle=$(kb VmRSS)
  echo 5 >"/proc/$PID/clear_refs"  # VmHWM counts from here
  pids=()
  for i in $(seq "$count"); do
    one "$kind" "$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in $(seq "$count"); do
    [ "$(cat "$T/$kind-$i.status")" = 200 ] && ok || { bad "$name: request $i answered $(cat "$T/$kind-$i.status")"; head -c 300 "$T/$kind-$i.body"; echo; }
  done
  case $kind in
  docx) # Cut where a save body ends, and the cut named.
    size=$(stat -c %s "$V/personal/post/run-1.md" 2>/dev/null || echo 0)
    [ "$size" -gt $((30 * MIB)) ] && [ "$size" -le $((32 * MIB)) ] && ok || bad "$name: the document holds $size bytes"
    jq -e '.failures | any(.url == "personal/post/run-1.md" and (.reason | startswith("The imported text passes the 32MB")))' \
      "$T/docx-1.body" >/dev/null && ok || { bad "$name: the cut is not named"; head -c 300 "$T/docx-1.body"; echo; } ;;
  save) jq -j .content "$T/save-1.json" | cmp -s - "$V/personal/post/big-1.md" && ok || bad "$name: the file differs from the text"
    # Indexed in pieces: found by its first line and its last, and by a
    # word of every line once, with a snippet.
    last=$(tail -n 1 "$V/personal/post/big-1.md" | cut -d: -f1)
    for q in "Line 1" "$last" "笔记与计划"; do
      found() {
        api "$name: search $q" GET "/api/search?q=$(jq -rn --arg q "$1" '$q | @uri')"
        [ "$(jq -c '[.results[].rel_path | select(. == "personal/post/big-1.md")] | length' "$T/b")" = 1 ]
      }
      wait_for 10 found "$q" && ok || { bad "$name: \"$q\" does not find big-1.md once"; head -c 300 "$T/b"; echo; }
      want_json "$name: snippet of $q" '[.results[] | select(.rel_path == "personal/post/big-1.md") | .snippet | contains("<mark>")]' '[true]'
    done ;;
  pdf) # The page is read a few times at most, however often the tree lists it.
    n=$(grep -c 'Same page' "$V/personal/post/pages-1.md")
    [ "$n" -ge 1 ] && [ "$n" -le 8 ] && ok || bad "$name: the page's text is there $n times" ;;
  esac
  # Given back: what the replies left comes back to the system within seconds.
  gone() { [ $((($(kb VmRSS) - idle) / 1024)) -le "$kept_max" ]; }
  if [ "$SANITIZED" = 0 ]; then
    hwm=$((($(kb VmHWM) - idle) / 1024))
    [ "$hwm" -le "$peak_max" ] && ok || bad "$name: peak $hwm MB beyond the idle server, want at most $peak_max"
    wait_for 10 gone && ok || bad "$name: $((($(kb VmRSS) - idle) / 1024)) MB kept after the replies, want at most $kept_max"
  fi
  api health GET /api/health
  want_status "$name: health after" 200
done <<'CASES'
docx 1 190 96
docx 4 480 96
save 1 190 96
save 4 420 96
pdf 1 200 96
pdf 4 600 96
CASES
finish
