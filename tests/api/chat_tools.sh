#!/usr/bin/env bash
# The chat tools in a whole turn against the real executable, with a
# stand-in provider on loopback that plays the model: it searches, lists,
# reads one document twice and another once, and answers with what it saw
# of the tools; a second turn proposes a new document and a deletion, which
# change nothing on disk.
source "$(dirname "$0")/lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

# The stand-in picks its reply by the tool results it has been sent so far.
cat >"$T/fake" <<'EOF2'
import json
def call(i, name, args):
    return {"index": i, "id": "c%d%s" % (i, name), "type": "function",
            "function": {"name": name, "arguments": json.dumps(args, ensure_ascii=False)}}
def answer(body):
    msgs = body["messages"]
    tools = [m["content"] for m in msgs if m["role"] == "tool"]
    system = "\n".join(m["content"] for m in msgs if m["role"] == "system" and isinstance(m["content"], str))
    ask = [m["content"] for m in msgs if m["role"] == "user"][-1]
    if "propose" in json.dumps(ask, ensure_ascii=False):
        if not tools:
            return {"tool_calls": [
                call(0, "create_doc", {"path": "personal/post/fruit/cherry.md", "content": "# Cherry\n"}),
                call(1, "delete_doc", {"path": "personal/post/wrong/apple.md"})]}
        return {"content": "proposed"}
    if not tools:
        names = ",".join(t["function"]["name"] for t in body.get("tools", []))
        return {"content": "tools:" + names,
                "tool_calls": [call(0, "search_docs", {"query": "banana"}), call(1, "list_docs", {})]}
    if len(tools) == 2:
        return {"tool_calls": [
            call(0, "read_doc", {"rel_path": "personal/post/fruit/banana.md"}),
            call(1, "read_doc", {"rel_path": "personal/post/fruit/../fruit/banana.md"}),
            call(2, "read_doc", {"rel_path": "personal/post/apple.md"})]}
    seen = []
    if "personal/post/fruit/banana.md" in tools[0]: seen.append("search")
    if "【personal/post/fruit/】" in tools[1]: seen.append("list")
    if tools[2].startswith("【文档｜personal/post/fruit/banana.md】\n# Banana"): seen.append("read")
    if tools[3].startswith("本轮已完整读取过"): seen.append("repeat")
    if "未找到文档 personal/post/apple.md。名称相近的文档：personal/post/basket/apple.md" in tools[4]: seen.append("near")
    if "【知识库当前目录结构】" in system and "personal/post/fruit/" in system: seen.append("snapshot")
    return {"content": "saw:" + "+".join(seen)}
def reply(body):
    return {**answer(body), "usage": {"prompt_tokens": 5, "completion_tokens": 1}}
EOF2
start_stand_in "$T/fake" || { finish; exit 1; }
mkdir -p "$T/va"
start_server main --vault "$T/va" || { finish; exit 1; }

api save-banana POST /api/doc '{"path":"personal/post/fruit/banana.md","content":"# Banana\nA yellow banana.\n"}'
want_status save-banana 200
api save-apple POST /api/doc '{"path":"personal/post/basket/apple.md","content":"# Apple\nred\n"}'
want_status save-apple 200

events() { grep '^data: ' "$T/b" | sed 's/^data: //'; }

api turn POST /api/chat '{"message":"what about bananas?"}' -N
want_status turn 200
events >"$T/events"
jq -s -c '[.[] | .delta // empty] | join("")' "$T/events" >"$T/text"
grep -qF 'tools:list_docs,search_docs,grep_docs,find_by_name,read_doc,create_doc,delete_doc' "$T/text" && ok ||
  bad "turn: offered tools $(cat "$T/text")"
grep -qF 'saw:search+list+read+repeat+near+snapshot' "$T/text" && ok || bad "turn: the model saw $(cat "$T/text")"
[ "$(jq -s -c '[.[] | del(.delta, .conversation_id, .done, .model, .usage, .sources) | select(. != {})]' "$T/events")" = \
  '[{"docs_searched":"banana"},{"docs_searched":"全库文档清单"},{"doc_read":"personal/post/fruit/banana.md"}]' ] && ok ||
  bad "turn: tool events $(cat "$T/events")"
[ "$(tail -1 "$T/events" | jq -c .sources)" = '[{"rel_path":"personal/post/fruit/banana.md","title":"Banana"}]' ] && ok ||
  bad "turn: sources $(tail -1 "$T/events")"
ID=$(head -1 "$T/events" | jq -r .conversation_id)
api stored GET "/api/chat/session?id=$ID"
want_json stored '.messages[1].tool_events | map([.kind, .path, (.hits // [])])' \
  '[["docs_searched","banana",["personal/post/fruit/banana.md"]],["docs_searched","全库文档清单",[]],["doc_read","personal/post/fruit/banana.md",[]]]'

# Proposals: events on the stream, the documents as they were.
before=$(cd "$T/va" && find personal/post -type f | sort | xargs md5sum)
api propose POST /api/chat '{"message":"propose changes"}' -N
want_status propose 200
events >"$T/events"
[ "$(jq -s -c '[.[] | select(.doc_pending or .doc_delete_request)]' "$T/events")" = \
  '[{"doc_pending":{"content":"# Cherry\n","path":"personal/post/fruit/cherry.md"}},{"doc_delete_request":"personal/post/basket/apple.md"}]' ] && ok || bad "propose: events $(cat "$T/events")"
grep -qF '"done":true' "$T/events" && ok || bad "propose: no end event"
after=$(cd "$T/va" && find personal/post -type f | sort | xargs md5sum)
[ "$before" = "$after" ] && ok || bad "propose: the vault changed"
finish
