// What tests read and write of the conversation files (service/assistant/conversation_file.h).
#ifndef QEL_SERVICE_ASSISTANT_CONVERSATION_FILE_TEST_UTIL_H_
#define QEL_SERVICE_ASSISTANT_CONVERSATION_FILE_TEST_UTIL_H_

#include <string_view>

#include "service/assistant/conversation_file.h"

namespace qel {

// Reads and decodes chatFilePath(uuid); a read error comes back unchanged
// (IsError(err, kErrNotExist) for a missing file), a decoding one as
// "parse conversation file <uuid>: ...".
Result<conversationFile> readConversationFile(const VaultSession& session, std::string_view uuid);

// writeConversationFileText of `f` encoded.
Error writeConversationFile(const VaultSession& session, std::string_view uuid, const conversationFile& f);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONVERSATION_FILE_TEST_UTIL_H_
