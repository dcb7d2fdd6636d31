// The assistant's long-term memory, the document system/ai-memory.md that
// every chat turn carries.
#ifndef QEL_SERVICE_ASSISTANT_MEMORY_H_
#define QEL_SERVICE_ASSISTANT_MEMORY_H_

#include <string>

#include "service/vault/vault_session.h"

namespace qel {

// The memory as a block for the model, beginning with two line breaks and
// "【长期记忆】"; "" while there is none.
std::string buildMemoryBlock(const VaultSession& session);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_MEMORY_H_
