/*
 * Answers the favourite routes by turning a request into one call on the current vault session and
 * the outcome into a JSON reply. The status check and the removal take the path from the query,
 * the addition from a JSON body, and all three refuse an empty path before they ask for the
 * session. Nothing is kept here between requests.
 */
#include "controller/favorite.h"

#include <nlohmann/json.hpp>

#include "common/timefmt.h"
#include "controller/reply.h"
#include "service/documents/favorite.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kNoFavoritePath[] = "api.error.please_provide_the_document_path_318201";

}  // namespace

Response HandleListFavorites(const Request& req) {
  // Zero is both the fallback and the lowest value taken: limit=20 passes 20, while limit=500 or
  // no limit at all passes 0, which lists without a cap.
  const int limit = QueryLimit(req, "limit", 0, 0, 100);
  Result<std::vector<FavoriteDoc>> docs = ListFavorites(CurrentSession(), limit);
  if (!docs.ok()) return DetailReply(req, 500, "api.error.failed_to_read_collection_5094f8", docs.error());
  ojson list = ojson::array();
  for (const FavoriteDoc& d : *docs) {
    list.push_back(ojson{{"title", d.Title}, {"rel_path", d.RelPath}, {"created_at", FormatRFC3339(d.CreatedAt)}});
  }
  return JSON(200, ojson{{"docs", std::move(list)}});
}

Response HandleGetFavorite(const Request& req) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kNoFavoritePath);
  Result<bool> fav = IsFavorite(CurrentSession(), path);
  // A failed lookup answers 400 here, while the other three handlers answer a failed call with
  // 500.
  if (!fav.ok()) return DetailReply(req, 400, "api.error.failed_to_query_collection_status_3f9149", fav.error());
  return JSON(200, ojson{{"path", path}, {"favorited", *fav}});
}

Response HandleAddFavorite(const Request& req) {
  json body;
  std::string path;
  // The order matters: BindText reads body, which ParseBodyObject must have filled first. A bad
  // body, a missing path and an empty one share one reply.
  if (!ParseBodyObject(req, &body) || !BindText(body, "path", path) || path.empty()) {
    return MessageReply(req, 400, kNoFavoritePath);
  }
  if (Error err = AddFavorite(CurrentSession(), path)) {
    return DetailReply(req, 500, "api.error.collection_failed_d7ae21", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.favorited")}, {"path", path}});
}

Response HandleRemoveFavorite(const Request& req) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kNoFavoritePath);
  if (Error err = RemoveFavorite(CurrentSession(), path)) {
    return DetailReply(req, 500, "api.error.failed_to_cancel_collection_16f2dd", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.unfavorited")}, {"path", path}});
}

}  // namespace qel
