// The chunk and embedding index of the documents: every document cut into
// heading-aware chunks (service/search/chunker.h), each chunk embedded by the
// configured embedding endpoint (service/ai/embedding.h) and stored in
// doc_chunks; and the semantic search over the cached vectors
// (service/search/vectorcache.h).
#ifndef QEL_SERVICE_SEARCH_CHUNKINDEX_H_
#define QEL_SERVICE_SEARCH_CHUNKINDEX_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel {

struct VaultSession;

// One hit of a document search (semantic, hybrid, the assistant's tool).
struct SearchResult {
  uint64_t ID = 0;       // "id"
  std::string Title;     // "title"
  std::string RelPath;   // "rel_path"
  std::string Category;  // "category"
  std::string Snippet;   // "snippet", may be empty
};

// Splits a document into chunks, embeds the ones whose text or embedding
// identity changed, replaces the document's chunk rows and finally sets its
// vec_hash to "v3:" + content_hash. Any failure returns before vec_hash is set.
Error SyncDocChunks(const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                    std::string_view text, std::string_view content_hash);

// The k documents whose best chunk is most similar to the query. Empty and
// no error while embedding is off.
Result<std::vector<SearchResult>> SemanticSearch(const Context& ctx, const VaultSession& session,
                                                 std::string_view query, int k);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_CHUNKINDEX_H_
