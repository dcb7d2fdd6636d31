/*
 * Builds a turn's message list from the stored conversation. buildMessages reads the messages,
 * lets verbatimWindowStart split them into an older part and a tail, and passes the ones it keeps
 * through renderHistoryMessage, which turns a stored message into at most two model messages. The
 * summary can stand in for messages of the older part only. The newest stored message is held back
 * so that the context block can go directly before it.
 */
#include "service/assistant/chat_history.h"

#include <string_view>

#include "common/utf8.h"
#include "service/ai/aitext.h"
#include "service/assistant/chat_prompt.h"
#include "service/assistant/chat_tools.h"
#include "service/assistant/proposals.h"

namespace qel {

namespace {

// Characters of the newest messages always sent as they are.
constexpr size_t kVerbatimTailChars = 12000;

// Ends both kinds of note. Records that a reply contains all the same are taken out by
// removeSystemRecords when it is rendered.
constexpr std::string_view kSystemNoteTail =
    "本记录由系统注入，不是回复正文——助手绝不能在自己的回复里写「系统记录」「［系统记录：…］」这类标注。";

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The line of one tool action; "" for a kind that gets none.
std::string EventLine(const ToolEvent& ev) {
  const std::string& path = ev.Path;
  // A lambda, so the event's metadata is parsed only in the branches that name a sticky by its
  // title.
  auto name = [&] { return parseStickyEventMeta(ev).title; };
  const std::string_view k = ev.Kind;
  if (k == "doc_read") return "read_doc 读取了 " + path;
  if (k == "doc_created") return "create_doc 成功创建 " + path;
  // The pending kinds are worded as handed to the user, not as done, so the model does not take a
  // proposal for a saved change.
  if (k == "doc_pending") return "create_doc 生成了文档 " + path + " 的内容并交由用户在界面上选择目录保存";
  if (k == "sticky_read") return "read_sticky 读取了便签「" + path + "」";
  if (k == "web_searched") return "web_search 联网搜索了「" + path + "」";
  if (k == "docs_searched") {
    return "检索了「" + path + "」" + (ev.Hits.empty() ? std::string("，无命中") : "，命中：" + Joined(ev.Hits, "、"));
  }
  if (k == "memory_pending") return "save_memory 生成了长期记忆「" + path + "」的写入方案并交由用户在界面上确认应用";
  if (k == "sticky_created") {
    return "create_sticky 已直接创建并保存便签「" + name() + "」（之后可能已被用户删除，引用前先 list_stickies 确认）";
  }
  if (k == "sticky_updated") return "update_sticky 已直接修改便签「" + name() + "」";
  if (k == "mindmap_pending") return "create_mindmap 生成了思维导图 " + path + " 的内容并交由用户在界面上选择目录保存";
  if (k == "mindmap_updated") return "update_mindmap 成功修改了思维导图 " + path + "（整体替换了内容）";
  if (k == "mindmap_created") return "create_mindmap 成功创建思维导图 " + path;
  if (k == "stickies_listed") return "list_stickies 查看了便签墙（范围：" + path + "）";
  if (k == "doc_delete_request") return "delete_doc 对 " + path + " 发起了删除确认请求";
  if (k == "whiteboard_pending") {
    return "create_whiteboard 生成了白板 " + path + " 的 Mermaid 源码并交由用户在界面上选择目录保存";
  }
  if (k == "sticky_create_pending") {
    return "create_sticky 生成了便签「" + name() +
           "」的内容并交由用户在界面上确认创建（用户可能没有确认，引用前先 list_stickies 确认它是否真的在墙上）";
  }
  if (k == "sticky_update_pending") {
    return "update_sticky 生成了便签「" + name() +
           "」的修改方案并交由用户在界面上确认应用（用户可能没有确认，需要时先 read_sticky 看当前正文）";
  }
  if (k == "mindmap_update_pending") {
    return "update_mindmap 生成了思维导图 " + path + " 的修改方案并交由用户在界面上确认应用";
  }
  if (k == "whiteboard_elements_pending") {
    return "create_whiteboard_elements 生成了白板 " + path + " 的画布元素并交由用户在界面上预览、选择目录保存";
  }
  // The caller drops empty lines, so an unknown kind leaves no gap between the separators and
  // cannot produce a note by itself.
  return "";
}

ModelMessage Msg(std::string role, std::string content) {
  ModelMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

}  // namespace

// Walks back from the newest message; the decrement inside the condition lets the unsigned index
// stop at 0 without wrapping. With ten messages of 4000 characters the sum is 4000 at index 9,
// 8000 at 8 and 12000 at 7, so 7 is returned. An empty list gives 0.
size_t verbatimWindowStart(const std::vector<ChatMessage>& msgs) {
  size_t chars = 0;
  for (size_t i = msgs.size(); i-- > 0;) {
    chars += utf8::RuneCount(msgs[i].Content);
    if (chars >= kVerbatimTailChars) return i;
  }
  return 0;
}

// Only assistant content is rewritten; other roles pass as stored. A reply with neither text nor a
// note gives an empty vector.
std::vector<ModelMessage> renderHistoryMessage(const ChatMessage& m) {
  std::string content = m.Content;
  std::string note;
  if (m.Role == "assistant") {
    if (content.find("```qel-patch") != std::string::npos) {
      content = std::string(utf8::TrimSpace(ReplacePatchBlocks(content, "")));
      // Keeps an assistant turn in the history where the reply was nothing but a patch; without
      // the placeholder it would be dropped below as blank.
      if (content.empty()) content = "（此前的修改方案，已应用，此处省略）";
    }
    content = std::string(utf8::TrimSpace(removeSystemRecords(content)));
    std::vector<std::string> lines;
    for (const ToolEvent& ev : m.ToolEvents) {
      if (std::string line = EventLine(ev); !line.empty()) lines.push_back(std::move(line));
    }
    if (!lines.empty()) {
      note = "系统记录：上一条助手回复基于实际发生的工具调用——" + Joined(lines, "；") +
             "。后续轮次若要执行文件操作，同样必须真实调用工具。" + std::string(kSystemNoteTail);
    } else if (replyClaimsCard(m.Content) && !hasProposalEvent(m.ToolEvents)) {
      // Reached only when no event produced a line. The claim is looked for in the stored content,
      // not the stripped one, and a proposal event prevents this note even if EventLine has no
      // wording for it.
      note =
          "系统记录：上一条助手回复提到了界面卡片，但那一轮【没有任何工具调用】，界面上没有出现任何卡片，"
          "用户的数据没有任何改动——那条回复是一次谎报，绝不能当成已发生的事，也绝不能照着它的说法再写一遍。"
          "本轮若要执行写入，必须真实调用对应工具。" +
          std::string(kSystemNoteTail);
    }
  }
  std::vector<ModelMessage> out;
  if (!utf8::TrimSpace(content).empty()) out.push_back(Msg(m.Role, std::move(content)));
  if (!note.empty()) out.push_back(Msg("system", std::move(note)));
  return out;
}

// The turn's new message is not a parameter: it is taken as the last stored one, so it must be
// saved before this call.
Result<std::vector<ModelMessage>> buildMessages(const VaultSession& session, uint64_t conversation_id,
                                                const std::string& system_prompt, const std::string& memory_block,
                                                const std::string& context_block,
                                                const std::vector<ContentPart>& image_parts,
                                                std::string_view replaced_uuid) {
  Result<std::vector<ChatMessage>> stored = GetMessages(*session.db, conversation_id);
  if (!stored.ok()) return stored.error();
  // Removed before the window is measured, so the replaced reply neither uses up tail characters
  // nor counts as the newest message.
  if (!replaced_uuid.empty()) {
    std::erase_if(*stored, [&](const ChatMessage& m) { return m.MsgUUID == replaced_uuid; });
  }
  std::vector<ModelMessage> list;
  list.push_back(Msg("system", system_prompt));
  if (std::string_view memory = utf8::TrimSpace(memory_block); !memory.empty()) {
    list.push_back(Msg("system", std::string(memory)));
  }
  const std::vector<ChatMessage>& msgs = *stored;
  // Leaves out the context block and images too; msgs.back() below needs at least one message.
  if (msgs.empty()) return list;

  std::string summary;
  uint64_t boundary = 0;
  // If the conversation cannot be read, the summary stays empty and the whole history is sent
  // instead.
  if (Result<Conversation> conv = GetConversation(*session.db, conversation_id); conv.ok()) {
    summary = std::string(utf8::TrimSpace(conv->HistorySummary));
    boundary = conv->SummaryUptoMsgID;
  }
  const size_t tail = verbatimWindowStart(msgs);
  auto add = [&](const ChatMessage& m) {
    for (ModelMessage& r : renderHistoryMessage(m)) list.push_back(std::move(r));
  };
  // With tail at 0 every message goes out in full, and a summary would only repeat them.
  if (!summary.empty() && tail > 0) {
    list.push_back(Msg("system",
                       "【前情摘要】以下是本次对话较早内容的要点，帮助你理解上下文、保持连贯；其中涉及知识库文档的具体内容仍须用工具重新检索确认，"
                       "不要直接当作最新事实复述：\n" +
                           summary));
  }
  for (size_t i = 0; i < tail; ++i) {
    // The boundary message itself is covered by the summary. With tail 7 and the boundary at the
    // third message, indexes 0 to 2 are skipped and 3 to 6 still go out. Without a summary the
    // boundary is ignored, so no message is lost.
    if (!summary.empty() && msgs[i].ID <= boundary) continue;
    add(msgs[i]);
  }
  // Stops one short of the end. For a non-empty list tail is a valid index, so the loop above
  // cannot have sent the newest message either.
  for (size_t i = tail; i + 1 < msgs.size(); ++i) add(msgs[i]);
  if (std::string_view block = utf8::TrimSpace(context_block); !block.empty()) {
    list.push_back(Msg("system", std::string(block)));
  }
  add(msgs.back());

  if (!image_parts.empty() && list.back().role == "user") {
    ModelMessage& last = list.back();
    // The text becomes the first part, ahead of the images, and content is then cleared so that it
    // is not carried twice: "看图" with one image gives two parts and an empty content.
    if (!last.content.empty()) last.parts.push_back({"text", last.content, "", ""});
    last.parts.insert(last.parts.end(), image_parts.begin(), image_parts.end());
    last.content.clear();
  }
  return list;
}

}  // namespace qel
