/*
 * Takes the q parameter, runs it through the document search of the current session and puts the
 * hits, in the order the search returned them, into one JSON reply.
 */
#include "controller/search.h"

#include <nlohmann/json.hpp>

#include "controller/reply.h"
#include "service/search/search.h"
#include "service/vault/vault_session.h"

namespace qel {

Response HandleSearch(const Request& req) {
  using ojson = nlohmann::ordered_json;
  const std::string query = req.Query("q");
  if (query.empty()) return MessageReply(req, 400, "api.error.please_provide_search_keywords_64e50b");
  Result<std::vector<SearchResult>> found = Search(CurrentSession(), query, req.ctx);
  if (!found.ok()) return DetailReply(req, 500, "api.error.search_failed_81665c", found.error());
  ojson results = ojson::array();
  for (const SearchResult& r : *found) results.push_back(SearchResultToJSON(r));
  // Counted before the reply is built: its initializers run left to right, so results has been
  // moved from by the time total is written.
  const size_t total = results.size();
  return JSON(200, ojson{{"query", query}, {"results", std::move(results)}, {"total", total}});
}

}  // namespace qel
