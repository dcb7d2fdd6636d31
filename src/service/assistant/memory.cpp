/*
 * Gives the model the stored memory as prompt text and turns its save_memory calls into proposals.
 * Both paths read the document afresh through readMemory. A save checks the arguments, builds the
 * complete new text from what it read, and returns a reply for the model with an event for the
 * page; a refused or duplicate save returns the reply alone.
 */
#include "service/assistant/memory.h"

#include <chrono>
#include <optional>

#include "common/clock.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "service/documents/document.h"

namespace qel {

using json = nlohmann::json;

namespace {

std::string maintenanceText() {
  return "记忆维护：何时存入见系统提示词「偏好记忆（铁律）」；用户要求忘记或修改某条记忆时，用 save_memory 的 rewrite 模式重写全文。" +
         std::string(kProposalRule) + "\n";
}

// The memory document's text; none when it cannot be read.
std::optional<std::string> readMemory(const VaultSession& session) {
  Result<DocContent> doc = GetDoc(session, kMemoryDocPath);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc->content);
}

// The stored time form begins with the date, so its first ten characters are "2026-03-15".
std::string todayLocal() {
  const TimeValue now = LocalTimeOf(TimeInstant(std::chrono::nanoseconds(WallClockNs())));
  return FormatDBTime(now).substr(0, 10);
}

// True for an empty string; the caller passes slices of fixed length.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether a line "- [YYYY-MM-DD] <rest>" holds `entry` as its rest.
bool isEntryLine(std::string_view line, std::string_view entry) {
  // Three characters of "- [", ten of the date and two of "] " make 15.
  constexpr size_t kRestAt = 15;  // after "- [2026-01-02] "
  // The length test must come first: it keeps the fixed offsets here and below inside the line. A
  // line that ends right after the date is no entry.
  if (line.size() <= kRestAt || !line.starts_with("- [") || line.substr(13, 2) != "] ") return false;
  const std::string_view date = line.substr(3, 10);
  if (!isDigits(date.substr(0, 4)) || date[4] != '-' || !isDigits(date.substr(5, 2)) || date[7] != '-' ||
      !isDigits(date.substr(8, 2))) {
    return false;
  }
  // Only the line's rest is trimmed, so `entry` must come in trimmed. The date is not compared.
  return utf8::TrimSpace(line.substr(kRestAt)) == entry;
}

bool holdsEntry(std::string_view text, std::string_view entry) {
  size_t start = 0;
  // A last line without a line break ends at the text's size; start then moves past it and the
  // loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (isEntryLine(text.substr(start, end - start), entry)) return true;
    start = end + 1;
  }
  return false;
}

ChatToolResult textOnly(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }

}  // namespace

std::string buildMemoryBlock(const VaultSession& session) {
  std::optional<std::string> text = readMemory(session);
  // Any failed read gives the empty form. A document that exists but is blank takes the other
  // form, with an empty body.
  if (!text) return "\n\n【长期记忆】（当前为空）\n" + maintenanceText();
  std::string body(utf8::TrimSpace(*text));
  // Trimmed before counting, so outer blanks use up none of the limit. The notice is added after
  // the cut and comes on top of it.
  if (utf8::RuneCount(body) > kMemoryBlockMaxRunes) {
    body = utf8::TruncateRunes(body, kMemoryBlockMaxRunes) +
           "\n…（记忆过长已截断，建议用 save_memory 的 rewrite 模式整理精简）";
  }
  return "\n\n【长期记忆】以下内容来自 system/ai-memory.md，是用户此前明确要求记住的偏好与约定，对所有会话生效，回答与排版必须遵守：\n" +
         body + "\n" + maintenanceText();
}

ChatToolResult execSaveMemory(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args =
      readToolArgs("save_memory", args_text, {{"content", ToolArgKind::kString}, {"mode", ToolArgKind::kString}});
  if (!args.ok()) return textOnly(args.error().message());
  const std::string content = args->Str("content");
  if (content.empty()) return textOnly("写入失败: content 为空，请把要记住的内容写进 content 参数");
  // Taken as written, unlike the trimmed content: " rewrite" is refused.
  const std::string mode = args->Raw("mode");
  if (!mode.empty() && mode != "append" && mode != "rewrite") {
    return textOnly(Sprintf("写入失败: 未知 mode %q，只支持 append 或 rewrite", mode));
  }
  const bool rewrite = mode == "rewrite";
  // Keeps a missing document apart from an empty one: the first gets the header and a null base,
  // the second neither.
  const std::optional<std::string> current = readMemory(session);
  std::string text, label, entry;
  if (rewrite) {
    text = content;
    label = "整理记忆";
  } else {
    // Trailing line breaks shrink to one, and the one put before the entry leaves a single empty
    // line between: "a\n\n\n" becomes "a\n\n- [date] x\n".
    std::string start;
    if (current) {
      start = *current;
      while (!start.empty() && start.back() == '\n') start.pop_back();
      start += '\n';
    } else {
      start = kMemoryHeader;
    }
    // The comparison leaves the date out, so a preference saved on an earlier day is a duplicate.
    // No event is returned, hence no card.
    if (holdsEntry(start, content)) {
      QLOG("[chat] save_memory skipped: entry already stored");
      return textOnly("该偏好已在长期记忆中，无需重复存入。");
    }
    entry = "- [" + todayLocal() + "] " + content;
    text = start + "\n" + entry + "\n";
    label = content;
  }
  QLOG("[chat] save_memory staged mode=%s content_chars=%d file_bytes=%d", rewrite ? "rewrite" : "append",
       utf8::RuneCount(content), text.size());
  ToolEvent ev;
  ev.Kind = "memory_pending";
  ev.Path = utf8::TruncateRunes(label, 60);
  ev.Content = text;
  ev.Transient = {{"mode", rewrite ? "rewrite" : "append"},
                  {"entry", entry},
                  {"base", current ? json(*current) : json(nullptr)}};
  std::string reply =
      "长期记忆的写入方案已生成并受理。请告知用户：在回复下方的卡片上可以「查看改动」逐行对照，点「应用修改」后才会真正写入 "
      "system/ai-memory.md、对之后的所有会话生效；你无法也不应代替用户确认。因此不要在回复中断言已记住。";
  // Measured in bytes on the new text, so the entry being added can itself take it past the limit.
  if (text.size() > kMemoryLongBytes) reply += "注意：记忆文件已较长，建议适时用 rewrite 模式合并整理条目。";
  return {std::move(reply), std::move(ev), std::nullopt};
}

std::vector<ChatTool> memoryTools() {
  auto str = [](std::string_view d) { return json{{"type", "string"}, {"description", d}}; };
  json mode = str("append=追加一条（默认）；rewrite=整体重写记忆文件");
  mode["enum"] = {"append", "rewrite"};
  std::vector<ChatTool> tools;
  tools.push_back(
      {chatToolDef("save_memory",
                   "把需要长期记住的用户偏好、约定或事实写入长期记忆文件（system/ai-memory.md），记忆会注入之后所有会话。"
                   "当用户说「记住…」「以后都…」「每次都…」，或对输出格式/排版/风格提出要求（如「每个大类下用编号列表展示」）时调用。"
                   "mode 留空或 append 追加一条记忆；mode=rewrite 时用 content 整体重写记忆文件（用于删除、合并或整理条目）。"
                   "记忆不会立即写入：用户会在回复下方的卡片上查看改动并点「应用修改」后才真正生效，因此调用成功只代表已受理，不要声称已记住。" +
                       std::string(kProposalRule) + "\n",
                   {{"type", "object"},
                    {"properties",
                     {{"content", str("append 模式：一条简洁、可执行的记忆表述（如「总结类回答每个大类下用 1. 2. 3. 编号列表展示」），"
                                      "不带日期前缀；rewrite 模式：重写后的记忆文件完整 Markdown 内容")},
                      {"mode", mode}}},
                    {"required", {"content"}}}),
       [](const Context&, chatTurnState& state, const ToolCallPart& call) {
         return execSaveMemory(state.session, call.arguments);
       }});
  return tools;
}

}  // namespace qel
