// The message list a chat turn sends the model: the system prompt, the
// long-term memory, a rolling summary of older messages, the history as the
// model should see it again, the turn's context block and the new message
// with its images. Earlier replies lose their hidden patch blocks and
// system annotations, and a reply that used tools is followed by a note of
// what really happened, so the model neither repeats patches nor trusts
// claims of writes that never took place.
#ifndef QEL_SERVICE_ASSISTANT_CHAT_HISTORY_H_
#define QEL_SERVICE_ASSISTANT_CHAT_HISTORY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/conversation.h"
#include "service/ai/llm.h"
#include "service/vault/vault_session.h"

namespace qel {

// Where the verbatim window of a conversation's history starts: the index
// of the message at which the summed lengths (in characters) of the newest
// contents reach 12000, that message included; 0 when the sum never gets
// there. The older messages before it are what the rolling summary covers.
size_t verbatimWindowStart(const std::vector<ChatMessage>& msgs);

// A stored message as the model sees it again: the message (when anything
// is left of it) and the system note on its tool actions or on a card it
// claimed without any (when there is one).
std::vector<ModelMessage> renderHistoryMessage(const ChatMessage& m);

// The list for one turn of a conversation. `image_parts` (the turn's
// images, made by the chat images) join the newest message when it is the
// user's. The message of uuid `replaced_uuid` (the reply a regenerated turn
// replaces; "" for none) is left out. Fails only when the messages cannot
// be read.
Result<std::vector<ModelMessage>> buildMessages(const VaultSession& session, uint64_t conversation_id,
                                                const std::string& system_prompt, const std::string& memory_block,
                                                const std::string& context_block,
                                                const std::vector<ContentPart>& image_parts,
                                                std::string_view replaced_uuid = {});

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CHAT_HISTORY_H_
