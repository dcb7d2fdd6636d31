// The chat tools: their definitions as the model is offered them, the
// dispatch of a model's tool call to its executor, the per-turn state the
// tools share with the turn, and the folder snapshot every turn carries.
//
// Tools never change the vault: a writing tool returns a proposal event
// that the page shows as a card for the user to confirm.
#ifndef QEL_SERVICE_ASSISTANT_CHAT_TOOLS_H_
#define QEL_SERVICE_ASSISTANT_CHAT_TOOLS_H_

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "models/conversation.h"
#include "models/token_usage.h"
#include "service/ai/openai_client.h"
#include "service/vault/vault_session.h"

namespace qel {

// A document the assistant read in a turn; the turn's sources.
struct RetrievedDoc {
  std::string RelPath;  // JSON "rel_path"
  std::string Title;    // JSON "title"
};

// What a turn's tools share with it.
struct chatTurnState {
  VaultSession session;  // the vault the turn started in
  // The turn's token total; the web search adds its own counts into it.
  std::optional<TokenUsage> usage = TokenUsage{};
  // Documents read in full in this turn: a second full read of one gets a
  // short notice.
  std::set<std::string> readPaths;
};

// What one tool call gives back: the text for the model, and optionally an
// event for the page and a source document.
struct ChatToolResult {
  std::string text;
  std::optional<ToolEvent> event;
  std::optional<RetrievedDoc> source;
};

using ChatToolFn = std::function<ChatToolResult(const Context&, chatTurnState&, const ToolCallPart&)>;

struct ChatTool {
  nlohmann::json def;  // {"type": "function", "function": {"name", "description", "parameters"}}
  ChatToolFn exec;
};

// A tool definition: `parameters` is the JSON Schema object of its
// arguments; the strict flag stays off.
nlohmann::json chatToolDef(std::string_view name, std::string_view description, nlohmann::json parameters);

// The registry: the tools in the order they are offered, and web_search,
// which a turn offers only when a web-search model is configured.
struct ChatToolSet {
  std::vector<ChatTool> tools;
  std::optional<ChatTool> webSearch;
};

// The order in which the tools are offered: builtinChatTools sorts the
// features' tools by it. A new tool takes its place here.
inline constexpr std::array<std::string_view, 17> kChatToolOrder = {
    "list_docs",       "search_docs",   "grep_docs",     "find_by_name",
    "read_doc",        "create_doc",    "delete_doc",    "create_mindmap",
    "read_mindmap",    "update_mindmap", "create_whiteboard", "create_whiteboard_elements",
    "save_memory",     "list_stickies", "read_sticky",   "create_sticky",
    "update_sticky",
};

// The paragraph on proposals that the descriptions and results of the
// writing tools carry word for word: wanting a change and agreeing to save
// it are two things.
inline constexpr std::string_view kProposalRule =
    "修改意图与保存授权必须分开：用户明确要求修改、补全或完善已有内容，且当前具备对应修改能力、目标明确、信息足够时，"
    "直接准备可审阅的修改提案。生成提案不需要再次口头确认，不要先问「是否现在执行」，不要让用户自行调用工具，"
    "也不要只说「我可以帮你修改」或只给修改建议就结束。只有关联或 @ 引用不代表要求修改；"
    "用户说「只要建议」「先列方案」「不要修改」时只回答，不准备修改提案。"
    "目标有歧义或截图关键内容无法辨认时，先针对缺失信息提问，不要猜测后提交。"
    "提案本身不保存，用户确认应用后才落盘；生成前不得声称有提案，确认前不得声称文件已修改。"
    "没有对应修改能力时如实说明，不用创建新文件冒充已修改，也不要承诺不存在的修改卡。";

// The built tools in the order of kChatToolOrder, with web_search. Each
// feature's file contributes its tools here.
ChatToolSet builtinChatTools();

// --- Arguments ----------------------------------------------------------------
//
// Every tool reads its arguments text with readToolArgs: one JSON object,
// each listed member of its kind; a member that is missing or null is
// empty, members not listed are ignored. Refused, with the text
// "<tool> 参数解析失败: <why>": a text over kToolArgsMaxBytes, nesting deeper
// than kToolArgsMaxDepth (the JSON library recurses over nested values), a
// text that is not JSON or not an object, and a member of another kind.

inline constexpr size_t kToolArgsMaxBytes = size_t{16} << 20;  // below the document save's body limit
inline constexpr int kToolArgsMaxDepth = 128;

enum class ToolArgKind { kString, kBool, kNumber, kObject, kArray };

struct ToolArgSpec {
  std::string_view name;
  ToolArgKind kind;
};

class ToolArgs {
 public:
  ToolArgs() = default;
  explicit ToolArgs(nlohmann::json object) : obj_(std::move(object)) {}
  // A string member trimmed of white space; "" when empty.
  std::string Str(std::string_view name) const;
  // A string member as sent.
  std::string Raw(std::string_view name) const;
  // A boolean member; false when empty.
  bool Flag(std::string_view name) const;
  // Any member; null when empty.
  const nlohmann::json* Get(std::string_view name) const;

 private:
  nlohmann::json obj_;
};

// "<tool> 参数解析失败: <why>", the refusal of a call's arguments (logged).
std::string toolArgsRefusal(std::string_view tool, std::string_view why);

// `blank_is_empty`: a text of white space only reads as no members.
Result<ToolArgs> readToolArgs(std::string_view tool, std::string_view text, std::initializer_list<ToolArgSpec> spec,
                              bool blank_is_empty = false);

// The definitions of the tools offered in rounds 1 to 7, shared unchanged
// by every turn.
std::shared_ptr<const std::vector<nlohmann::json>> chatToolDefs();
// The web_search definition; null when there is no such tool.
nlohmann::json webSearchToolDef();

// Runs the call's tool by its function name; an unknown name answers the
// model "未知工具 ..." and nothing else, a call whose arguments were cut
// while they streamed (arguments_cut) the refusal of over-long arguments.
ChatToolResult execChatToolCall(const Context& ctx, chatTurnState& state, const ToolCallPart& call);

// The folder tree under personal/post as a text block beginning with two
// line breaks, bounded in size.
std::string buildDirSnapshot(const VaultSession& session);

// A sticky proposal's card: its id, title and list from the event's
// content ({"id", "title", "list"}); the title defaults to the id. Without
// either member: (path, path, "", not valid).
struct StickyEventMeta {
  std::string id;
  std::string title;
  std::string list;
  bool valid = false;
};
StickyEventMeta parseStickyEventMeta(const ToolEvent& ev);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CHAT_TOOLS_H_
