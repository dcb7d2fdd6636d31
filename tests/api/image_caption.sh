#!/usr/bin/env bash
# The image-caption routes against the real executable: the caption view of
# a picture, a manual caption with the documents it sends back to the
# metadata worker and search finds at once, a redo that fails without a
# vision model (saying where to set one up) and keeps the manual caption,
# and the refusals of each route.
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
# Search finds the document by its picture's caption right away, and still
# after the document is saved again.
api search-caption GET '/api/search?q=hand-written'
want_json search-caption '[.results[].rel_path]' '["personal/post/a.md"]'
api save-again POST /api/doc '{"path":"personal/post/a.md","content":"# A again\n![pic](/attachments/2025/a.png)"}'
api search-caption-again GET '/api/search?q=hand-written'
want_json search-caption-again '[.results[].rel_path]' '["personal/post/a.md"]'

# No vision model is set up: the redo fails and the manual caption stays.
api reocr-bind POST /api/image/reocr '{}'
want_status reocr-bind 400
api reocr POST /api/image/reocr '{"src":"'$SRC'"}' "${EN[@]}"
want_status reocr 400
want_json reocr .code '"ai_config_required"'
want_json reocr .error '"The current model cannot read pictures. In the AI settings, choose a model under \"Vision\" that can (such as Qwen), then try again"'
api reocr-zh POST /api/image/reocr '{"src":"'$SRC'"}'
want_json reocr-zh .error '"当前模型看不懂图片：请在 AI 设置里为「看图」选一个能看图的模型（如通义千问）后重试"'
api view-kept GET "/api/image/caption?src=$SRC"
want_json view-kept .source '"manual"'
want_json view-kept .caption '"A hand-written caption"'
finish
