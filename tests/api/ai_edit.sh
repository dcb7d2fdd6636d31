#!/usr/bin/env bash
# The AI document-edit routes against the real executable, with a stand-in
# provider on loopback: the refused bodies, the exact patch (applied, and
# missed with its message in both languages), an edit made by the model's
# edit_doc call, and a missing AI configuration. Nothing is ever saved.
source "$(dirname "$0")/lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

# The stand-in answers the edit loop: an edit_doc call while the
# conversation has no tool message yet, then a closing sentence.
cat >"$T/fake.py" <<'EOF'
import json
def reply(body):
    if any(m.get("role") == "tool" for m in body.get("messages", [])):
        return {"content": "已完成。"}
    args = json.dumps({"edits": [{"old_string": "再定目标", "new_string": "再定每月目标"}]}, ensure_ascii=False)
    return {"tool_calls": [{"id": "call-1", "type": "function", "function": {"name": "edit_doc", "arguments": args}}]}
EOF
start_stand_in "$T/fake.py" || { finish; exit 1; }
mkdir -p "$T/va/personal/post"
printf '# 预算\n\n- 先列收入\n- 再定目标\n' >"$T/va/personal/post/预算.md"
AI_CONFIG="$QEL_CONFIG_HOME/qel/ai_config.yml"
start_server main --vault "$T/va" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')
DOC=personal/post/预算.md

for body in 'nope' '{"path":"'$DOC'"}' '{"path":" ","patch":"x"}' '{"path":"'$DOC'","patch":"  \n"}' '{"path":"'$DOC'","patch":3}'; do
  api patch-400 POST /api/ai/apply-patch "$body"
  want_status "apply-patch $body" 400
  want_json "apply-patch $body" .error '"请提供文档路径与修改内容"'
done
for body in '{"path":"'$DOC'","patch":"<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE"}' '{"path":"'$DOC'","suggestion":"\t"}' '{"suggestion":"改"}'; do
  api doc-400 POST /api/ai/apply-doc "$body"
  want_status "apply-doc $body" 400
  want_json "apply-doc $body" .error '"请提供文档路径与修改建议"'
done
api doc-400-en POST /api/ai/apply-doc '{"path":"x"}' "${EN[@]}"
want_json doc-400-en .error '"Please provide the document path and suggested changes."'

api no-blocks POST /api/ai/apply-patch '{"path":"'$DOC'","patch":"我把收入一行改了。"}'
want_status no-blocks 422
want_json no-blocks .error '"未解析到有效修改块"'
api no-blocks-en POST /api/ai/apply-patch '{"path":"'$DOC'","patch":"我把收入一行改了。"}' "${EN[@]}"
want_json no-blocks-en .error '"No valid change block was found"'
MISS='```qel-patch\n<<<<<<< SEARCH\n- 先列收入\n=======\n- 先列收入与支出\n>>>>>>> REPLACE\n<<<<<<< SEARCH\n- 不存在\n=======\n- 新\n>>>>>>> REPLACE\n```'
api missed POST /api/ai/apply-patch '{"path":"'$DOC'","patch":"'"$MISS"'"}'
want_status missed 422
want_json missed .error '"1/2 个修改块未命中（第 2 块：在原文中未找到匹配（已尝试忽略行首尾空白））"'
api no-doc POST /api/ai/apply-patch '{"path":"personal/post/无.md","patch":"'"$MISS"'"}'
want_status no-doc 422
want_json no-doc '.error | startswith("读取文档失败: ")' true
api outside POST /api/ai/apply-patch '{"path":"../etc/passwd","patch":"'"$MISS"'"}'
want_status outside 422

HIT='<<<<<<< SEARCH\n- 再定目标\n=======\n- 再定目标（每月）\n>>>>>>> REPLACE'
api hit POST /api/ai/apply-patch '{"path":"'$DOC'","patch":"'"$HIT"'"}'
want_status hit 200
want_json hit .content '"# 预算\n\n- 先列收入\n- 再定目标（每月）\n"'

api assisted POST /api/ai/apply-doc '{"path":"'$DOC'","instruction":"补上支出","suggestion":"收入一行加上支出。","patch":"'"$MISS"'"}'
want_status assisted 200
want_json assisted .content '"# 预算\n\n- 先列收入与支出\n- 再定每月目标\n"'
[ "$(cat "$T/va/personal/post/预算.md")" = "$(printf '# 预算\n\n- 先列收入\n- 再定目标')" ] && ok || bad "the document was written"

rm -f "$AI_CONFIG"
api no-config POST /api/ai/apply-doc '{"path":"'$DOC'","suggestion":"收入一行加上支出。"}'
want_status no-config 500
want_json no-config .code '"ai_config_required"'
api no-config-en POST /api/ai/apply-doc '{"path":"'$DOC'","suggestion":"收入一行加上支出。"}' "${EN[@]}"
want_json no-config-en '.error | test("^No AI")' true

finish
