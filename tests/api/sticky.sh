#!/usr/bin/env bash
# The sticky-wall routes against the real executable: listing, whole-wall
# saves with and without `deleted`, strict binding, creating cards, and the
# compare-and-set of apply and revert, in both languages.
source "$(dirname "$0")/lib.sh"

DIR="$T/va/personal/sticky"
mkdir -p "$T/va"
start_server main --vault "$T/va" || { finish; exit 1; }

api empty GET /api/stickies
want_status empty 200
want_header empty "Content-Type: application/json; charset=utf-8"
want_json empty . '{"stickies":[]}'
[ -e "$DIR" ] && bad "empty: listing created the sticky folder" || ok

CARD='{"id":"a1","list":"To Do","text":"Buy milk","color":"yellow","look":"tape-top","x":10,"y":10,"w":0,"h":191,"col":0,"row":0,"pinned":true,"collapsed":false,"archived":false,"created":"2026-09-01T08:00","updated":"2026-09-06T09:46"}'
api save POST /api/stickies "{\"stickies\":[$CARD,{\"id\":\"b2\",\"text\":\"second\",\"color\":\"nope\"}],\"deleted\":[]}"
want_status save 200
want_json save '[.message, .added, .conflicts]' '["保存成功",[],[]]'
want_json save-revisions '.revisions | keys' '["a1","b2"]'
want_file save-file "$DIR/a1.md" '"y": 10'
want_file save-file-seq "$DIR/a1.md" "seq: 0"
want_file save-color "$DIR/b2.md" "color: yellow"

api list GET /api/stickies
want_json list '[.stickies[].id]' '["a1","b2"]'
want_json list '.stickies[0] | [.x, .pinned, .h, has("seq"), has("ai_rev")]' '[10,true,191,false,false]'

# Unchanged: nothing written (the file keeps its time), empty lists.
touch -d '2020-01-01' "$DIR/a1.md"
api same POST /api/stickies "{\"stickies\":[$CARD,{\"id\":\"b2\",\"text\":\"second\",\"color\":\"yellow\",\"x\":-1,\"y\":-1,\"col\":-1,\"row\":-1}],\"deleted\":[]}"
want_json same '[.added, .conflicts]' '[[],[]]'
[ "$(stat -c %Y "$DIR/a1.md")" -lt 1600000000 ] && ok || bad "same: a1.md was rewritten"

# A fraction where an integer belongs: 400, nothing saved.
api bad-y POST /api/stickies '{"stickies":[{"id":"c3","y":1.5}]}'
want_status bad-y 400
want_json bad-y .error '"参数错误"'
[ -e "$DIR/c3.md" ] && bad "bad-y: saved" || ok
api bad-y-en POST /api/stickies '{"stickies":[{"id":"c3","y":1.5}]}' -H 'Accept-Language: en-US'
want_json bad-y-en .error '"Invalid request"'
api bad-colw POST /api/stickies '{"stickies":[{"id":"c3","colw":{"x":[1]}}]}'
want_status bad-colw 400

# deleted []: the stored cards missing from the post come back in added.
api keep POST /api/stickies '{"stickies":[],"deleted":[]}'
want_json keep '[.added[].id]' '["a1","b2"]'

# Create: random colour, tape-top, ai_rev 1; blank text is refused.
api create POST /api/stickies/create '{"text":"  from the assistant  ","list":""}'
want_status create 200
want_json create '.sticky | [.text, .list, .look, .ai_rev, .x, (.color | IN("yellow","green","blue","pink","purple","gray"))]' '["from the assistant","","tape-top",1,-1,true]'
NEW=$(jq -r .sticky.id "$T/b")
api create-blank POST /api/stickies/create '{"text":"   "}'
want_status create-blank 400
want_json create-blank .error '"创建便签失败: 便签正文为空"'
api create-blank-en POST /api/stickies/create '{"text":"   "}' -H 'Accept-Language: en-US'
want_json create-blank-en .error '"Could not create sticky note: Sticky note content is empty"'

# Apply: compare-and-set; sending it again finds the text changed.
api apply POST /api/stickies/apply "{\"id\":\"$NEW\",\"text\":\"edited\",\"expect\":\"from the assistant\"}"
want_status apply 200
want_json apply '.sticky | [.text, .ai_rev]' '["edited",2]'
api apply-again POST /api/stickies/apply "{\"id\":\"$NEW\",\"text\":\"edited\",\"expect\":\"from the assistant\"}"
want_status apply-again 409
want_json apply-again '[.error, .sticky.text]' '["便签已被修改，未应用","edited"]'
api apply-upper POST /api/stickies/apply "{\"id\":\"${NEW^^}\",\"text\":\"again\",\"expect\":\"edited\"}"
want_status apply-upper 200
api apply-missing POST /api/stickies/apply '{"id":"zzz","text":"a","expect":"b"}' -H 'Accept-Language: en-US'
want_status apply-missing 404
want_json apply-missing .error '"Sticky note not found; it may have been deleted"'
api apply-empty POST /api/stickies/apply "{\"id\":\"$NEW\",\"text\":\"\",\"expect\":\"again\"}"
want_status apply-empty 400
want_json apply-empty .error '"参数错误：缺少 id 或 text"'
api apply-spaces POST /api/stickies/apply "{\"id\":\"$NEW\",\"text\":\"  \",\"expect\":\"again\"}"
want_status apply-spaces 500
want_json apply-spaces .error '"应用失败: 便签正文为空"'

# A save with the stale ai_rev loses the text to the file and learns it.
api stale POST /api/stickies "{\"stickies\":[{\"id\":\"$NEW\",\"text\":\"browser\",\"ai_rev\":1,\"color\":\"blue\"}],\"deleted\":[]}"
want_json stale '[.conflicts[0].text, .conflicts[0].ai_rev, .conflicts[0].color]' '["again",3,"blue"]'

# Revert: the undo of the assistant's change.
api revert POST /api/stickies/revert "{\"id\":\"$NEW\",\"text\":\"edited\",\"expect\":\"again\"}"
want_json revert '.sticky.text' '"edited"'
api revert-again POST /api/stickies/revert "{\"id\":\"$NEW\",\"text\":\"edited\",\"expect\":\"again\"}" -H 'Accept-Language: en-US'
want_status revert-again 409
want_json revert-again .error '"The sticky note changed, so the undo was not applied"'

# Bodies that name no wall, and a wall past the body limit, are refused and
# leave every card file as it was.
snapshot() { (cd "$DIR" && ls -A | sort && cat -- *) | md5sum; }
BEFORE=$(snapshot)
[ -n "$(ls -A "$DIR")" ] && ok || bad "no cards to keep"
for body in '{}' '{"stickies":null}' '{"stickies":{}}' '{"stickies":"[]"}' '{"deleted":[]}' '{"stickies":[],"stickies":null}'; do
  api "no-wall $body" POST /api/stickies "$body"
  want_status "no-wall $body" 400
  want_json "no-wall $body" .error '"参数错误"'
done
printf '{"stickies":[' >"$T/huge.json"
head -c $((33 << 20)) /dev/zero | tr '\0' ' ' >>"$T/huge.json"
printf ']}' >>"$T/huge.json"
api oversize POST /api/stickies -H 'Content-Type: application/json' --data-binary "@$T/huge.json" -H 'Accept-Language: en-US'
want_status oversize 413
want_json oversize .error '"The request body is too large"'
[ "$(snapshot)" = "$BEFORE" ] && ok || bad "refused bodies changed the card files"

# No deleted member: the post is the whole wall.
api wipe POST /api/stickies '{"stickies":[]}'
want_status wipe 200
[ -z "$(ls -A "$DIR")" ] && ok || bad "wipe: files left: $(ls "$DIR")"

# A write aimed at another vault is refused.
api other-vault POST /api/stickies '{"stickies":[]}' -H 'X-QEL-Vault: 0000000000000000'
want_status other-vault 409

finish
