#!/usr/bin/env bash
# The document, folder and favourite routes against the real executable:
# presence checks and their messages, statuses by route, limits, echoed
# paths, and a server killed in the middle of a stream of saves.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

# The tree: a deleted document area comes back empty.
rm -rf "$V/personal/post"
api tree-empty GET /api/dir
want_status tree-empty 200
want_json tree-empty . '{"tree":[]}'
[ -d "$V/personal/post" ] && ok || bad "tree: personal/post not created"

# Saving: presence of path and content; an empty text is a text.
for body in '' 'nope' '{}' '{"path":""}' '{"path":5,"content":"x"}'; do
  api "save-bind $body" POST /api/doc "$body"
  want_status "save-bind $body" 400
  want_json "save-bind $body" .error '"请提供文档路径"'
done
printf 'keep me' >"$V/personal/post/keep.md"
api save-nocontent POST /api/doc '{"path":"personal/post/keep.md"}' "${EN[@]}"
want_status save-nocontent 400
want_json save-nocontent .error '"Please provide the document path"'
[ "$(cat "$V/personal/post/keep.md")" = "keep me" ] && ok || bad "save without content changed the file"
api save-empty POST /api/doc '{"path":"personal/post/empty.md","content":""}'
want_status save-empty 200
[ -f "$V/personal/post/empty.md" ] && [ ! -s "$V/personal/post/empty.md" ] && ok || bad "empty content not saved"
api save POST /api/doc '{"path":"personal\\post\\a\\Plan.md","content":"# Plan\nsee [[Other]]"}'
want_status save 200
want_json save '[.message, .path, .revision]' '["文档保存成功","personal\\post\\a\\Plan.md","'"$(printf '# Plan\nsee [[Other]]' | sha256sum | cut -c1-64)"'"]'
api save-other POST /api/doc '{"path":"personal/post/Other.md","content":"other"}'
api save-hidden POST /api/doc '{"path":".qel/x.md","content":"x"}'
want_status save-hidden 400

# Reading.
api get-none GET /api/doc
want_status get-none 400
api get-bad GET '/api/doc?path=../x' "${EN[@]}"
want_status get-bad 404
want_json get-bad .error '"Document does not exist: Illegal path: ../x"'
api get GET '/api/doc?path=personal%5Cpost%5Ca%5CPlan.md'
want_status get 200
want_json get '[.path, .title, .content, .manual_tags, (.id > 0)]' '["personal\\post\\a\\Plan.md","Plan","# Plan\nsee [[Other]]","",true]'
api get-unindexed GET '/api/doc?path=personal/post/keep.md'
want_json get-unindexed 'keys_unsorted' '["path","content","revision"]'

# Tags.
api tags-none POST /api/doc/tags '{"tags":["a"]}'
want_status tags-none 400
api tags POST /api/doc/tags '{"path":"personal/post/a/Plan.md","tags":[" AI ","ai","","Work"]}'
want_status tags 200
want_json tags .message '"标签保存成功"'
want_file tags-sidecar "$V/personal/post/a/.Plan.md.tags.json" '"Work"'
# A body without its list names no tags: refused, the sidecar kept.
cp "$V/personal/post/a/.Plan.md.tags.json" "$T/sidecar"
for body in '{"path":"personal/post/a/Plan.md"}' '{"path":"personal/post/a/Plan.md","tags":null}' '{"path":"personal/post/a/Plan.md","tags":{}}'; do
  api "tags-no-list $body" POST /api/doc/tags "$body"
  want_status "tags-no-list $body" 400
done
cmp -s "$T/sidecar" "$V/personal/post/a/.Plan.md.tags.json" && ok || bad "tags-no-list: sidecar changed"
api tags-unindexed POST /api/doc/tags '{"path":"personal/post/keep.md","tags":["a"]}' "${EN[@]}"
want_status tags-unindexed 404
want_body tags-unindexed 'Could not save the tags: '

# Backlinks and recent, with their limits.
api back-none GET /api/doc/backlinks
want_status back-none 400
api back GET '/api/doc/backlinks?path=personal/post/Other.md&limit=101'
want_json back '[.docs[].rel_path]' '["personal/post/a/Plan.md"]'
api back-unindexed GET '/api/doc/backlinks?path=personal/post/keep.md'
want_json back-unindexed . '{"docs":null}'
for i in $(seq 1 12); do api "save n$i" POST /api/doc "{\"path\":\"personal/post/n$i.md\",\"content\":\"n$i\"}"; done
for limit in 0 51 -3 abc ''; do
  api "recent $limit" GET "/api/doc/recent?limit=$limit"
  want_json "recent $limit" '.docs | length' 8
done
api recent-50 GET '/api/doc/recent?limit=50'
# The fifteen saved documents; keep.md, written beside the server, is there
# too once a walk of the folder has found it (at the open, or when the list
# is a minute old: either may come first on a busy machine).
want_json recent-50 '[.docs[].rel_path] - ["personal/post/keep.md"] | length' 15
want_json recent-50 '.docs[0] | keys_unsorted' '["title","rel_path","modified_at"]'
api recent-plus GET '/api/doc/recent?limit=%2B3'
want_json recent-plus '.docs | length' 3

# Related documents (no embeddings configured: by shared tags).
api tags-other POST /api/doc/tags '{"path":"personal/post/Other.md","tags":["work","x"]}'
api tags-n1 POST /api/doc/tags '{"path":"personal/post/n1.md","tags":["ai","WORK"]}'
api related-none GET /api/doc/related "${EN[@]}"
want_status related-none 400
want_json related-none .error '"Please provide the document path"'
api related GET '/api/doc/related?path=personal/post/a/Plan.md&limit=21'
want_status related 200
want_json related '[.docs[] | [.rel_path, .shared_tags]]' '[["personal/post/n1.md",["AI","Work"]],["personal/post/Other.md",["Work"]]]'
want_json related '.docs[0] | keys_unsorted' '["title","rel_path","shared_tags"]'
api related-1 GET '/api/doc/related?path=personal/post/a/Plan.md&limit=1'
want_json related-1 '.docs | length' 1
api related-unindexed GET '/api/doc/related?path=personal/post/keep.md'
want_json related-unindexed . '{"docs":null}'
api related-bad GET '/api/doc/related?path=../x' "${EN[@]}"
want_status related-bad 400
want_json related-bad .error '"Failed to get related documents: Illegal path: ../x"'

# Folders.
api mkdir-none POST /api/dir '{}'
want_status mkdir-none 400
want_json mkdir-none .error '"请提供目录路径"'
# A folder is made exactly where it is named: a path that a cleaning would
# change (backslashes, "..", doubled "/") is refused.
api mkdir-unclean POST /api/dir '{"path":"personal\\post\\b"}'
want_status mkdir-unclean 400
[ ! -e "$V/personal/post/b" ] && ok || bad "mkdir: an unclean path made a folder"
api mkdir POST /api/dir '{"path":"personal/post/b"}'
want_status mkdir 200
want_json mkdir . '{"message":"目录创建成功","path":"personal/post/b"}'
api mkdir-out POST /api/dir '{"path":".qel/x"}'
want_status mkdir-out 400
api rmdir-none DELETE /api/dir
want_status rmdir-none 400
api rmdir-root DELETE '/api/dir?path=personal' "${EN[@]}"
want_status rmdir-root 400
want_json rmdir-root .error '"Failed to delete directory: Cannot delete the root directory"'

# Order, move, rename.
api order-none POST /api/order '{"names":["a"]}'
want_status order-none 400
api order-bad POST /api/order '{"parent":"personal","names":["a"]}'
want_status order-bad 400
want_json order-bad .error '"保存排序失败: 仅支持排序 personal/post 下的内容"'
api order POST /api/order '{"parent":"personal/post","names":["n2.md","b"]}'
want_json order . '{"message":"排序已保存"}'
cp "$V/personal/post/.qelorder.json" "$T/order"
for body in '{"parent":"personal/post"}' '{"parent":"personal/post","names":null}' '{"parent":"personal/post","names":"b"}'; do
  api "order-no-list $body" POST /api/order "$body"
  want_status "order-no-list $body" 400
done
cmp -s "$T/order" "$V/personal/post/.qelorder.json" && ok || bad "order-no-list: order file changed"
api tree GET /api/dir
want_json tree '[.tree[].name][0:4]' '["b","a","n2.md","Other.md"]'
want_json tree '.tree[1].children[0]' '{"name":"Plan.md","path":"personal/post/a/Plan.md","type":"file"}'
api move-none POST /api/move '{"src":"personal/post/a"}'
want_status move-none 400
api move-there POST /api/move '{"src":"personal/post/Other.md","dst_dir":"personal/post"}' "${EN[@]}"
want_status move-there 400
want_json move-there .error '"Moving failed: Already in the target directory; nothing to move"'
api fav POST /api/favorite '{"path":"personal\\post\\a\\Plan.md"}'
want_json fav . '{"message":"收藏成功","path":"personal\\post\\a\\Plan.md"}'
api move POST /api/move '{"src":"personal/post/a","dst_dir":"personal/post/b"}'
want_status move 200
want_json move . '{"message":"移动成功","path":"personal/post/b/a","links_rewritten":0,"links_rewritten_paths":[],"links_skipped":[]}'
[ -f "$V/personal/post/b/a/.Plan.md.tags.json" ] && ok || bad "move: sidecar left behind"
api favs GET /api/favorites
want_json favs '[.docs[].rel_path, .docs[].title]' '["personal/post/b/a/Plan.md","Plan"]'
api rename-none POST /api/rename '{"src":"personal/post/b/a/Plan.md","new_name":""}'
want_status rename-none 400
api rename POST /api/rename '{"src":"personal/post/b/a/Plan.md","new_name":"Goal"}'
want_json rename . '{"message":"重命名成功","path":"personal/post/b/a/Goal.md","links_rewritten":0,"links_rewritten_paths":[],"links_skipped":[]}'

# New names: another case of a name the folder holds is refused in the
# request's language, naming that entry (synced to a system that ignores
# case, one would replace the other), and so is a name Windows cannot
# hold. Nothing is made or moved; another case of an entry's own name is
# a rename of the entry.
TWIN_EN='This folder already holds “n2.md”: names may not differ only in letter case'
TWIN_ZH='此文件夹中已有“n2.md”，名称不能仅大小写不同'
api rename-twin POST /api/rename '{"src":"personal/post/n1.md","new_name":"N2"}' "${EN[@]}"
want_status rename-twin 400
want_json rename-twin .error "\"Could not rename: $TWIN_EN\""
api rename-twin-zh POST /api/rename '{"src":"personal/post/n1.md","new_name":"N2"}'
want_status rename-twin-zh 400
want_json rename-twin-zh .error "\"重命名失败: $TWIN_ZH\""
api new-twin POST /api/doc '{"path":"personal/post/N2.md","content":"x","base_revision":"none"}' "${EN[@]}"
want_status new-twin 409
want_json new-twin .error "\"Could not save the document: $TWIN_EN\""
api new-twin-zh POST /api/doc '{"path":"personal/post/N2.md","content":"x","base_revision":"none"}'
want_status new-twin-zh 409
want_json new-twin-zh .error "\"保存文档失败: $TWIN_ZH\""
api new-twin-dir POST /api/doc '{"path":"personal/post/B/x.md","content":"x","base_revision":"none"}' "${EN[@]}"
want_status new-twin-dir 409
want_json new-twin-dir .error '"Could not save the document: This folder already holds “b”: names may not differ only in letter case"'
api mkdir-twin POST /api/dir '{"path":"personal/post/B"}' "${EN[@]}"
want_status mkdir-twin 409
want_json mkdir-twin .error '"Failed to create directory: This folder already holds “b”: names may not differ only in letter case"'
api mkdir-twin-zh POST /api/dir '{"path":"personal/post/B"}'
want_json mkdir-twin-zh .error '"创建目录失败: 此文件夹中已有“b”，名称不能仅大小写不同"'
mkdir -p "$V/personal/post/elsewhere"
printf 'moved in' >"$V/personal/post/elsewhere/N2.md"
api move-twin POST /api/move '{"src":"personal/post/elsewhere/N2.md","dst_dir":"personal/post"}' "${EN[@]}"
want_status move-twin 400
want_json move-twin .error "\"Moving failed: $TWIN_EN\""
api move-twin-zh POST /api/move '{"src":"personal/post/elsewhere/N2.md","dst_dir":"personal/post"}'
want_json move-twin-zh .error "\"移动失败: $TWIN_ZH\""
[ -f "$V/personal/post/n1.md" ] && [ -f "$V/personal/post/elsewhere/N2.md" ] && ok || bad "twin: an entry moved"
for made in N2.md B; do [ ! -e "$V/personal/post/$made" ] && ok || bad "twin: $made made"; done
# Names Windows cannot hold; the character refusal has English now and
# keeps its Chinese.
api new-device POST /api/doc '{"path":"personal/post/nul.md","content":"x","base_revision":"none"}' "${EN[@]}"
want_status new-device 400
want_json new-device .error '"Could not save the document: “nul” is a device name Windows reserves (CON, PRN, AUX, NUL, COM1–9, LPT1–9), also with an extension"'
api mkdir-trail POST /api/dir '{"path":"personal/post/trail."}' "${EN[@]}"
want_status mkdir-trail 400
want_json mkdir-trail .error '"Failed to create directory: A name cannot end with a dot or a space"'
api rename-device POST /api/rename '{"src":"personal/post/n1.md","new_name":"CON"}'
want_status rename-device 400
want_json rename-device .error '"重命名失败: “CON”是 Windows 保留的设备名（CON、PRN、AUX、NUL、COM1–9、LPT1–9），加扩展名也不行"'
api rename-chars POST /api/rename '{"src":"personal/post/n1.md","new_name":"a?b"}' "${EN[@]}"
want_json rename-chars .error '"Could not rename: A name cannot contain < > : \" | ? *"'
api rename-chars-zh POST /api/rename '{"src":"personal/post/n1.md","new_name":"a?b"}'
want_json rename-chars-zh .error '"重命名失败: 名称不能包含 < > : \" | ? * 字符"'
for name in "con tent" COM10 a.b 周报; do
  api "new-fine $name" POST /api/doc "{\"path\":\"personal/post/ok/$name.md\",\"content\":\"x\",\"base_revision\":\"none\"}"
  want_status "new-fine $name" 200
done
# A pair made elsewhere stays as it is: each read, neither replaced.
printf 'N2' >"$V/personal/post/N2.md"
api read-pair GET '/api/doc?path=personal/post/N2.md'
want_status read-pair 200
want_json read-pair .content '"N2"'
api rename-taken2 POST /api/rename '{"src":"personal/post/N2.md","new_name":"n2.md"}'
want_status rename-taken2 400
want_json rename-taken2 .error '"重命名失败: 目标位置已存在同名项: personal/post/n2.md"'
[ "$(cat "$V/personal/post/n2.md")" = "n2" ] && ok || bad "case rename overwrote another file"
rm "$V/personal/post/N2.md"
api rename-own-case POST /api/rename '{"src":"personal/post/n1.md","new_name":"N1"}'
want_status rename-own-case 200
want_json rename-own-case .path '"personal/post/N1.md"'

# Favourites.
api fav-get GET '/api/favorite?path=personal/post/b/a/Goal.md'
want_json fav-get . '{"path":"personal/post/b/a/Goal.md","favorited":true}'
api fav-get-none GET /api/favorite
want_status fav-get-none 400
api fav-get-bad GET '/api/favorite?path=../x'
want_status fav-get-bad 400
api fav-add-none POST /api/favorite '{"path":""}'
want_status fav-add-none 400
want_json fav-add-none .error '"请提供文档路径"'
api fav-add-missing POST /api/favorite '{"path":"personal/post/x.md"}' "${EN[@]}"
want_status fav-add-missing 404
want_json fav-add-missing .error '"Could not add to favourites: Document does not exist: personal/post/x.md"'
api fav-add-missing-zh POST /api/favorite '{"path":"personal/post/x.md"}'
want_json fav-add-missing-zh .error '"收藏失败: 文档不存在: personal/post/x.md"'
for limit in 500 -3 abc; do
  api "favs $limit" GET "/api/favorites?limit=$limit"
  want_json "favs $limit" '.docs | length' 1
done
before=$(cat "$V/system/.state/favorites.json")
api fav-del-none DELETE '/api/favorite?path=personal/post/n3.md'
want_json fav-del-none . '{"message":"已取消收藏","path":"personal/post/n3.md"}'
[ "$(cat "$V/system/.state/favorites.json")" = "$before" ] && ok || bad "removing a non-favourite wrote the file"

# Deleting: the file and its row go to the trash, the favourite goes.
api del-none DELETE /api/doc
want_status del-none 400
api del DELETE '/api/doc?path=personal%5Cpost%5Cb%5Ca%5CGoal.md'
want_json del . '{"message":"文档删除成功","path":"personal\\post\\b\\a\\Goal.md"}'
[ ! -e "$V/personal/post/b/a/Goal.md" ] && ls "$V/.trash" | grep -q '_Goal.md$' && ok || bad "delete: file not in the trash"
api trash GET /api/trash
want_json trash '[.docs[].rel_path]' '["personal/post/b/a/Goal.md"]'
api favs-after GET /api/favorites
want_json favs-after '.docs' '[]'
api rmdir DELETE '/api/dir?path=personal/post/b/a'
want_status rmdir 200

# A server killed with SIGKILL in the middle of a stream of saves leaves
# every document with its old or its new text, never a mix or nothing.
old=$(head -c 20000 /dev/zero | tr '\0' 'o')
new=$(head -c 20000 /dev/zero | tr '\0' 'n')
for i in $(seq 1 20); do printf '%s' "$old" >"$V/personal/post/k$i.md"; done
for i in $(seq 1 20); do
  printf '{"path":"personal/post/k%d.md","content":"%s"}' "$i" "$new" >"$T/save$i.json"
done
(
  for i in $(seq 1 20); do
    curl -s -o /dev/null -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
      --data-binary "@$T/save$i.json" "$BASE/api/doc" &
  done
  wait
) &
SAVES=$!
# The kill lands while the saves are under way: after the first has reached
# its file.
some_saved() { grep -qlxF -- "$new" "$V"/personal/post/k*.md; }
wait_for 30 some_saved
kill -9 "$PID"
wait "$SAVES" 2>/dev/null
mixed=0
for i in $(seq 1 20); do
  got=$(cat "$V/personal/post/k$i.md")
  [ "$got" = "$old" ] || [ "$got" = "$new" ] || mixed=$((mixed + 1))
done
[ "$mixed" -eq 0 ] && ok || bad "SIGKILL during saves left $mixed documents mixed or empty"

finish
