#!/usr/bin/env bash
# The ranked search route against the real executable: a query is needed,
# Chinese and English queries find the documents that hold their words,
# excerpts carry marks and the document's text as it stands, and a query
# that matches nothing answers an empty list. A save's words are found at
# once, and still after the server is killed right after the save's reply
# (before it wrote the document's full-text rows) and started again.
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

api edit POST /api/doc '{"path":"personal/post/en.md","content":"A dirigible over the kebab-case river"}'
want_status edit 200
api edit-new GET '/api/search?q=dirigible'
want_json edit-new '[.total, .results[0].rel_path]' '[1,"personal/post/en.md"]'
api edit-old GET '/api/search?q=zeppelin'
want_json edit-old '.total' '0'

api typed POST /api/doc '{"path":"personal/post/en.md","content":"An airship over the kebab-case river"}'
want_status typed 200
kill -9 "$PID"
wait "$PID" 2>/dev/null
start_server again --vault "$V" || { finish; exit 1; }
api after-kill GET '/api/search?q=airship'
want_json after-kill '[.total, .results[0].rel_path]' '[1,"personal/post/en.md"]'
api after-kill-old GET '/api/search?q=dirigible'
want_json after-kill-old '.total' '0'

finish
