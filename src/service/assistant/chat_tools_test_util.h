// What tests change of the chat tools (service/assistant/chat_tools.h).
#ifndef QEL_SERVICE_ASSISTANT_CHAT_TOOLS_TEST_UTIL_H_
#define QEL_SERVICE_ASSISTANT_CHAT_TOOLS_TEST_UTIL_H_

#include "service/assistant/chat_tools.h"

namespace qel {

// Puts `set` in place of the registry (for tests); returns the one before.
// Only while no turn runs.
ChatToolSet ReplaceChatTools(ChatToolSet set);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CHAT_TOOLS_TEST_UTIL_H_
