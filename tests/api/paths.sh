#!/usr/bin/env bash
# The vault's walls against the real executable: every route that takes a
# path or a name, tried with hidden paths, links out of the vault (to files
# and to folders), a pipe and malformed paths. Each is refused with a 4xx
# (never a 500) and nothing outside the vault or in a hidden folder
# changes; a link that stays inside the vault keeps working.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
O="$T/outside"
YEAR=$(date +%Y)
mkdir -p "$V/personal/post/dest" "$V/personal/post/empty" "$V/personal/whiteboard/home" "$V/.git" \
  "$O/dir/sub" "$O/att" "$O/wb/empty"
echo 'outside secret' >"$O/secret.md"
echo '# Inner' >"$O/dir/inner.md"
echo '{"elements":[]}' >"$O/wb/x.excalidraw.json"
echo '[core]' >"$V/.git/config"
printf '# Real\nreal words\n' >"$V/personal/post/real.md"
echo '# Movable' >"$V/personal/post/m.md"
echo '{"elements":[]}' >"$V/personal/whiteboard/home/local.excalidraw.json"
ln -s "$O/dir" "$V/personal/post/lnkdir"
ln -s "$O/secret.md" "$V/personal/post/lnkfile.md"
ln -s real.md "$V/personal/post/inlink.md"
ln -s "$O/wb" "$V/personal/whiteboard/lnk"
ln -s "$O/wb/x.excalidraw.json" "$V/personal/whiteboard/out.excalidraw.json"
mkdir -p "$V/personal/attachments/files"
ln -s "$O/att" "$V/personal/attachments/$YEAR"
ln -s "$O/att" "$V/personal/attachments/files/$YEAR"
mkfifo "$V/personal/post/pipe.md"

start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

# What must never change: everything outside the vault, and the hidden
# folders but for the database's own files.
outside_state() {
  (cd "$T" && find outside "vault/.git" -printf '%p %y %s %l\n' | sort
   find outside "vault/.git" -type f -exec md5sum {} + | sort
   find vault/.qel -newer "$T/mark" ! -name 'qel.db*' ! -path vault/.qel -printf '%p\n' | sort)
}
touch "$T/mark"
sleep 1.1  # a file written after the mark is newer by the clock's second
BEFORE=$(outside_state)

# Every route that takes a path, with P standing for the path tried; GET
# /api/doc answers its failures with 404.
ROUTES=(
  "404 GET /api/doc?path=P"
  "400 POST /api/doc {\"path\":P,\"content\":\"x\"}"
  "400 DELETE /api/doc?path=P"
  "400 POST /api/doc/tags {\"path\":P,\"tags\":[\"t\"]}"
  "400 POST /api/index/rebuild {\"path\":P}"
  "400 POST /api/version/save {\"kind\":\"doc\",\"path\":P,\"label\":\"x\"}"
  "400 GET /api/versions?kind=doc&path=P"
  "400 POST /api/move {\"src\":P,\"dst_dir\":\"personal/post/dest\"}"
  "400 POST /api/move {\"src\":\"personal/post/m.md\",\"dst_dir\":P}"
  "400 POST /api/rename {\"src\":P,\"new_name\":\"zz\"}"
  "400 POST /api/order {\"parent\":P,\"names\":[\"a.md\"]}"
  "400 POST /api/dir {\"path\":P}"
  "400 DELETE /api/dir?path=P"
  "400 POST /api/favorite {\"path\":P}"
  "400 POST /api/reveal {\"path\":P}"
)
# The path forms: hidden files and folders, links out to a folder (into
# it, and the link itself) and to a file, a pipe, malformed paths.
FORMS=(.qel/qel.db .git/config personal/post/.hidden/x.md personal/post/lnkdir/inner.md
  personal/post/lnkdir/sub personal/post/lnkdir personal/post/lnkfile.md personal/post/pipe.md
  ../x //x 'C:/x' personal/post/../../..)
for route in "${ROUTES[@]}"; do
  read -r want method rest <<<"$route"
  url=${rest%% *}
  body=""
  [ "$url" != "$rest" ] && body=${rest#* }
  for form in "${FORMS[@]}"; do
    enc=$(jq -rn --arg p "$form" '$p|@uri')
    name="$method ${url%%\?*} $form"
    if [ -n "$body" ]; then
      api "$name" "$method" "$url" "${body//P/$(jq -cn --arg p "$form" '$p')}" "${EN[@]}"
    else
      api "$name" "$method" "${url//P/$enc}" "${EN[@]}"
    fi
    # The move into a folder tries the malformed forms as the folder:
    # those fail the area test with its own 400 text.
    want_status "$name" "$want"
  done
done
[ "$(outside_state)" = "$BEFORE" ] && ok || { bad "documents: outside or hidden data changed"; diff <(echo "$BEFORE") <(outside_state) | head; }

# The refusal names the path as sent, in the request's language.
api illegal-en POST /api/doc/tags '{"path":".qel/qel.db","tags":[]}' "${EN[@]}"
want_body illegal-en 'Illegal path: .qel/qel.db'
api illegal-zh POST /api/doc '{"path":"personal/post/lnkfile.md","content":"x"}'
want_body illegal-zh '非法路径: personal/post/lnkfile.md'

# The asset libraries: a library folder that is a link out, and a link to
# a file outside, are neither listed nor reached by any route.
ASSET_ROUTES=(
  "GET /api/whiteboard?name=lnk/x"
  "GET /api/whiteboard?name=out"
  "POST /api/whiteboard {\"name\":\"lnk/y\",\"data\":{}}"
  "POST /api/whiteboard {\"name\":\"out\",\"data\":{}}"
  "DELETE /api/whiteboard?name=lnk/x"
  "POST /api/whiteboard/rename {\"src\":\"lnk/x\",\"new_name\":\"z\"}"
  "POST /api/whiteboard/rename {\"src\":\"lnk\",\"new_name\":\"z\",\"type\":\"dir\"}"
  "POST /api/whiteboard/move {\"src\":\"lnk/x\",\"dst_dir\":\"home\"}"
  "POST /api/whiteboard/move {\"src\":\"home/local\",\"dst_dir\":\"lnk\"}"
  "POST /api/whiteboard/dir {\"path\":\"lnk/new\"}"
  "DELETE /api/whiteboard/dir?path=lnk/empty"
)
for route in "${ASSET_ROUTES[@]}"; do
  read -r method rest <<<"$route"
  url=${rest%% *}
  if [ "$url" != "$rest" ]; then api "$route" "$method" "$url" "${rest#* }"; else api "$route" "$method" "$url"; fi
  case $STATUS in 4??) ok ;; *) bad "$route: status $STATUS, want 4xx" ;; esac
done
api wb-list GET /api/whiteboards
want_status wb-list 200
want_json wb-list '[.. | .path? // empty]' '["home","home/local"]'

# Uploads into a year folder that is a link out of the vault.
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR' >"$T/a.png"
printf '%%PDF-1.4\n' >"$T/a.pdf"
for upload in "/api/upload a.png" "/api/upload/file a.pdf"; do
  read -r route file <<<"$upload"
  req "upload $route" -H "Cookie: qel_token=$TOKEN" -H 'Accept-Language: en-US' -F "file=@$T/$file" "$BASE$route"
  want_status "upload $route" 400
  want_body "upload $route" 'Illegal path'
done
[ "$(outside_state)" = "$BEFORE" ] && ok || { bad "assets: outside or hidden data changed"; diff <(echo "$BEFORE") <(outside_state) | head; }

# A pipe holds no worker: many reads at once all answer, and the server
# answers afterwards.
READERS=()
for i in $(seq 64); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 60 -H "Cookie: qel_token=$TOKEN" \
    "$BASE/api/doc?path=personal/post/pipe.md" >"$T/pipe.$i" &
  READERS+=($!)
done
wait "${READERS[@]}"
[ "$(cat "$T"/pipe.* | sort -u)" = "404" ] && ok || bad "pipe reads: $(cat "$T"/pipe.* | sort | uniq -c | tr '\n' ' ')"
api health GET /api/health
want_status health 200

# A link that stays inside the vault works as its target.
api in-read GET /api/doc?path=personal/post/inlink.md
want_status in-read 200
want_json in-read .content '"# Real\nreal words\n"'
for route in "POST /api/index/rebuild" "POST /api/version/save"; do
  read -r method url <<<"$route"
  api "in $url" "$method" "$url" '{"kind":"doc","path":"personal/post/inlink.md"}'
  want_status "in $url" 200
done

# Folders are not documents: DELETE /api/doc leaves them where they are.
api del-folder DELETE '/api/doc?path=personal/post' "${EN[@]}"
want_status del-folder 400
want_json del-folder .error '"Failed to delete document: Not a document: personal/post"'
[ -f "$V/personal/post/real.md" ] && ok || bad "del-folder: the area is gone"

# A folder entry in the trash (as an older delete left them) is refused
# by the restore without moving anything, and purged with its contents.
kill -INT "$PID"; wait "$PID" 2>/dev/null
mkdir -p "$V/.trash/300_post/sub"
echo '# In the trash' >"$V/.trash/300_post/sub/t.md"
sqlite3 "$V/.qel/qel.db" "INSERT INTO trash_docs (id, kind, title, rel_path, trash_name, file_size, summary, tags, manual_tags, deleted_at) VALUES (30, 'doc', 'post', 'personal/post', '300_post', 0, '', '', '', '2026-01-05 10:00:00+00:00');"
start_server again --vault "$V" || { finish; exit 1; }
api restore-folder POST /api/trash/restore '{"type":"doc","id":30}' "${EN[@]}"
want_status restore-folder 400
want_body restore-folder 'Not a document: personal/post'
[ -f "$V/.trash/300_post/sub/t.md" ] && [ ! -e "$V/personal/post (1)" ] && ok || bad "restore-folder: half done"
api purge-folder POST /api/trash/purge '{"type":"doc","id":30}'
want_status purge-folder 200
[ ! -e "$V/.trash/300_post" ] && ok || bad "purge-folder: the folder stays"
api trash-after GET /api/trash
want_json trash-after '.docs | length' '0'

finish
