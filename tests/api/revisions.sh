#!/usr/bin/env bash
# No save replaces bytes its editor never saw, against the real executable:
# the names a person types for new and renamed entries on every route that
# creates or renames (the vault's files compared before and after each),
# saves from a stale revision refused with 409 and the file's bytes kept,
# saves without a revision still replacing, the sticky wall refused whole
# for one stale card, and the one request that tells the revisions of all
# open items.
source "$(dirname "$0")/lib.sh"

BOX="$T/box"
V="$BOX/vault"
mkdir -p "$V/personal/post/Projects" "$V/personal/post/taken" "$V/personal/whiteboard/Plans" "$V/personal/mindmap/Plans" \
  "$V/personal/sheet/Plans" "$V/personal/sticky"
printf '# README\nthe vault'"'"'s own readme\n' >"$V/README.md"
printf 'taken' >"$V/personal/post/Projects/taken.md"
for k in whiteboard mindmap sheet; do mkdir -p "$V/personal/$k/Plans/folder"; done
printf '{}\n' >"$V/personal/whiteboard/Plans/taken.excalidraw.json"
printf '{}\n' >"$V/personal/mindmap/Plans/taken.smm.json"
printf '{}\n' >"$V/personal/sheet/Plans/taken.sheet.json"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

# Every entry below the box holding the vault, with the bytes of each file
# (the vault's database folder aside): a refused request changes nothing,
# inside the vault or beside it.
snapshot() {
  (cd "$BOX" && find . -path ./vault/.qel -prune -o -print | sort | while read -r p; do
    if [ -f "$p" ]; then echo "$p $(sha256sum <"$p" | cut -c1-64)"; else echo "$p"; fi
  done)
}
# refused NAME STATUS: the reply has that status, an error text without
# the vault's folder, and the box is as it was.
refused() {
  want_status "$1" "$2"
  if [ "$(jq -r '.error | type' "$T/b" 2>/dev/null)" = string ] && ! grep -qF "$T" "$T/b"; then ok; else
    bad "$1: error text $(head -c 300 "$T/b")"
  fi
  snapshot >"$T/after"
  cmp -s "$T/before" "$T/after" && ok || { bad "$1: the files changed"; diff "$T/before" "$T/after" | head -5; }
}

# ---- Names ------------------------------------------------------------------
# What a person may type in a name dialog. The server cannot tell a typed
# "a/b" from a folder a, so separators are checked where a single name is
# sent (renames) and by the page's dialogs.
N256=$(printf 'n%.0s' $(seq 256))
NAMES=("../../../README" "../escape" ".." "." "a\\b" ".hidden" "$(printf 'tab\tname')" "$(printf 'line\nfeed')"
  "a*?:b" "$N256")
snapshot >"$T/before"
for n in "${NAMES[@]}" taken; do
  label="name $(printf '%q' "$n" | head -c 40)"
  want=400
  [ "$n" = taken ] && want=409
  api "$label doc" POST /api/doc "$(jq -nc --arg p "personal/post/Projects/$n.md" '{path: $p, content: "# x\n", base_revision: "none"}')" "${EN[@]}"
  refused "$label doc" $want
  [ "$n" = taken ] && want_json "$label doc" .code '"exists"'
  for k in whiteboard mindmap sheet; do
    api "$label $k" POST "/api/$k" "$(jq -nc --arg p "Plans/$n" '{name: $p, data: {}, base_revision: "none"}')" "${EN[@]}"
    refused "$label $k" $want
    [ "$n" = taken ] && want_json "$label $k" .code '"exists"'
    [ "$n" = taken ] && continue  # a folder may share an item's name
    api "$label $k dir" POST "/api/$k/dir" "$(jq -nc --arg p "Plans/$n" '{path: $p}')" "${EN[@]}"
    refused "$label $k dir" 400
  done
  [ "$n" = taken ] && continue
  api "$label dir" POST /api/dir "$(jq -nc --arg p "personal/post/Projects/$n" '{path: $p}')" "${EN[@]}"
  refused "$label dir" 400
done
# Renames take one name: a separator, the name of a sibling, or any of the
# above leaves everything where it was.
for n in "${NAMES[@]}" "a/b" "x/../../README" taken; do
  label="rename to $(printf '%q' "$n" | head -c 40)"
  api "$label doc" POST /api/rename "$(jq -nc --arg n "$n" '{src: "personal/post/Projects/taken.md", new_name: $n}')" "${EN[@]}"
  refused "$label doc" 400
  api "$label folder" POST /api/rename "$(jq -nc --arg n "$n" '{src: "personal/post/Projects", new_name: $n}')" "${EN[@]}"
  refused "$label folder" 400
  for k in whiteboard mindmap sheet; do
    api "$label $k" POST "/api/$k/rename" "$(jq -nc --arg n "$n" '{src: "Plans/taken", new_name: $n}')" "${EN[@]}"
    refused "$label $k" 400
    [ "$n" = taken ] && continue
    api "$label $k dir" POST "/api/$k/rename" "$(jq -nc --arg n "$n" '{src: "Plans/folder", new_name: $n, type: "dir"}')" "${EN[@]}"
    refused "$label $k dir" 400
  done
done
# The texts say why, in both languages.
api name-tab-en POST /api/doc "$(jq -nc '{path: "personal/post/a\tb.md", content: "", base_revision: "none"}')" "${EN[@]}"
want_json name-tab-en .error '"Could not save the document: Name cannot contain control characters"'
api name-long-zh POST /api/dir "$(jq -nc --arg p "personal/post/$N256" '{path: $p}')"
want_json name-long-zh .error '"创建目录失败: 名称过长（最多 255 字节）"'
# Without a revision a save still takes the cleaned path, as the tools and
# imports rely on; a name too long is the client's fault there too, told
# without the vault's folder.
api long-unchecked POST /api/doc "$(jq -nc --arg p "personal/post/$N256.md" '{path: $p, content: "x"}')" "${EN[@]}"
refused long-unchecked 400
want_json long-unchecked .error '"Could not save the document: Name is too long (at most 255 bytes)"'
api long-read GET "/api/doc?path=personal/post/$N256.md" "${EN[@]}"
refused long-read 404
# Good names are created, and each creation only once.
api new-doc POST /api/doc '{"path":"personal/post/Projects/Plan 2024.md","content":"# Plan\n","base_revision":"none"}'
want_status new-doc 200
want_json new-doc .revision "\"$(printf '# Plan\n' | sha256sum | cut -c1-64)\""
api new-wb POST /api/whiteboard '{"name":"Plans/New board","data":{"elements":[]},"base_revision":"none"}'
want_status new-wb 200
want_json new-wb .revision "\"$(sha256sum <"$V/personal/whiteboard/Plans/New board.excalidraw.json" | cut -c1-64)\""

# ---- Stale saves ------------------------------------------------------------
DOC=personal/post/Projects/two-tabs.md
api doc-first POST /api/doc "{\"path\":\"$DOC\",\"content\":\"first\"}"
api doc-read GET "/api/doc?path=$DOC"
R1=$(jq -r .revision "$T/b")
[ "$R1" = "$(printf first | sha256sum | cut -c1-64)" ] && ok || bad "doc-read: revision $R1"
api doc-tab1 POST /api/doc "{\"path\":\"$DOC\",\"content\":\"tab one\",\"base_revision\":\"$R1\"}"
want_status doc-tab1 200
R2=$(jq -r .revision "$T/b")
snapshot >"$T/before"
api doc-tab2 POST /api/doc "{\"path\":\"$DOC\",\"content\":\"tab two\",\"base_revision\":\"$R1\"}" "${EN[@]}"
refused doc-tab2 409
want_json doc-tab2 . "{\"error\":\"This item was changed elsewhere after it was opened; nothing was saved\",\"code\":\"revision_conflict\",\"revision\":\"$R2\"}"
api doc-tab2-zh POST /api/doc "{\"path\":\"$DOC\",\"content\":\"tab two\",\"base_revision\":\"$R1\"}"
want_json doc-tab2-zh .error '"此项在打开后已在别处被修改，未保存"'
# Changed outside while open: the page's copy is stale too.
printf 'synced in' >"$V/$DOC"
snapshot >"$T/before"
api doc-outside POST /api/doc "{\"path\":\"$DOC\",\"content\":\"tab one more\",\"base_revision\":\"$R2\"}"
refused doc-outside 409
want_json doc-outside .revision "\"$(printf 'synced in' | sha256sum | cut -c1-64)\""
# Without a revision the save replaces.
api doc-tool POST /api/doc "{\"path\":\"$DOC\",\"content\":\"from a tool\"}"
want_status doc-tool 200
[ "$(cat "$V/$DOC")" = "from a tool" ] && ok || bad "doc-tool: not replaced"

for k in whiteboard mindmap sheet; do
  api "$k-first" POST "/api/$k" '{"name":"Plans/shared","data":{"v":1}}'
  api "$k-read" GET "/api/$k?name=Plans/shared"
  A1=$(jq -r .revision "$T/b")
  api "$k-win1" POST "/api/$k" "{\"name\":\"Plans/shared\",\"data\":{\"v\":2},\"base_revision\":\"$A1\"}"
  want_status "$k-win1" 200
  A2=$(jq -r .revision "$T/b")
  snapshot >"$T/before"
  api "$k-win2" POST "/api/$k" "{\"name\":\"Plans/shared\",\"data\":{\"v\":3},\"base_revision\":\"$A1\"}"
  refused "$k-win2" 409
  want_json "$k-win2" '[.code, .revision]' "[\"revision_conflict\",\"$A2\"]"
  api "$k-tool" POST "/api/$k" '{"name":"Plans/shared","data":{"v":4}}'
  want_status "$k-tool" 200
  grep -q '"v": 4' "$V/personal/$k/Plans/shared."* && ok || bad "$k-tool: not replaced"
done

# ---- The sticky wall ----------------------------------------------------------
api wall-new POST /api/stickies '{"stickies":[{"id":"c1","text":"one","base_revision":"none"},{"id":"c2","text":"two","base_revision":"none"}]}'
want_status wall-new 200
want_json wall-new '.revisions | keys' '["c1","c2"]'
api wall-list GET /api/stickies
S1=$(jq -r '.stickies[] | select(.id == "c1") | .revision' "$T/b")
S2=$(jq -r '.stickies[] | select(.id == "c2") | .revision' "$T/b")
[ "$S1" = "$(sha256sum <"$V/personal/sticky/c1.md" | cut -c1-64)" ] && ok || bad "wall-list: revision of c1"
sed -i 's/^one$/edited elsewhere/' "$V/personal/sticky/c1.md"
snapshot >"$T/before"
api wall-stale POST /api/stickies "{\"stickies\":[{\"id\":\"c1\",\"text\":\"mine\",\"base_revision\":\"$S1\"},{\"id\":\"c2\",\"text\":\"mine too\",\"base_revision\":\"$S2\"}]}"
refused wall-stale 409
want_json wall-stale '[.code, [.conflicts[].id]]' '["revision_conflict",["c1"]]'
want_json wall-stale '.conflicts[0].revision' "\"$(sha256sum <"$V/personal/sticky/c1.md" | cut -c1-64)\""

# ---- One request for every open item -----------------------------------------
api revs POST /api/revisions "{\"items\":[{\"kind\":\"doc\",\"path\":\"$DOC\"},{\"kind\":\"doc\",\"path\":\"personal/post/gone.md\"},{\"kind\":\"doc\",\"path\":\"../x.md\"},{\"kind\":\"whiteboard\",\"path\":\"Plans/shared\"},{\"kind\":\"mindmap\",\"path\":\"Plans/nope\"},{\"kind\":\"sheet\",\"path\":\"Plans/shared\"},{\"kind\":\"sticky\",\"path\":\"c1\"},{\"kind\":\"sticky\",\"path\":\"../c1\"},{\"kind\":\"other\",\"path\":\"x\"}]}"
want_status revs 200
sum() { sha256sum <"$1" | cut -c1-64; }
want_json revs .revisions "[\"$(sum "$V/$DOC")\",\"none\",\"\",\"$(sum "$V/personal/whiteboard/Plans/shared.excalidraw.json")\",\"none\",\"$(sum "$V/personal/sheet/Plans/shared.sheet.json")\",\"$(sum "$V/personal/sticky/c1.md")\",\"\",\"\"]"
# A file changed since is told at once.
printf 'changed again' >"$V/$DOC"
api revs-changed POST /api/revisions "{\"items\":[{\"kind\":\"doc\",\"path\":\"$DOC\"}]}"
want_json revs-changed .revisions "[\"$(printf 'changed again' | sha256sum | cut -c1-64)\"]"
for body in '' '[]' '{}' '{"items":{}}' '{"items":[1]}' '{"items":[{"kind":5}]}'; do
  api "revs-bad $body" POST /api/revisions "$body"
  want_status "revs-bad $body" 400
done
# A file that cannot be read is an error, not "no revision" and not "".
truncate -s 300M "$V/personal/post/huge.md"
api revs-unreadable POST /api/revisions '{"items":[{"kind":"doc","path":"personal/post/huge.md"}]}' -H 'Accept-Language: en-US'
[ "$STATUS" -ge 400 ] && ok || bad "revs-unreadable: status $STATUS"
want_json revs-unreadable '.revisions' 'null'
want_json revs-unreadable '.error | length > 0' true
rm -f "$V/personal/post/huge.md"
many=$(jq -nc '{items: [range(201) | {kind: "doc", path: "personal/post/a.md"}]}')
api revs-many POST /api/revisions "$many"
want_status revs-many 400

finish
