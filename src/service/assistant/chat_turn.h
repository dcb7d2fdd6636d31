// One turn of the chat assistant: it creates or continues a conversation,
// stores the user's message, assembles the prompt, runs the model in rounds
// with the chat tools, passes text and tool events to its caller as they
// happen, and stores the reply with its events, model and token counts,
// also when the turn fails or is stopped part-way.
//
// The turn keeps the vault session it started in and checks before every
// write that it is still the open vault. Its writes go through the
// conversation store, which serialises the changes of one conversation.
#ifndef QEL_SERVICE_ASSISTANT_CHAT_TURN_H_
#define QEL_SERVICE_ASSISTANT_CHAT_TURN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "models/conversation.h"
#include "service/assistant/chat_prompt.h"
#include "service/assistant/chat_tools.h"
#include "service/vault/vault_session.h"

namespace qel {

// At most this many model rounds; the last offers no tools.
inline constexpr int kMaxChatRounds = 8;
// The time a whole turn may take (its caller's limit): model rounds, tools
// and saving. A turn cut off by it stores what streamed and fails.
inline constexpr std::chrono::seconds kChatTurnLimit{300};

struct ChatTurnRequest {
  uint64_t conversation_id = 0;  // 0 starts a new conversation
  std::string message;           // may be blank when images or files come with it
  std::vector<std::string> images;  // "/attachments/..." URLs
  bool deep_thinking = false;
  std::vector<FileAttachment> files;
  std::vector<std::string> refs;  // @-referenced chat links
  std::string model_choice;       // "" or "auto": automatic
  std::string current_doc;        // chat link of the item open in the page
  bool regenerate = false;        // answer the last question again, replacing its reply
};

// Called on the turn's own thread, in order, never at once.
struct ChatTurnCallbacks {
  // Once the conversation exists, before anything is stored or streamed.
  std::function<void(uint64_t conversation_id)> on_conversation;
  // Each tool event, right after its tool ran.
  std::function<void(const ToolEvent&)> on_event;
  // Each piece of reply text; an error ends the round with it. Required.
  std::function<Error(std::string_view text)> on_delta;
};

struct ChatTurnResult {
  uint64_t conversation_id = 0;  // 0 only when the conversation could not be made
  std::string reply;             // as stored
  std::vector<RetrievedDoc> sources;  // documents read, in first-read order, each once
  std::string model;
  // Absent when the turn ended before its first round, or its reply could
  // not be stored.
  std::optional<TokenUsage> usage;
  Error err;
};

ChatTurnResult StreamChat(const Context& ctx, const VaultSession& session, const ChatTurnRequest& req,
                          const ChatTurnCallbacks& callbacks);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CHAT_TURN_H_
