// The conversation store: one file per conversation under personal/chat,
// indexed in the database.
//
// Only the call the trash restore makes is declared so far; its body is in
// service/pending_features.cpp until this feature lands.
#ifndef QEL_SERVICE_ASSISTANT_CONVERSATION_H_
#define QEL_SERVICE_ASSISTANT_CONVERSATION_H_

#include <string_view>

#include "common/error.h"

namespace qel {

struct VaultSession;

// Brings the database in line with the file personal/chat/<uuid>.chat.json.
Error reconcileOneConversationFile(const VaultSession& session, std::string_view uuid);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONVERSATION_H_
