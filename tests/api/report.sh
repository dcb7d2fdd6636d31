#!/usr/bin/env bash
# The monthly report routes against the real executable: the months of the
# picker, a report made on first request and then served as stored, a
# refresh only for refresh=1, previews of stored and unstored months, and
# a month text that does not parse, in both languages.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server main --vault "$V" || { finish; exit 1; }
CUR=$(date +%Y-%m)

api months GET /api/report/months
want_status months 200
want_json months . "{\"months\":[\"$CUR\"],\"current\":\"$CUR\"}"

api save POST /api/doc '{"path":"personal/post/a.md","content":"# Note a"}'
want_status save 200
api tags POST /api/doc/tags '{"path":"personal/post/a.md","tags":["Travel","Food"]}'

api preview-new GET /api/report/preview
want_status preview-new 200
want_json preview-new . "{\"month\":\"$CUR\",\"month_label\":\"$(date +%Y) 年 $((10#$(date +%m))) 月\",\"generated\":false,\"narrative\":\"\",\"stats\":{\"new_docs\":1,\"updated_docs\":0,\"new_topics\":2,\"total_docs\":1,\"total_topics\":2},\"new_links\":1,\"blind_spots\":0,\"contradictions\":0,\"top_topics\":[\"Food\",\"Travel\"]}"

api report GET "/api/report/monthly?month=$CUR"
want_status report 200
want_header report 'Content-Type: application/json; charset=utf-8'
want_json report 'keys_unsorted' '["month","month_label","generated_at","stats","new_docs","rising_topics","new_topics","new_links","neglected","blind_spots","contradictions","narrative"]'
want_json report '[.new_docs, .rising_topics, .new_links, .neglected, .contradictions]' \
  '[[{"title":"Note a","rel_path":"personal/post/a.md"}],[{"topic":"Food","count":1},{"topic":"Travel","count":1}],[{"a":"Food","b":"Travel","kind":"usertag"}],null,null]'
FIRST=$(jq -r .generated_at "$T/b")

api stored GET '/api/report/monthly?refresh=true'
want_json stored .generated_at "\"$FIRST\""
api preview-stored GET "/api/report/preview?month=$CUR"
want_json preview-stored .generated true
api refreshed GET '/api/report/monthly?refresh=1'
want_status refreshed 200
[ "$(jq -r .generated_at "$T/b")" != "$FIRST" ] && ok || bad "refresh=1 did not regenerate"

api past GET /api/report/preview?month=2020-01
want_json past '[.generated, .month_label, .stats.new_docs, .stats.total_docs, .top_topics]' '[false,"2020 年 1 月",0,1,null]'
api months-later GET /api/report/months
want_json months-later .months "[\"$CUR\"]"
api future GET /api/report/monthly?month=2099-12
want_status future 200
api months-stored GET /api/report/months
want_json months-stored .months "[\"$CUR\",\"2099-12\"]"

api bad-month GET '/api/report/monthly?month=2025-13'
want_status bad-month 400
want_json bad-month .error '"月份格式应为 YYYY-MM：parsing time \"2025-13\": month out of range"'
api bad-month-en GET '/api/report/preview?month=2025-3' -H 'Accept-Language: en-US'
want_status bad-month-en 400
want_json bad-month-en .error '"The month format should be YYYY-MM: parsing time \"2025-3\" as \"2006-01\": cannot parse \"3\" as \"01\""'
want_file log "$T/main.err" '[report] preview failed: 月份格式应为 YYYY-MM'

finish
