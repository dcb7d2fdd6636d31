// The chat tools: their definitions as the model is offered them, the
// dispatch of a model's tool call to its executor, the per-turn state the
// tools share with the turn, and the folder snapshot every turn carries.
//
// Tools never change the vault: a writing tool returns a proposal event
// that the page shows as a card for the user to confirm.
#ifndef QEL_SERVICE_ASSISTANT_CHAT_TOOLS_H_
#define QEL_SERVICE_ASSISTANT_CHAT_TOOLS_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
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

// The registry: the tools in the order they are offered, and web_search,
// which a turn offers only when a web-search model is configured.
struct ChatToolSet {
  std::vector<ChatTool> tools;
  std::optional<ChatTool> webSearch;
};

// The definitions of the tools offered in rounds 1 to 7, shared unchanged
// by every turn.
std::shared_ptr<const std::vector<nlohmann::json>> chatToolDefs();
// The web_search definition; null when there is no such tool.
nlohmann::json webSearchToolDef();

// Runs the call's tool by its function name; an unknown name answers the
// model "未知工具 ..." and nothing else.
ChatToolResult execChatToolCall(const Context& ctx, chatTurnState& state, const ToolCallPart& call);

// Puts `set` in place of the registry (for tests); returns the one before.
// Only while no turn runs.
ChatToolSet ReplaceChatTools(ChatToolSet set);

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
