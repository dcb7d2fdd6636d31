#!/usr/bin/env bash
# Distilling a conversation into a note against the real executable, with a
# stand-in provider on loopback: the refused bodies, a folder outside
# personal/post (in both languages), the new note as the page opens it,
# and a missing AI configuration.
source "$(dirname "$0")/lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

# The stand-in streams one reply for a chat turn and answers a plain
# completion with a note.
cat >"$T/fake.py" <<'EOF'
def reply(body):
    if body.get("stream"):
        return {"content": "先列出收入与支出。"}
    return {"content": "```markdown\n# 年度预算\n\n- 先列收入\n```"}
EOF
start_stand_in "$T/fake.py" || { finish; exit 1; }
mkdir -p "$T/va"
AI_CONFIG="$QEL_CONFIG_HOME/qel/ai_config.yml"
start_server main --vault "$T/va" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

for body in 'nope' '{"conversation_id":0,"dir":""}' '{"dir":"personal/post"}' '{"conversation_id":"7"}'; do
  api bad-body POST /api/chat/distill "$body"
  want_status "bad-body $body" 400
  want_json "bad-body $body" .error '"请提供会话 ID"'
done

api turn POST /api/chat '{"message":"怎么做年度预算？","conversation_id":0}' -N
ID=$(grep '^data: ' "$T/b" | head -1 | sed 's/^data: //' | jq -r .conversation_id)
[ "$ID" -gt 0 ] 2>/dev/null && ok || { bad "turn: $(cat "$T/b")"; finish; exit 1; }

api outside POST /api/chat/distill "{\"conversation_id\":$ID,\"dir\":\"system\"}"
want_status outside 500
want_json outside .error '"目标目录必须位于 personal/post/ 下"'
api outside-en POST /api/chat/distill "{\"conversation_id\":$ID,\"dir\":\"system\"}" "${EN[@]}"
want_json outside-en .error '"The target folder must be inside personal/post/"'
api empty-en POST /api/chat/distill '{"conversation_id":987654}' "${EN[@]}"
want_status empty-en 500
want_json empty-en .error '"The conversation was empty and could not be extracted into a note"'

mkdir -p "$T/va/personal/post/plans"
api distil POST /api/chat/distill "{\"conversation_id\":$ID,\"dir\":\"personal/post/plans/\"}"
want_status distil 200
want_json distil . '{"rel_path":"personal/post/plans/年度预算.md","title":"年度预算"}'
api note GET '/api/doc?path=personal/post/plans/%E5%B9%B4%E5%BA%A6%E9%A2%84%E7%AE%97.md'
want_json note '[.title, (.content | startswith("# 年度预算\n\n- 先列收入\n\n---\n\n*本笔记由 AI 于 ")), (.id > 0)]' '["年度预算",true,true]'
api again POST /api/chat/distill "{\"conversation_id\":$ID,\"dir\":\"personal/post/plans\"}"
want_json again .rel_path '"personal/post/plans/年度预算 (1).md"'

rm -f "$AI_CONFIG"
api no-config POST /api/chat/distill "{\"conversation_id\":$ID}"
want_status no-config 500
want_json no-config .code '"ai_config_required"'

finish
