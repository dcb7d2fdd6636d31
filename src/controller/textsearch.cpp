/*
 * Turns the query string into one search over the current vault session and writes the matching
 * files, in the order found, as the JSON answer.
 */
#include "controller/textsearch.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "controller/reply.h"
#include "service/search/textsearch.h"
#include "service/vault/vault_session.h"

namespace qel {

Response HandleTextSearch(const Request& req) {
  using ojson = nlohmann::ordered_json;
  const std::string query = req.Query("q");
  const bool regex = req.Query("regex") == "1";
  // Checked in plain mode alone: the text is sent back as "query", and JSON strings have to be
  // UTF-8.
  if (!regex && !utf8::Valid(query)) return MessageReply(req, 400, "api.error.the_search_text_is_not_valid_utf_8_de66b0");
  Result<TextSearchResult> found =
      TextSearch(CurrentSession(), query, req.Query("case") == "1", req.Query("word") == "1", regex, req.ctx);
  if (!found.ok()) {
    // This shape has no "query" or "truncated", so a client has to look for regex_error before it
    // reads those.
    if (regex) return JSON(200, ojson{{"files", ojson::array()}, {"total", 0}, {"regex_error", true}});
    return DetailReply(req, 500, "api.error.search_failed_81665c", found.error());
  }
  ojson files = ojson::array();
  for (const TextFileMatch& f : found->Files) files.push_back(TextFileMatchToJSON(f));
  return JSON(200, ojson{{"query", query},
                         {"files", std::move(files)},
                         {"total", found->Total},
                         {"truncated", found->Truncated}});
}

}  // namespace qel
