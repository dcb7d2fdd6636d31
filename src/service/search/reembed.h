// The re-embedding of the open vault after the embedding identity changed:
// every stored vector is invalidated and the stale-document sweep schedules
// the documents for the metadata worker, which embeds them again. The
// settings page follows its progress.
#ifndef QEL_SERVICE_SEARCH_REEMBED_H_
#define QEL_SERVICE_SEARCH_REEMBED_H_

#include <cstdint>

#include "service/vault/vault_session.h"

namespace qel {

// Invalidates every vector of the open vault and starts the sweep as a
// background task. True only when both happened; a failure is logged.
bool StartReembedding();

struct ReembedProgress {
  bool Active = false;  // a re-embedding started in this vault is not done
  int64_t Total = 0;    // documents of the vault
  int64_t Done = 0;     // documents whose vectors are current
  int64_t Failed = 0;   // documents whose embedding failed for now
};

// The progress of the re-embedding last started for the open vault. It
// stays active while embedding is on and some document is neither current
// (vec_hash "v3:" and its content hash) nor marked failed for its text.
ReembedProgress CurrentReembedProgress();

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_REEMBED_H_
