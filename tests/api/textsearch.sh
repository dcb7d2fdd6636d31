#!/usr/bin/env bash
# The text search route against the real executable: the reply's shape,
# the three modes by their query parameters, a blank query, and an invalid
# expression told as regex_error (only in regular-expression mode).
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server main --vault "$V" || { finish; exit 1; }

api save-a POST /api/doc '{"path":"personal/post/notes/a.md","content":"# Plans\nThe Cat (big)\n<b>cat</b>\n"}'
want_status save-a 200
api board POST /api/whiteboard '{"name":"cats","data":{"elements":[{"type":"text","text":"no match here"}]}}'
want_status board 200

api plain GET '/api/textsearch?q=cat'
want_status plain 200
want_json plain '[.query, .total, .truncated, [.files[] | [.rel_path, .title, .kind, .count]]]' \
  '["cat",3,false,[["personal/post/notes/a.md","Plans",null,2],["cats","cats","whiteboard",1]]]'
want_json plain '.files[0].matches' '[{"line":2,"html":"The <mark>Cat</mark> (big)"},{"line":3,"html":"&lt;b&gt;<mark>cat</mark>&lt;/b&gt;"}]'

api cased GET '/api/textsearch?q=Cat&case=1&word=1'
want_json cased '[.total, [.files[].rel_path]]' '[1,["personal/post/notes/a.md"]]'
api word-on-only-for-1 GET '/api/textsearch?q=ca&word=true'
want_json word-on-only-for-1 '.total' '3'

api literal GET '/api/textsearch?q=('
want_json literal '[.total, has("regex_error")]' '[1,false]'
api bad GET '/api/textsearch?q=(&regex=1'
want_status bad 200
want_json bad . '{"files":[],"total":0,"regex_error":true}'

api blank GET '/api/textsearch?q=%20%20'
want_status blank 200
want_json blank '[.files, .total, .truncated, has("regex_error")]' '[[],0,false,false]'

finish
