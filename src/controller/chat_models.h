// The chat panel's model picker.
#ifndef QEL_CONTROLLER_CHAT_MODELS_H_
#define QEL_CONTROLLER_CHAT_MODELS_H_

#include "common/http.h"

namespace qel {

// GET /api/chat/models: 200 {"models": [{"id", "label", "thinking",
// "platform", "domain", "key_fp"}, ...]} (the last three only when set);
// 500 {"error"} when the AI configuration cannot be read.
Response HandleListChatModels(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_CHAT_MODELS_H_
