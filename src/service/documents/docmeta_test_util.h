// What tests change and watch of the metadata worker (service/documents/docmeta.h).
#ifndef QEL_SERVICE_DOCUMENTS_DOCMETA_TEST_UTIL_H_
#define QEL_SERVICE_DOCUMENTS_DOCMETA_TEST_UTIL_H_

#include <cstddef>

#include "service/documents/docmeta.h"

namespace qel {

// Tests: replaces the calls (DefaultDocMetaDeps() restores them) and waits
// until no job is queued or running.
void SetDocMetaDepsForTest(DocMetaDeps deps);
void WaitDocMetaIdleForTest();
// Tests: the number of armed timers and of dirty documents of the
// session's vault.
size_t DocMetaPendingForTest(const VaultSession& session);
size_t DocMetaDirtyForTest(const VaultSession& session);

// Drops the armed timers, the dirty set and the queued jobs of the
// session's vault, cancels the AI calls of its jobs in progress and clears
// the failure count (the vault's close does the same).
void stopDocMetaWork(const VaultSession& session);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCMETA_TEST_UTIL_H_
