// The ranked document search: the full-text and the semantic query side by
// side, merged by reciprocal-rank fusion and, where a DashScope rerank model
// is configured, reordered and cut by the DashScope text-rerank service.
//
//   Result<std::vector<SearchResult>> hits = Search(CurrentSession(), "数据库 索引");
//
// Serves GET /api/search and the assistant's document-search tool.
#ifndef QEL_SERVICE_SEARCH_SEARCH_H_
#define QEL_SERVICE_SEARCH_SEARCH_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "service/search/chunkindex.h"

namespace qel {

struct VaultSession;

// At most this many results, from each half and in the fused list.
inline constexpr int kSearchLimit = 20;

// Hybrid search of the session's vault; at most kSearchLimit results. Fails
// only when the full-text half fails; a failed or cut semantic half is
// logged and left out. Everything runs under `ctx`: when it ends (its
// caller has gone) the full-text half stops and the search fails with ctx's
// error, and the semantic half (10 s at most) and the rerank (5 s at most)
// stop their model calls, or make none.
Result<std::vector<SearchResult>> Search(const VaultSession& session, std::string_view query,
                                         const Context& ctx = Context::Background());

// {"id", "title", "rel_path", "category", "snippet"}.
nlohmann::ordered_json SearchResultToJSON(const SearchResult& r);

// Reciprocal-rank fusion (1/(60 + rank) from each list, summed per document
// id), cut to n. A document in both lists keeps the keyword result, taking
// the semantic snippet when its own is empty; equal scores go to the better
// keyword rank (documents found only semantically rank after all keyword
// ones).
std::vector<SearchResult> rrfFuse(const std::vector<SearchResult>& keyword, const std::vector<SearchResult>& semantic,
                                  int n);

// The rerank model and key, when rerank applies: the configuration loads, a
// rerank model is set, the rerank slot's endpoint is a preset that reranks,
// the embedding endpoint has a key and shares the rerank endpoint's
// credential domain. ok false otherwise.
struct RerankSetting {
  std::string model;
  std::string key;
  bool ok = false;
};
RerankSetting rerankConfig();

// One result of the rerank service.
struct rerankHit {
  int64_t Index = 0;  // position in the submitted documents
  double RelevanceScore = 0;
};

// One call of the text-rerank service at RerankServiceURL (the address the
// rerank connection test uses too, service/ai/aiprobe.h), bounded only by ctx. A status other
// than 200 gives "rerank API status %d: %s %s" (status, code, message); an
// answer that does not decode "rerank API malformed response: %w".
Result<std::vector<rerankHit>> rerankCall(const Context& ctx, std::string_view model, std::string_view key,
                                          std::string_view query, int top_n, const std::vector<std::string>& documents);

// The list reordered and cut by the rerank service; the list unchanged when
// rerank does not apply, the list has fewer than two results, or the call
// fails or gives no usable hit. The call has 5 seconds within ctx; none is
// made once ctx has ended.
std::vector<SearchResult> RerankSearchResults(std::string_view query, const std::vector<SearchResult>& list,
                                              const Context& ctx = Context::Background());

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_SEARCH_H_
