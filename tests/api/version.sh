#!/usr/bin/env bash
# The version routes against the real executable: the list of a history
# laid down as the store writes it, reading a version (bytes that are not
# UTF-8 included), named versions, restore with its snapshot of the current
# text, delete, and the refusals of bad kinds, paths, ids and bodies.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
H="$V/.versions/personal/post/notes.md"
mkdir -p "$V/personal/post" "$H"
printf '# Notes\nnow\n' >"$V/personal/post/notes.md"
# Three versions of notes.md, ids in nanoseconds, the index oldest first;
# the third holds bytes that are not UTF-8.
entries=()
n=0
for pair in "1700000000000000000:# Notes
first" "1700000700000000000:# Notes
second" "1700001400000000000:bad \xff\xfe end"; do
  id=${pair%%:*}
  printf "${pair#*:}" >"$T/content"
  gzip -c "$T/content" >"$H/$id.gz"
  hash=$(sha256sum "$T/content" | cut -d' ' -f1)
  size=$(stat -c %s "$T/content")
  named=false
  label=""
  [ $n = 1 ] && named=true && label="draft"
  entries+=("{\"id\":$id,\"hash\":\"$hash\",\"size\":$size,\"label\":\"$label\",\"named\":$named,\"file\":\"$id.gz\"}")
  n=$((n + 1))
done
(IFS=,; echo "{\"kind\":\"doc\",\"versions\":[${entries[*]}]}") >"$H/index.json"

start_server init --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')
Q='kind=doc&path=personal/post/notes.md'

api list GET "/api/versions?$Q"
want_status list 200
want_json list '.versions | map(.id)' '["1700001400000000000","1700000700000000000","1700000000000000000"]'
want_json list '.versions[1]' '{"id":"1700000700000000000","ts":1700000700000,"size":14,"label":"draft","named":true}'
want_json list '.current.size' '12'
want_json list '.current.mtime > 1600000000000' 'true'
want_json list 'keys_unsorted' '["current","versions"]'

api read GET "/api/version?$Q&id=1700000700000000000"
want_status read 200
want_json read . '{"kind":"doc","path":"personal/post/notes.md","id":"1700000700000000000","content":"# Notes\nsecond"}'
api read-bad-utf8 GET "/api/version?$Q&id=1700001400000000000"
want_status read-bad-utf8 200
want_json read-bad-utf8 '.content == "bad \ufffd end"' 'true'
# A blob of that name is readable whether or not the index lists it.
printf 'stray' | gzip -c >"$H/1600000000000000000.gz"
api read-stray GET "/api/version?$Q&id=1600000000000000000"
want_json read-stray .content '"stray"'

# An item without history; a document that is gone but has one.
printf 'x' >"$V/personal/post/plain.md"
api list-none GET '/api/versions?kind=doc&path=personal/post/plain.md'
want_json list-none . '{"current":{"size":1,"mtime":'"$(jq .current.mtime "$T/b")"'},"versions":[]}'
mv "$V/personal/post/notes.md" "$T/notes.md"
api list-gone GET "/api/versions?$Q"
want_json list-gone '[.current, (.versions | length)]' '[null,3]'
mv "$T/notes.md" "$V/personal/post/notes.md"

# A named version is stored however recent and alike the newest one is.
api save POST /api/version/save '{"kind":"doc","path":"personal/post/notes.md","label":"  mine  "}'
want_status save 200
want_json save . '{"message":"已保存版本"}'
api save2 POST /api/version/save '{"kind":"doc","path":"personal/post/notes.md"}'
api list-saved GET "/api/versions?$Q"
want_json list-saved '[.versions[0:2][] | [.label, .named, .size]]' '[["",true,12],["mine",true,12]]'
NEWEST=$(jq -r '.versions[0].id' "$T/b")

# Restore: the current text changes first, then it is kept as an automatic
# version before the old text comes back (to the file and to the index).
printf '# Notes\nedited\n' >"$V/personal/post/notes.md"
api restore POST /api/version/restore '{"kind":"doc","path":"personal/post/notes.md","id":"1700000000000000000"}'
want_status restore 200
want_json restore . '{"message":"已恢复"}'
[ "$(cat "$V/personal/post/notes.md")" = "$(printf '# Notes\nfirst')" ] && ok || bad "restore: file is $(cat "$V/personal/post/notes.md")"
api list-restored GET "/api/versions?$Q"
want_json list-restored '[.versions[0] | .named, .size]' '[false,15]'
want_json list-restored '.versions | length' '6'
# Restoring again keeps the text in between once.
# (The success text is in the request's language.)
api restore2 POST /api/version/restore '{"kind":"doc","path":"personal/post/notes.md","id":"1700000700000000000"}' "${EN[@]}"
want_json restore2 . '{"message":"Restored"}'
api list-restored2 GET "/api/versions?$Q"
want_json list-restored2 '.versions | length' '7'
want_json list-restored2 '.versions[0].size' '13'

# Delete.
api purge POST /api/version/purge '{"kind":"doc","path":"personal/post/notes.md","id":"'"$NEWEST"'"}'
want_status purge 200
want_json purge . '{"message":"已删除"}'
[ -e "$H/$NEWEST.gz" ] && bad "purge left the blob" || ok
api purge-again POST /api/version/purge '{"kind":"doc","path":"personal/post/notes.md","id":"'"$NEWEST"'"}' "${EN[@]}"
want_status purge-again 400
want_json purge-again .error '"Failed to delete version: Version does not exist"'
api read-gone GET "/api/version?$Q&id=$NEWEST" "${EN[@]}"
want_status read-gone 404
want_body read-gone 'Version does not exist: Failed to read version: '

# Refusals: kinds, paths, ids and bodies.
for case in \
  "versions?kind=chat&path=a.md|400|Unknown type" \
  "versions?kind=doc|400|Please provide a path." \
  "versions?kind=doc&path=../x.md|400|Failed to read version list: Illegal path: ../x.md" \
  "versions?kind=sheet&path=.hidden|400|Failed to read version list: " \
  "version?kind=chat&path=a.md&id=1|400|Parameters incomplete" \
  "version?kind=doc&id=1|400|Parameters incomplete" \
  "version?$Q&id=12x|400|Version number invalid" \
  "version?$Q&id=|400|Version number invalid" \
  "version?$Q&id=99999999999999999999|400|Version number invalid"; do
  IFS='|' read -r path status text <<<"$case"
  api "$path" GET "/api/$path" "${EN[@]}"
  want_status "$path" "$status"
  want_body "$path" "\"error\":\"$text"
done
for case in \
  'save|not json|Please provide the type and path' \
  'save|{"kind":"doc"}|Please provide the type and path' \
  'save|{"kind":"doc","path":"a.md","label":5}|Please provide the type and path' \
  'save|{"kind":"chat","path":"a.md"}|Unknown type' \
  'save|{"kind":"doc","path":"personal/post/none.md"}|Could not save the version: Failed to read current content: ' \
  'restore|{"kind":"doc","path":"a.md"}|Please provide the type, path and version number' \
  'restore|{"kind":"doc","path":"a.md","id":1}|Please provide the type, path and version number' \
  'restore|{"kind":"chat","path":"a.md","id":"1"}|Unknown type' \
  'restore|{"kind":"doc","path":"a.md","id":"1.5"}|Version number invalid' \
  'restore|{"kind":"doc","path":"personal/post/notes.md","id":"5"}|Restore failed: Failed to read version: ' \
  'purge|{"kind":"doc","path":"a.md","id":1}|Please provide the type, path and version number' \
  'purge|{"kind":"mindmap","path":"a","id":"x"}|Version number invalid' \
  'purge|{"kind":"doc","path":"../a.md","id":"1"}|Failed to delete version: Illegal path: ../a.md'; do
  IFS='|' read -r route body text <<<"$case"
  api "$route $body" POST "/api/version/$route" "$body" "${EN[@]}"
  want_body "$route $body" "\"error\":\"$text"
done
api restore-zh POST /api/version/restore '{"kind":"doc","path":"a.md","id":"x"}'
want_json restore-zh . '{"error":"版本号无效"}'

# A library item: its history is keyed by its file, restore re-indents.
mkdir -p "$V/personal/whiteboard/Plans"
echo '{"elements":[1]}' >"$V/personal/whiteboard/Plans/GTD.excalidraw.json"
api wb-save POST /api/version/save '{"kind":"whiteboard","path":"Plans/GTD","label":"one"}'
want_status wb-save 200
[ -f "$V/.versions/personal/whiteboard/Plans/GTD.excalidraw.json/index.json" ] && ok || bad "whiteboard history not keyed by its file"
api wb-list GET '/api/versions?kind=whiteboard&path=Plans/GTD'
WB=$(jq -r '.versions[0].id' "$T/b")
echo '{"elements":[2]}' >"$V/personal/whiteboard/Plans/GTD.excalidraw.json"
api wb-restore POST /api/version/restore '{"kind":"whiteboard","path":"Plans/GTD","id":"'"$WB"'"}'
want_status wb-restore 200
[ "$(cat "$V/personal/whiteboard/Plans/GTD.excalidraw.json")" = "$(printf '{\n  "elements": [\n    1\n  ]\n}')" ] && ok || bad "whiteboard restore: $(cat "$V/personal/whiteboard/Plans/GTD.excalidraw.json")"
api wb-list2 GET '/api/versions?kind=whiteboard&path=Plans/GTD'
want_json wb-list2 '.versions | length' '2'

# A link in the vault that leads out of it is refused, not read.
echo 'outside secret' >"$T/outside.md"
ln -s "$T/outside.md" "$V/personal/post/link.md"
api link-save POST /api/version/save '{"kind":"doc","path":"personal/post/link.md"}' "${EN[@]}"
want_status link-save 400
want_body link-save 'Illegal path: personal/post/link.md'
[ -d "$V/.versions/personal/post/link.md" ] && bad "a link out of the vault got a history" || ok

# The text of an editor whose save was refused is kept as a named version
# of its item, the file untouched or even gone; with an escape in the body
# too, and a content of the wrong type is refused.
printf 'on disk' >"$V/personal/post/refused.md"
api keep-typed POST /api/version/save '{"kind":"doc","path":"personal/post/refused.md","label":"mine","content":"typed text"}'
want_status keep-typed 200
[ "$(cat "$V/personal/post/refused.md")" = "on disk" ] && ok || bad "keep-typed: the file changed"
api keep-gone POST /api/version/save '{"kind":"doc","path":"personal/post/gone.md","content":"typed \u00e9"}'
want_status keep-gone 200
[ ! -e "$V/personal/post/gone.md" ] && ok || bad "keep-gone: the file was made"
api keep-bad POST /api/version/save '{"kind":"doc","path":"personal/post/gone.md","content":5}'
want_status keep-bad 400
newest_named() {
  api "$1 list" GET "/api/versions?kind=doc&path=$2"
  want_json "$1 list" '.versions[0] | [.named, .label]' "$3"
  api "$1 get" GET "/api/version?kind=doc&path=$2&id=$(jq -r '.versions[0].id' "$T/b")"
  want_json "$1 get" .content "$4"
}
newest_named keep-typed personal/post/refused.md '[true,"mine"]' '"typed text"'
newest_named keep-gone personal/post/gone.md '[true,""]' '"typed é"'

finish
