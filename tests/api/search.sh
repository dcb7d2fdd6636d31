#!/usr/bin/env bash
# The ranked search route against the real executable: a query is needed,
# Chinese and English queries find the documents that hold their words,
# excerpts carry marks and the document's text as it stands, and a query
# that matches nothing answers an empty list.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

api save-a POST /api/doc '{"path":"personal/post/db.md","content":"# 笔记\n我们的数据库很大，<img src=x onerror=alert(1)> 数据库也很快"}'
want_status save-a 200
api save-b POST /api/doc '{"path":"personal/post/en.md","content":"A zeppelin over the snake_case river"}'
api save-c POST /api/doc '{"path":"personal/post/other.md","content":"没有相关的词"}'

api empty GET '/api/search?q='
want_status empty 400
want_json empty .error '"请提供搜索关键词"'
api empty-en GET /api/search "${EN[@]}"
want_status empty-en 400
want_json empty-en .error '"Please provide search keywords"'

api zh GET '/api/search?q=%E6%95%B0%E6%8D%AE%E5%BA%93'
want_status zh 200
want_json zh '[.query, .total, [.results[].rel_path]]' '["数据库",1,["personal/post/db.md"]]'
want_json zh '.results[0] | keys_unsorted' '["id","title","rel_path","category","snippet"]'
# The excerpt is the stored text with marks: the page must sanitise it.
want_json zh '.results[0].snippet | [contains("<mark>数据库</mark>"), contains("<img src=x onerror=alert(1)>")]' '[true,true]'

api en GET '/api/search?q=Zeppelin'
want_json en '[.total, .results[0].rel_path]' '[1,"personal/post/en.md"]'
# "%" is no wildcard of the fallback scan ("e%c" is not in the text)...
api wildcard GET '/api/search?q=e%25c'
want_json wildcard '.total' '0'
# ... and "_" none either: "e_c" is.
api underscore GET '/api/search?q=e_c'
want_json underscore '[.total, .results[0].snippet]' '[1,""]'

api none GET '/api/search?q=nothing-like-this'
want_status none 200
want_json none . '{"query":"nothing-like-this","results":[],"total":0}'

finish
