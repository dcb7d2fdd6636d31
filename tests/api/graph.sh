#!/usr/bin/env bash
# The topic graph route against the real executable: documents with manual
# tags give topics and their links, the reply keeps its member order, the
# parameters fall back to their automatic values, and a saved document
# shows in the next reply although the graph is cached.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server main --vault "$V" || { finish; exit 1; }

api empty GET /api/graph
want_status empty 200
want_header empty 'Content-Type: application/json; charset=utf-8'
want_json empty . '{"days":0,"nodes":[],"links":[],"semantic_min":0.5,"semantic_auto":true,"bridge_docs":0,"merge_min":0.87,"merge_auto":true}'

for n in a b; do
  api "save-$n" POST /api/doc "{\"path\":\"personal/post/$n.md\",\"content\":\"# Note $n\"}"
  want_status "save-$n" 200
done
api tags-a POST /api/doc/tags '{"path":"personal/post/a.md","tags":["Travel","Food","md"]}'
want_status tags-a 200
api tags-b POST /api/doc/tags '{"path":"personal/post/b.md","tags":["travel"]}'

api graph GET '/api/graph?days=30&max=auto&merge=off&min=0.4'
want_status graph 200
want_json graph '[.days, [.nodes[].id], [.nodes[0].docs[].path], .nodes[0].label, .nodes[0].val]' \
  '[30,["topic:travel","topic:food"],["personal/post/a.md","personal/post/b.md"],"travel",2]'
want_json graph '.nodes[0] | keys_unsorted' '["id","type","label","docs","val","time"]'
want_json graph '.links' '[{"source":"topic:food","target":"topic:travel","kind":"usertag","weight":1}]'
want_json graph '[.semantic_min, .semantic_auto, .merge_min, .merge_auto]' '[0.4,false,0,false]'

api bad-params GET '/api/graph?days=3&min=2&max=5&merge=AUTO'
want_json bad-params '[.days, .semantic_auto, .merge_min, .merge_auto, (.nodes | length)]' '[0,true,0.87,true,2]'

api again GET /api/graph
api save-c POST /api/doc '{"path":"personal/post/c.md","content":"# Note c"}'
api tags-c POST /api/doc/tags '{"path":"personal/post/c.md","tags":["Hiking"]}'
api rebuilt GET /api/graph
want_json rebuilt '[.nodes[].id]' '["topic:travel","topic:hiking","topic:food"]'

finish
