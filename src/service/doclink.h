// Links between documents: the outgoing links of each document and the
// links that name a document not indexed yet.
//
// Only the calls the document index makes are declared so far; their
// bodies are in service/pending_features.cpp until this feature lands.
#ifndef QEL_SERVICE_DOCLINK_H_
#define QEL_SERVICE_DOCLINK_H_

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace qel {

struct Document;
struct VaultSession;

// Replaces the outgoing links of document `doc_id` with those of `text`.
Error SyncDocLinks(const VaultSession& session, uint64_t doc_id, std::string_view text);

// Resolves the unresolved links of other documents that name `doc`, which
// has just been indexed for the first time.
Error ReconnectDanglingLinks(const VaultSession& session, const Document& doc);

}  // namespace qel

#endif  // QEL_SERVICE_DOCLINK_H_
