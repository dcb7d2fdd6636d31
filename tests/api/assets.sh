#!/usr/bin/env bash
# The whiteboard, mind-map and sheet library routes, the shape library and
# the asset favourites against the real executable.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')
WB="$V/personal/whiteboard"

for kind in whiteboard mindmap sheet; do
  api "list-empty-$kind" GET "/api/${kind}s"
  want_status "list-empty-$kind" 200
  want_json "list-empty-$kind" . '{"tree":[]}'
done

# Save keeps numbers and duplicate members, echoes the name as sent.
api save POST /api/whiteboard '{"name":" Plans//./GTD ","data":{"n":1.50,"e":1e2,"n":[ ],"t":"<&>"}}'
want_status save 200
printf '{\n  "n": 1.50,\n  "e": 1e2,\n  "n": [],\n  "t": "<&>"\n}\n' >"$T/want"
cmp -s "$T/want" "$WB/Plans/GTD.excalidraw.json" && ok || bad "save: file differs"
# The revision is of the bytes written, and a read tells the same one.
REV=$(sha256sum <"$WB/Plans/GTD.excalidraw.json" | cut -c1-64)
want_json save . '{"message":"保存成功","name":" Plans//./GTD ","revision":"'"$REV"'"}'
api read GET '/api/whiteboard?name=Plans/GTD'
want_status read 200
want_body read '{"data":{"n":1.50,"e":1e2,"n":[],"t":"<&>"},"name":"Plans/GTD","revision":"'"$REV"'"}'

api read-missing-name GET '/api/whiteboard?name=' "${EN[@]}"
want_status read-missing-name 400
want_json read-missing-name . '{"error":"Please provide the name of the whiteboard."}'
api read-missing GET '/api/mindmap?name=nope' "${EN[@]}"
want_status read-missing 400
want_json read-missing . '{"error":"Could not read the mind map: Mind map does not exist"}'
api read-missing-zh GET '/api/sheet?name=nope'
want_json read-missing-zh . '{"error":"读取电子表格失败: 电子表格不存在"}'

api save-no-data POST /api/whiteboard '{"name":"x"}' "${EN[@]}"
want_status save-no-data 400
want_json save-no-data . '{"error":"Please provide the whiteboard'"'"'s name and data."}'
api save-bad-name POST /api/sheet '{"name":5,"data":{}}'
want_status save-bad-name 400
api save-array POST /api/mindmap '{"name":"x","data":[1]}' "${EN[@]}"
want_status save-array 400
want_json save-array . '{"error":"Could not save the mind map: Mind map data must be a JSON object"}'
api save-dot POST /api/whiteboard '{"name":"a/.b","data":{}}'
want_status save-dot 400
# The page sends data last; other orders and members after it are read as
# a decoder reads them.
api save-data-first POST /api/whiteboard '{"data":{"k":1e2},"name":"order/first"}'
want_json save-data-first '[.message, .name]' '["保存成功","order/first"]'
printf '{\n  "k": 1e2\n}\n' | cmp -s - "$WB/order/first.excalidraw.json" && ok || bad "save-data-first: file differs"
api save-name-twice POST /api/whiteboard '{"name":"order/a","data":[1],"data":{"k":[]},"name":"order/b"}'
want_json save-name-twice '[.message, .name]' '["保存成功","order/b"]'
[ -f "$WB/order/b.excalidraw.json" ] && [ ! -e "$WB/order/a.excalidraw.json" ] && ok || bad "save-name-twice: wrong file"
api save-bad-tail POST /api/whiteboard '{"name":"order/c","data":{"k":1},"x":[}' "${EN[@]}"
want_status save-bad-tail 400
[ ! -e "$WB/order/c.excalidraw.json" ] && ok || bad "save-bad-tail: file written"
rm -r "$WB/order"

# The size limit is on the document as received.
python3 -c 'import sys; n=20971520; d="{\"a\":\""+"x"*(n-8)+"\"}"; assert len(d)==n; sys.stdout.write("{\"name\":\"big\",\"data\":"+d+"}")' >"$T/big"
api save-20m POST /api/sheet -H 'Content-Type: application/json' --data-binary @"$T/big"
want_status save-20m 200
# The limit is the data's own, not the rest of the body after it.
python3 -c 'import sys; n=20971520; d="{\"a\":\""+"x"*(n-8)+"\"}"; sys.stdout.write("{\"name\":\"big\",\"data\":"+d+",\"z\":1}")' >"$T/big"
api save-20m-tail POST /api/sheet -H 'Content-Type: application/json' --data-binary @"$T/big"
want_status save-20m-tail 200
python3 -c 'import sys; n=20971521; d="{\"a\":\""+"x"*(n-8)+"\"}"; sys.stdout.write("{\"name\":\"big2\",\"data\":"+d+"}")' >"$T/big"
api save-20m1 POST /api/sheet -H 'Content-Type: application/json' --data-binary @"$T/big" "${EN[@]}"
want_status save-20m1 413
want_json save-20m1 . '{"error":"Could not save the spreadsheet: Spreadsheet data too large (over the 20MB limit)"}'
rm -f "$T/big"

# Data from outside must be UTF-8 and nest within bounds; a refusal writes
# nothing (the stored item keeps its bytes, no folder is made).
api keep POST /api/whiteboard '{"name":"bounded/keep","data":{"v":1}}'
cp "$WB/bounded/keep.excalidraw.json" "$T/keep"
python3 -c 'import sys; sys.stdout.buffer.write(b"{\"name\":\"bounded/keep\",\"data\":{\"t\":\"\xff\xfe\"}}")' >"$T/bad-utf8"
python3 -c 'import sys; n=9000; sys.stdout.write("{\"name\":\"bounded/keep\",\"data\":{\"a\":"+"["*n+"]"*n+"}}")' >"$T/deep"
python3 -c 'import sys; n=999; sys.stdout.write("{\"name\":\"bounded/deep-ok\",\"data\":{\"a\":"+"["*n+"]"*n+"}}")' >"$T/deep-ok"
while read -r name file status error; do
  api "$name" POST /api/whiteboard -H 'Content-Type: application/json' --data-binary @"$T/$file" "${EN[@]}"
  want_status "$name" "$status"
  [ "$error" = - ] || want_json "$name" .error "\"Could not save the whiteboard: $error\""
done <<'CASES'
bad-utf8 bad-utf8 400 The data is not valid UTF-8 text
too-deep deep 400 The data nests too deeply (over 1000 levels)
deep-ok deep-ok 200 -
CASES
cmp -s "$T/keep" "$WB/bounded/keep.excalidraw.json" && ok || bad "refused data changed the stored item"
api too-deep-zh POST /api/mindmap -H 'Content-Type: application/json' --data-binary @"$T/deep"
want_json too-deep-zh .error '"保存导图失败: 数据嵌套过深（超过 1000 层）"'
[ ! -e "$V/personal/mindmap/bounded" ] && ok || bad "too-deep: folder made"
# A JSON route's body past its limit: 413, and it is never parsed.
head -c $((2 << 20)) /dev/zero | tr '\0' 'x' | sed 's/^/{"path":"/; s/$/"}/' >"$T/long"
api dir-oversize POST /api/whiteboard/dir -H 'Content-Type: application/json' --data-binary @"$T/long" "${EN[@]}"
want_status dir-oversize 413
want_json dir-oversize . '{"error":"The request body is too large"}'
rm -rf "$WB/bounded" "$T/deep" "$T/deep-ok" "$T/long"

# Listing: folders first, then byte order; hidden entries and other files left out.
for n in b B a z/inner; do api "save-$n" POST /api/whiteboard "{\"name\":\"$n\",\"data\":{}}"; done
echo '{}' >"$WB/.hidden.excalidraw.json"
echo '{}' >"$WB/note.json"
api list GET /api/whiteboards
want_json list '[.tree[] | .path]' '["Plans","z","B","a","b"]'
want_json list '.tree[0] | keys_unsorted' '["name","path","type","children"]'
want_json list '.tree[2] | [.name, .type, (.updated_at | test("^[0-9-]+T[0-9:.]+(Z|[+-][0-9:]+)$"))]' '["B","file",true]'

# Favourites.
api fav-add POST /api/asset/favorite '{"kind":"whiteboard","path":" Plans/GTD "}'
want_status fav-add 200
want_json fav-add . '{"message":"收藏成功","path":" Plans/GTD "}'
api fav-get GET '/api/asset/favorite?kind=whiteboard&path=Plans/GTD'
want_json fav-get . '{"path":"Plans/GTD","favorited":true}'
api fav-list GET '/api/asset/favorites?kind=whiteboard&limit=abc'
want_json fav-list '[.items[] | [.name, .path]]' '[["GTD","Plans/GTD"]]'
api fav-doc GET '/api/asset/favorites?kind=doc' "${EN[@]}"
want_status fav-doc 400
want_json fav-doc . '{"error":"Unknown type"}'
api fav-none POST /api/asset/favorite '{"kind":"mindmap","path":"none"}' "${EN[@]}"
want_status fav-none 404
want_json fav-none . '{"error":"Could not add to favourites: File does not exist"}'
api fav-bind POST /api/asset/favorite '{"kind":"sheet"}'
want_status fav-bind 400
want_json fav-bind . '{"error":"请提供类型与路径"}'
api fav-get-nopath GET '/api/asset/favorite?kind=sheet'
want_json fav-get-nopath . '{"error":"请提供路径"}'

# A folder rename carries the favourite; a case-only rename onto a sibling is refused.
api rename-dir POST /api/whiteboard/rename '{"src":"Plans","new_name":" Work ","type":"dir"}'
want_status rename-dir 200
want_json rename-dir . '{"message":"重命名成功","name":" Work "}'
api fav-moved GET '/api/asset/favorite?kind=whiteboard&path=Work/GTD'
want_json fav-moved .favorited 'true'
api rename-case POST /api/whiteboard/rename '{"src":"b","new_name":"B","type":"map"}' "${EN[@]}"
want_status rename-case 400
want_json rename-case . '{"error":"Could not rename: A 白板 with this name already exists"}'
api rename-bind POST /api/whiteboard/rename '{"src":"b"}'
want_json rename-bind . '{"error":"请提供原名称与新名称"}'

# Move, folders.
api move POST /api/whiteboard/move '{"src":"a","dst_dir":"z"}'
want_status move 200
want_json move . '{"message":"移动成功"}'
[ -f "$WB/z/a.excalidraw.json" ] && ok || bad "move: file not moved"
api move-root POST /api/whiteboard/move '{"src":"z/a"}'
want_status move-root 200

# New names: another case of a name the library folder holds is refused in
# the request's language, naming that entry, and so is a name Windows
# cannot hold; nothing is made or moved. Another case of an item's own
# name is a rename of the item.
TWIN_EN='This folder already holds “a”: names may not differ only in letter case'
TWIN_ZH='此文件夹中已有“a”，名称不能仅大小写不同'
api new-twin POST /api/whiteboard '{"name":"A","base_revision":"none","data":{}}' "${EN[@]}"
want_status new-twin 409
want_json new-twin . "{\"error\":\"Could not save the whiteboard: $TWIN_EN\"}"
api new-twin-zh POST /api/whiteboard '{"name":"A","base_revision":"none","data":{}}'
want_status new-twin-zh 409
want_json new-twin-zh . "{\"error\":\"保存白板失败: $TWIN_ZH\"}"
api dir-twin POST /api/whiteboard/dir '{"path":"Z"}' "${EN[@]}"
want_status dir-twin 400
want_json dir-twin . '{"error":"Could not create folder: This folder already holds “z”: names may not differ only in letter case"}'
api dir-twin-zh POST /api/whiteboard/dir '{"path":"Z/deeper"}'
want_json dir-twin-zh . '{"error":"新建文件夹失败: 此文件夹中已有“z”，名称不能仅大小写不同"}'
api save-c POST /api/whiteboard '{"name":"c","data":{}}'
api rename-twin POST /api/whiteboard/rename '{"src":"c","new_name":"A","type":"map"}' "${EN[@]}"
want_status rename-twin 400
want_json rename-twin . "{\"error\":\"Could not rename: $TWIN_EN\"}"
api rename-twin-zh POST /api/whiteboard/rename '{"src":"c","new_name":"A","type":"map"}'
want_json rename-twin-zh . "{\"error\":\"重命名失败: $TWIN_ZH\"}"
api save-qa POST /api/whiteboard '{"name":"q/A","data":{}}'
api move-twin POST /api/whiteboard/move '{"src":"q/A","dst_dir":""}' "${EN[@]}"
want_status move-twin 400
want_json move-twin . "{\"error\":\"Moving failed: $TWIN_EN\"}"
api move-twin-zh POST /api/whiteboard/move '{"src":"q/A","dst_dir":""}'
want_json move-twin-zh . "{\"error\":\"移动失败: $TWIN_ZH\"}"
[ -f "$WB/c.excalidraw.json" ] && [ -f "$WB/q/A.excalidraw.json" ] && [ ! -e "$WB/A.excalidraw.json" ] && [ ! -e "$WB/Z" ] \
  && ok || bad "twin: an entry made or moved"
api new-device POST /api/whiteboard '{"name":"con","base_revision":"none","data":{}}' "${EN[@]}"
want_status new-device 400
want_json new-device . '{"error":"Could not save the whiteboard: “con” is a device name Windows reserves (CON, PRN, AUX, NUL, COM1–9, LPT1–9), also with an extension"}'
api dir-trail POST /api/whiteboard/dir '{"path":"trail."}'
want_status dir-trail 400
want_json dir-trail . '{"error":"新建文件夹失败: 名称不能以点或空格结尾"}'
api rename-chars POST /api/whiteboard/rename '{"src":"c","new_name":"a|b"}' "${EN[@]}"
want_json rename-chars . '{"error":"Could not rename: A name cannot contain < > : \" | ? *"}'
for name in "con tent" COM10 a.b 周报; do
  api "new-fine $name" POST /api/whiteboard "{\"name\":\"fine/$name\",\"base_revision\":\"none\",\"data\":{}}"
  want_status "new-fine $name" 200
done
api rename-own-case POST /api/whiteboard/rename '{"src":"a","new_name":"A","type":"map"}'
want_status rename-own-case 200
[ -f "$WB/A.excalidraw.json" ] && [ ! -e "$WB/a.excalidraw.json" ] && ok || bad "rename-own-case: not renamed"
rm -r "$WB/fine" "$WB/q" "$WB/c.excalidraw.json"
api move-self POST /api/whiteboard/move '{"src":"z","dst_dir":"z","type":"dir"}' "${EN[@]}"
want_status move-self 400
want_json move-self . '{"error":"Moving failed: Cannot move a folder into itself"}'
api dir-root POST /api/whiteboard/dir '{"path":"/"}' "${EN[@]}"
want_status dir-root 400
want_json dir-root . '{"error":"Could not create folder: Please provide a folder name"}'
api dir POST /api/mindmap/dir '{"path":"x/y"}'
want_json dir . '{"message":"创建成功","path":"x/y"}'
api dir-del-full DELETE '/api/mindmap/dir?path=x'
want_status dir-del-full 400
want_json dir-del-full . '{"error":"删除文件夹失败: 文件夹非空，请先移出或删除其中的内容"}'
api dir-del DELETE '/api/mindmap/dir?path=x/y'
want_json dir-del . '{"message":"已删除","path":"x/y"}'

# Delete into the trash, with its row, and without its favourite.
api delete DELETE '/api/whiteboard?name=Work/GTD'
want_status delete 200
want_json delete . '{"message":"已删除","name":"Work/GTD"}'
ls "$V/.trash" | grep -q '^[0-9]*_GTD.excalidraw.json$' && ok || bad "delete: no trash file"
api trash GET /api/trash
want_json trash '.whiteboards[0] | [.title, .rel_path]' '["Work/GTD","personal/whiteboard/Work/GTD.excalidraw.json"]'
api fav-after GET '/api/asset/favorite?kind=whiteboard&path=Work/GTD'
want_json fav-after .favorited 'false'
api delete-missing DELETE '/api/whiteboard?name=Work/GTD' "${EN[@]}"
want_status delete-missing 404
want_json delete-missing . '{"error":"Failed to delete whiteboard: The whiteboard does not exist."}'

# The shape library.
api lib-none GET /api/whiteboard/library
want_status lib-none 200
[ "$(cat "$T/b")" = "null" ] && ok || bad "lib-none: body $(cat "$T/b")"
api lib-save POST /api/whiteboard/library '{ "type":"excalidrawlib", "libraryItems": [ ] }'
want_json lib-save . '{"message":"保存成功"}'
api lib-read GET /api/whiteboard/library
[ "$(cat "$T/b")" = '{ "type":"excalidrawlib", "libraryItems": [ ] }' ] && ok || bad "lib-read: body $(cat "$T/b")"
want_header lib-read "Content-Type: application/json; charset=utf-8"
api lib-bad POST /api/whiteboard/library '{"libraryItems":null}' "${EN[@]}"
want_status lib-bad 400
want_json lib-bad . '{"error":"Failed to save the shape library: Shape library data must be a JSON array or excalidrawlib object"}'

finish
