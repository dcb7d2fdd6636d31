// Conversation metadata work (topics, history compaction): armed after each
// answer, run when the conversation has been quiet for a while.
#ifndef QEL_SERVICE_ASSISTANT_CONV_META_H_
#define QEL_SERVICE_ASSISTANT_CONV_META_H_

#include <cstdint>

#include "service/vault/vault_session.h"

namespace qel {

// Arms (or re-arms) the conversation's metadata timer in that vault.
void ScheduleConvMeta(const VaultSession& session, uint64_t conversation_id);
// Drops the conversation's pending metadata work (it was deleted).
void CancelConvMeta(const VaultSession& session, uint64_t conversation_id);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONV_META_H_
