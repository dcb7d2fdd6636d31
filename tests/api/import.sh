#!/usr/bin/env bash
# The Markdown import route against the real executable: the checks in
# their order with their texts (the size limits and the body cap included),
# the reply's members in order, and the three actions. Remote downloads are
# tested in a network namespace (tests/netns/import_downloads.sh).
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V/personal/post/inbox"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

MIB5=$((5 * 1024 * 1024))
printf '# Notes\n- [ ]\n' >"$T/notes.md"
: >"$T/empty.md"
{ printf '# Max\n'; head -c $((MIB5 - 6)) /dev/zero | tr '\0' 'a'; } >"$T/max.md"
{ cat "$T/max.md"; printf 'a'; } >"$T/over.md"
{ cat "$T/over.md"; head -c 2048 /dev/zero | tr '\0' 'a'; } >"$T/huge.md"

# import NAME FILE FILENAME DST [CURL-ARGS...]: the form as the page sends it.
import() {
  local name=$1 file=$2 fname=$3 dst=$4
  shift 4
  api "$name" POST /api/import -F "file=@$file;filename=$fname" -F "dst_dir=$dst" "$@"
}

# One row per case: name, file, file name, dst_dir, status, error ("" for
# a 200), with the English texts where the row's name ends in -en.
while IFS='|' read -r name file fname dst status error; do
  args=()
  [[ $name == *-en ]] && args=("${EN[@]}")
  import "$name" "$T/$file" "$fname" "$dst" "${args[@]}"
  want_status "$name" "$status"
  [ -n "$error" ] && want_json "$name" .error "\"$error\""
done <<'CASES'
at-limit|max.md|max.md|personal/post/inbox|200|
one-over|over.md|over.md|personal/post/inbox|400|文件大小非法（上限 5MB）
one-over-en|over.md|over.md|personal/post/inbox|400|File size invalid (limit 5MB)
over-cap|huge.md|huge.md|personal/post/inbox|400|文件大小非法（上限 5MB）
over-cap-en|huge.md|huge.md|personal/post/inbox|400|File size invalid (limit 5MB)
empty|empty.md|empty.md|personal/post/inbox|400|文件大小非法（上限 5MB）
upper-case|notes.md|NOTES.MD|personal/post/inbox|200|
markdown|notes.md|b.markdown|personal/post|200|
not-markdown|notes.md|notes.txt|personal/post/inbox|400|仅支持导入 .md / .markdown 文件
not-markdown-en|notes.md|notes.md.txt|personal/post/inbox|400|Only .md and .markdown files can be imported
blank-dst|notes.md|notes.md|   |400|请提供目标目录
outside-post-en|notes.md|notes.md|personal/postbox|400|Import failed: The import target must be inside personal/post
missing-dst-en|notes.md|notes.md|personal/post/nope|400|Import failed: Destination directory does not exist: personal/post/nope
escaping-dst|notes.md|notes.md|../elsewhere|400|导入失败: 非法路径: ../elsewhere
CASES
[ -f "$V/personal/post/inbox/max.md" ] && ok || bad "at-limit: no document"
[ ! -e "$V/personal/post/inbox/over.md" ] && [ ! -e "$V/personal/post/inbox/huge.md" ] && ok ||
  bad "a refused file was written"

api no-file POST /api/import -F "dst_dir=personal/post/inbox" -F "file=just a value"
want_status no-file 400
want_json no-file .error '"未收到文件或文件超限"'

# The reply: its members in order, failures null; then the same text again
# is "unchanged", a new text "updated" with the old one in the trash.
import created "$T/notes.md" NOTES.MD personal/post/inbox -F 'sub_dir= week 1 /../b '
want_status created 200
want_json created 'keys_unsorted' '["doc_path","action","images","files","failures"]'
want_json created . '{"doc_path":"personal/post/inbox/week 1/b/NOTES.md","action":"created","images":0,"files":0,"failures":null}'
printf '# Notes\n- [ ] \342\200\213\n' | cmp -s - "$V/personal/post/inbox/week 1/b/NOTES.md" && ok || bad "created: stored text"
api indexed GET '/api/doc?path=personal/post/inbox/week%201/b/NOTES.md'
want_json indexed .path '"personal/post/inbox/week 1/b/NOTES.md"'
import unchanged "$T/notes.md" NOTES.md personal/post/inbox -F 'sub_dir=week 1/b'
want_json unchanged '[.doc_path, .action]' '["personal/post/inbox/week 1/b/NOTES.md","unchanged"]'
api trash-before GET /api/trash
want_json trash-before '.docs | length' '0'
printf '# Notes, revised\n' >"$T/notes2.md"
import updated "$T/notes2.md" NOTES.md personal/post/inbox -F 'sub_dir=week 1/b'
want_json updated .action '"updated"'
api trash-after GET /api/trash
want_json trash-after '[.docs[] | .rel_path]' '["personal/post/inbox/week 1/b/NOTES.md"]'

# The vault guard holds for imports.
req stale -H "Cookie: qel_token=$TOKEN" -H 'X-QEL-Vault: other' -F "file=@$T/notes.md;filename=a.md" \
  -F dst_dir=personal/post "$BASE/api/import"
want_status stale 409

finish
