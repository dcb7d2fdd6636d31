// Placeholders for the calls into features not built yet: the image
// captions, the chat tools with their registry and the folder snapshot,
// and the long-term memory. Each does
// nothing (or offers nothing) for now; its body moves to the feature's own
// file when that feature lands, and this file goes away with the last of
// them.
#include <mutex>

#include "common/format.h"
#include "service/ai/caption.h"
#include "service/assistant/chat_tools.h"
#include "service/assistant/memory.h"

namespace qel {

// The captions: not built yet.
CaptionedText InlineImageCaptions(const Context&, const VaultSession&, std::string_view markdown) {
  return {std::string(markdown), 0};
}

// The chat tools: none is built yet, so none is offered; tests put theirs
// in place with ReplaceChatTools.
namespace {

// The registry and the definitions made from it, replaced whole under the
// lock; a turn keeps the definitions it was given.
struct ChatToolRegistry {
  std::mutex mu;
  std::shared_ptr<const ChatToolSet> set = std::make_shared<ChatToolSet>();
  std::shared_ptr<const std::vector<nlohmann::json>> defs = std::make_shared<std::vector<nlohmann::json>>();
};

ChatToolRegistry& Registry() {
  static ChatToolRegistry* r = new ChatToolRegistry;
  return *r;
}

std::shared_ptr<const ChatToolSet> CurrentTools() {
  std::lock_guard<std::mutex> lock(Registry().mu);
  return Registry().set;
}

}  // namespace

std::shared_ptr<const std::vector<nlohmann::json>> chatToolDefs() {
  std::lock_guard<std::mutex> lock(Registry().mu);
  return Registry().defs;
}

nlohmann::json webSearchToolDef() {
  std::shared_ptr<const ChatToolSet> set = CurrentTools();
  return set->webSearch ? set->webSearch->def : nlohmann::json();
}

ChatToolSet ReplaceChatTools(ChatToolSet set) {
  auto defs = std::make_shared<std::vector<nlohmann::json>>();
  for (const ChatTool& t : set.tools) defs->push_back(t.def);
  auto next = std::make_shared<const ChatToolSet>(std::move(set));
  std::lock_guard<std::mutex> lock(Registry().mu);
  ChatToolSet old = *Registry().set;
  Registry().set = std::move(next);
  Registry().defs = std::move(defs);
  return old;
}

ChatToolResult execChatToolCall(const Context& ctx, chatTurnState& state, const ToolCallPart& call) {
  std::shared_ptr<const ChatToolSet> set = CurrentTools();
  auto named = [&](const ChatTool& t) {
    auto fn = t.def.find("function");
    return fn != t.def.end() && fn->is_object() && fn->value("name", "") == call.name;
  };
  for (const ChatTool& t : set->tools) {
    if (named(t)) return t.exec(ctx, state, call);
  }
  if (set->webSearch && named(*set->webSearch)) return set->webSearch->exec(ctx, state, call);
  return {Sprintf("未知工具 %q，只能调用本轮系统提示中列出的工具", call.name), std::nullopt, std::nullopt};
}

// The folder snapshot comes with the tools.
std::string buildDirSnapshot(const VaultSession&) { return ""; }

// The memory: not built yet, so no block.
std::string buildMemoryBlock(const VaultSession&) { return ""; }

}  // namespace qel
