#!/usr/bin/env bash
# Requests the client got wrong, against the real executable: each is a 4xx
# whose JSON text is worded in the request's language and names no path of
# the machine, only the vault's own; an unreadable upload form is answered
# in the same JSON form; saves while the vault is switched are told so
# (409, 428 or 503), never a 500.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V/personal/post/sub" "$V/personal/post/full" "$V/personal/whiteboard" "$V/personal/attachments/files"
echo '# A' >"$V/personal/post/a.md"
echo '# In a folder' >"$V/personal/post/full/x.md"
printf '#!/bin/sh\n' >"$V/personal/attachments/files/run.sh"
mkdir -p "$V/personal/post/dir.md"
ln -s "$T/nowhere" "$V/personal/post/dangling"
start_server main --vault "$V" || { finish; exit 1; }

LONG=$(printf 'n%.0s' $(seq 300))
# Folders 32 deep are the most the trees show; 33 and 2,000 are refused.
D32=$(printf 'd/%.0s' $(seq 32)); D32=${D32%/}
D33="$D32/d"
D2000=$(printf 'd/%.0s' $(seq 2000)); D2000=${D2000%/}
BIG="$T/big.json"
python3 -c "import sys; sys.stdout.write('{\"name\":\"big\",\"data\":{\"x\":\"' + 'a' * (21 << 20) + '\"}}')" >"$BIG"

# status method url [body]: a body "@FILE" is sent from FILE.
CASES=(
  "400 POST /api/doc {\"path\":\"personal/post/$LONG.md\",\"content\":\"x\"}"
  "400 POST /api/dir {\"path\":\"personal/post/$LONG\"}"
  "400 POST /api/rename {\"src\":\"personal/post/a.md\",\"new_name\":\"$LONG\"}"
  "400 POST /api/whiteboard {\"name\":\"$LONG\",\"data\":{}}"
  "400 POST /api/mindmap {\"name\":\"$LONG\",\"data\":{}}"
  "400 POST /api/sheet {\"name\":\"sub/$LONG\",\"data\":{}}"
  "400 POST /api/mindmap/dir {\"path\":\"$LONG\"}"
  "400 POST /api/version/save {\"kind\":\"doc\",\"path\":\"personal/post/$LONG.md\",\"label\":\"x\"}"
  "400 POST /api/favorite {\"path\":\"personal/post/$LONG.md\"}"
  "404 POST /api/open-file {\"href\":\"/attachments/files/nope.pdf\"}"
  "400 POST /api/open-file {\"href\":\"/attachments/files/run.sh\"}"
  "404 POST /api/version/save {\"kind\":\"doc\",\"path\":\"personal/post/missing.md\",\"label\":\"x\"}"
  "404 POST /api/version/save {\"kind\":\"mindmap\",\"path\":\"missing\",\"label\":\"x\"}"
  "404 POST /api/version/restore {\"kind\":\"doc\",\"path\":\"personal/post/missing.md\",\"id\":\"1\"}"
  "404 POST /api/doc/tags {\"path\":\"personal/post/missing.md\",\"tags\":[\"t\"]}"
  "404 POST /api/doc/tags {\"path\":\"personal/post/sub\",\"tags\":[\"t\"]}"
  "404 POST /api/favorite {\"path\":\"personal/post/missing.md\"}"
  "404 POST /api/asset/favorite {\"path\":\"missing\",\"kind\":\"whiteboard\"}"
  "400 GET /api/report/monthly?month=2026-13"
  "400 GET /api/report/monthly?month=2026-00"
  "400 GET /api/report/monthly?month=2026-1"
  "400 GET /api/report/monthly?month=month"
  "400 GET /api/report/preview?month=2026-13"
  "400 GET /api/report/preview?month=1999-99"
  "400 DELETE /api/dir?path=personal/post"
  "400 DELETE /api/dir?path=personal/post/"
  "400 DELETE /api/dir?path=personal"
  "409 DELETE /api/dir?path=personal/post/full"
  "404 DELETE /api/dir?path=personal/post/gone"
  "400 POST /api/doc {\"path\":\"personal/post/sub\",\"content\":\"x\"}"
  "400 POST /api/index/rebuild {\"path\":\"personal/post/sub\"}"
  "404 POST /api/index/rebuild {\"path\":\"personal/post/missing.md\"}"
  "404 POST /api/index/rebuild {\"path\":\"personal/post/dangling\"}"
  "400 POST /api/index/rebuild {\"path\":\"../x.md\"}"
  "409 POST /api/dir {\"path\":\"personal/post/a.md\"}"
  "409 POST /api/dir {\"path\":\"personal/post/dangling\"}"
  "409 POST /api/dir {\"path\":\"personal/post/a.md/sub\"}"
  "409 DELETE /api/dir?path=personal/post/a.md"
  "409 POST /api/doc {\"path\":\"personal/post/dir.md\",\"content\":\"x\"}"
  "409 POST /api/doc {\"path\":\"personal/post/dir.md\",\"content\":\"x\",\"base_revision\":\"none\"}"
  "400 POST /api/ai/apply-doc {\"path\":\"../x.md\",\"suggestion\":\"x\"}"
  "404 POST /api/ai/apply-doc {\"path\":\"personal/post/nope.md\",\"suggestion\":\"x\"}"
  "400 POST /api/whiteboard/dir {\"path\":\"$D33\"}"
  "400 POST /api/whiteboard/dir {\"path\":\"$D2000\"}"
  "400 POST /api/mindmap {\"name\":\"$D33/m\",\"data\":{},\"base_revision\":\"none\"}"
  "400 POST /api/dir {\"path\":\"personal/post/$D33\"}"
  "400 POST /api/doc {\"path\":\"personal/post/$D33/a.md\",\"content\":\"x\",\"base_revision\":\"none\"}"
  "400 POST /api/doc {\"path\":\"personal/post/$D33/a.md\",\"content\":\"x\"}"
  "400 GET /api/textsearch?q=%ff%fe"
  "400 GET /api/textsearch?q=a%ff&case=1&word=1"
  "400 POST /api/index/rebuild {\"path\":\"personal/post\"}"
  "400 POST /api/whiteboard {\"name\":\"w\",\"data\":[1,2]}"
  "400 POST /api/whiteboard {\"name\":\"w\",\"data\":\"text\"}"
  "413 POST /api/whiteboard @$BIG"
  "404 POST /api/image/reocr {\"src\":\"/attachments/2026/missing.png\"}"
  "400 POST /api/image/reocr {\"src\":\"https://example.com/a.png\"}"
)
for c in "${CASES[@]}"; do
  read -r want method rest <<<"$c"
  url=${rest%% *}
  body=()
  if [ "$url" != "$rest" ]; then
    data=${rest#* }
    [ "${data:0:1}" = "@" ] || { printf '%s' "$data" >"$T/body"; data="@$T/body"; }
    body=(-H 'Content-Type: application/json' --data-binary "$data")
  fi
  name="$method ${c:${#want}+${#method}+2:70}"
  for lang in en-US zh-CN; do
    api "$name ($lang)" "$method" "$url" "${body[@]}" -H "Accept-Language: $lang"
    want_status "$name ($lang)" "$want"
    text=$(jq -r '.error | strings' "$T/b" 2>/dev/null)
    [ -n "$text" ] || { bad "$name ($lang): no JSON error text: $(head -c 200 "$T/b")"; continue; }
    grep -qF -- "$T" "$T/b" && bad "$name ($lang): the reply names the vault's folder: $text" || ok
    # Chinese texts carry Han characters, English ones none.
    if echo "$text" | LC_ALL=C.UTF-8 grep -qP '\p{Han}'; then han=zh-CN; else han=en-US; fi
    [ "$han" = "$lang" ] && ok || bad "$name ($lang): worded in $han: $text"
  done
done
[ -d "$V/personal/post" ] && [ -d "$V/personal/post/sub" ] && ok || bad "a refused delete removed a folder"
[ -z "$(find "$V/personal" -name "$LONG*")" ] && ok || bad "a long name was written"
[ "$(sqlite3 "$V/.qel/qel.db" "SELECT count(*) FROM documents WHERE rel_path LIKE '%sub'")" = 0 ] && ok ||
  bad "the folder got a row of its own"

# A form that does not parse: the route's JSON refusal, in the language.
for lang in en-US zh-CN; do
  for route in /api/upload /api/import/word; do
    req "form $route $lang" -H "Cookie: qel_token=$TOKEN" -H "Accept-Language: $lang" \
      -H 'Content-Type: multipart/form-data; boundary=XX' \
      --data-binary $'--XX\r\nContent-Disposition: form-data; name="file"; filename="a.png"\r\n\r\nabc' "$BASE$route"
    want_status "form $route" 400
    want_header "form $route" 'Content-Type: application/json'
  done
  want_json "form $lang" .error "$([ $lang = en-US ] && echo '"The request body could not be read"' || echo '"无法读取请求内容"')"
done

# Saves while the vault is switched back and forth: each is saved, or told
# the vault changed (409), is not configured (428) or not open yet (503).
mkdir -p "$T/vb/personal/post"
switcher() {
  for i in $(seq 12); do
    for v in vb vault; do
      curl -s -o /dev/null -w '%{http_code}\n' -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
        --data-binary "{\"path\":\"$T/$v\"}" "$BASE/api/setup/open" >>"$T/switch.codes"
    done
  done
  touch "$T/switched"
}
saver() {
  local n=0
  while [ ! -e "$T/switched" ]; do
    n=$((n + 1))
    code=$(curl -s -o "$T/save.$1" -w '%{http_code}' -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
      --data-binary "{\"path\":\"personal/post/r$1-$n.md\",\"content\":\"x\"}" "$BASE/api/doc")
    echo "$code" >>"$T/save.codes.$1"
    case $code in 200 | 409 | 428 | 503) ;; *) { cat "$T/save.$1"; echo; } >>"$T/save.bad.$1" ;; esac
  done
}
switcher &
RACE=($!)
for s in 1 2 3 4; do saver "$s" & RACE+=($!); done
wait "${RACE[@]}"
[ "$(sort -u "$T/switch.codes")" = 200 ] && ok || bad "switches: $(sort "$T/switch.codes" | uniq -c | tr '\n' ' ')"
cat "$T"/save.codes.* >"$T/save.codes"
cat "$T"/save.bad.* >"$T/save.bad" 2>/dev/null
[ -s "$T/save.codes" ] && [ ! -s "$T/save.bad" ] && ok ||
  bad "saves during switches: $(sort "$T/save.codes" | uniq -c | tr '\n' ' '); $(sort "$T/save.bad" | uniq -c | head -3)"

# Depth: 32 levels are made; a move that would put a folder deeper is
# refused; a tree planted deeper on disk is listed down to 32 levels only.
api depth-32 POST /api/whiteboard/dir "{\"path\":\"$D32\"}"
want_status depth-32 200
api depth-doc-32 POST /api/dir "{\"path\":\"personal/post/$D32\"}"
want_status depth-doc-32 200
mkdir -p "$V/personal/post/tall/x/y"
api depth-move POST /api/move "{\"src\":\"personal/post/tall\",\"dst_dir\":\"personal/post/${D32%/d/d}\"}" -H 'Accept-Language: en-US'
want_status depth-move 400
want_json depth-move '.error | test("at most 32 deep")' true
[ -d "$V/personal/post/tall/x/y" ] && ok || bad "depth-move: the folder moved"
mkdir -p "$V/personal/whiteboard/$D2000"
api depth-list GET /api/whiteboards
want_status depth-list 200
levels=$(jq '[paths | map(select(. == "children")) | length] | max' "$T/b")
[ "$levels" -le 32 ] && ok || bad "depth-list: $levels levels listed"
api depth-tree GET /api/dir
levels=$(jq '[paths | map(select(. == "children")) | length] | max' "$T/b")
[ "$levels" -le 33 ] && ok || bad "depth-tree: $levels levels listed"
finish
