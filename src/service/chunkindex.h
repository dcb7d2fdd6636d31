// The chunk and embedding index of the documents.
//
// Declared here for the metadata worker and the reconciliation; the bodies
// are in service/pending_features.cpp (embedding off) until the chunk index
// lands in service/chunkindex.cpp.
#ifndef QEL_SERVICE_CHUNKINDEX_H_
#define QEL_SERVICE_CHUNKINDEX_H_

#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

struct VaultSession;

// Splits a document into chunks, embeds the ones whose text or embedding
// identity changed, replaces the document's chunk rows and finally sets its
// vec_hash to "v3:" + content_hash. Any failure returns before vec_hash is set.
Error SyncDocChunks(const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                    std::string_view text, std::string_view content_hash);

// True when the AI configuration can be read, names an embedding model and
// has credentials for its endpoint.
bool embeddingEnabled();

}  // namespace qel

#endif  // QEL_SERVICE_CHUNKINDEX_H_
