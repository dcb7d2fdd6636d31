#!/usr/bin/env bash
# The image-caption routes against the real executable: the caption view of
# a picture, a manual caption with the documents it sends back to the
# metadata worker, a redo that fails without a vision model and keeps the
# manual caption, and the refusals of each route.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V/personal/attachments/2025"
printf 'picture bytes' >"$V/personal/attachments/2025/a.png"
start_server captions --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')
SRC=/attachments/2025/a.png
api save POST /api/doc '{"path":"personal/post/a.md","content":"# A\n![pic](/attachments/2025/a.png \"t\")"}'
want_status save 200

api view-none GET "/api/image/caption?src=$SRC"
want_status view-none 200
want_json view-none . '{"caption":"","model":"","source":"","pinned":false,"cached":false}'
api view-no-src GET /api/image/caption "${EN[@]}"
want_status view-no-src 400
want_json view-no-src .error '"Missing src arguments"'
api view-outside GET '/api/image/caption?src=/attachments/../secret.png' "${EN[@]}"
want_status view-outside 400
want_json view-outside .error '"Invalid picture path"'
api view-remote GET '/api/image/caption?src=https://example.com/a.png'
want_status view-remote 400
want_json view-remote .error '"非本地图片地址"'

for body in '' '[]' '{"src":"'$SRC'"}' '{"src":"'$SRC'","caption":""}' '{"src":"","caption":"x"}' \
  '{"src":"'$SRC'","caption":5}'; do
  api "save-bind $body" POST /api/image/caption "$body"
  want_status "save-bind $body" 400
  want_json "save-bind $body" .error '"参数错误"'
done
api save-blank POST /api/image/caption '{"src":"'$SRC'","caption":"   "}' "${EN[@]}"
want_status save-blank 400
want_json save-blank .error '"Description cannot be empty"'
api save-manual POST /api/image/caption '{"src":"'$SRC'","caption":"A hand-written caption"}'
want_status save-manual 200
want_json save-manual . '{"message":"已保存人工描述","reindexed":1}'
api view-manual GET "/api/image/caption?src=$SRC"
want_json view-manual . '{"caption":"A hand-written caption","model":"","source":"manual","pinned":true,"cached":true}'

# No vision model is set up: the redo fails and the manual caption stays.
api reocr-bind POST /api/image/reocr '{}'
want_status reocr-bind 400
api reocr POST /api/image/reocr '{"src":"'$SRC'"}'
want_status reocr 500
[ "$(jq -r .error "$T/b")" != "" ] && ok || bad "reocr: no error text"
api view-kept GET "/api/image/caption?src=$SRC"
want_json view-kept .source '"manual"'
want_json view-kept .caption '"A hand-written caption"'
finish
