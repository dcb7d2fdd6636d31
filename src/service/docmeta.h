// The metadata worker: the summaries, tags and vectors derived from each
// document's text.
//
// Only the calls the document index and the delete make are declared so
// far; their bodies are in service/pending_features.cpp until this feature lands.
#ifndef QEL_SERVICE_DOCMETA_H_
#define QEL_SERVICE_DOCMETA_H_

#include <cstdint>

namespace qel {

struct VaultSession;

// Adds document `doc_id` to the worker's set of changed documents, whose
// derived data it makes again.
void MarkDocMetaDirty(const VaultSession& session, uint64_t doc_id);
// Drops the pending work of a document that is being deleted.
void CancelDocMeta(const VaultSession& session, uint64_t doc_id);

}  // namespace qel

#endif  // QEL_SERVICE_DOCMETA_H_
