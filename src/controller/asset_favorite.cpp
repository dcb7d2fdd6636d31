/*
 * Answers the favourites requests by checking their input, calling the favourites service with the
 * current session and wrapping the result as JSON. The kind must pass FindAssetKind before the
 * service is called, so an unknown kind ends in a 400 without reaching it. Adding reads kind and
 * path from a JSON body, while the other handlers read the query.
 */
#include "controller/asset_favorite.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "common/timefmt.h"
#include "controller/reply.h"
#include "service/assets/asset.h"
#include "service/assets/asset_favorite.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kUnknownKind[] = "api.error.unknown_type_e9649f";
constexpr char kPathMissing[] = "api.error.please_provide_a_path_3b8030";
constexpr size_t kMaxListLimit = 200;

// The query limit: a decimal from 0 to 200; anything else is 0 (no limit).
size_t LimitOf(const Request& req) {
  // Without the parameter the text is "0"; an empty "limit=" holds no digits, fails to parse and
  // gives 0 as well.
  const std::string text = req.HasQuery("limit") ? req.Query("limit") : "0";
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text: "20x" parses as 20 but stops at the x, so it gives 0. The
  // top is inclusive and nothing is clamped: 200 stays 200, 201 gives 0.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > static_cast<long long>(kMaxListLimit)) {
    return 0;
  }
  return static_cast<size_t>(n);
}

}  // namespace

Response HandleListAssetFavorites(const Request& req) {
  const std::string kind = req.Query("kind");
  if (!FindAssetKind(kind)) return MessageReply(req, 400, kUnknownKind);
  Result<std::vector<AssetFavoriteItem>> items = ListAssetFavorites(CurrentSession(), kind, LimitOf(req));
  if (!items.ok()) return DetailReply(req, 500, "api.error.failed_to_read_collection_detail_5094f8", items.error());
  ojson list = ojson::array();
  for (const AssetFavoriteItem& item : *items) {
    list.push_back(ojson{{"name", item.Name}, {"path", item.Path}, {"created_at", FormatRFC3339(item.CreatedAt)}});
  }
  return JSON(200, ojson{{"items", list}});
}

Response HandleGetAssetFavorite(const Request& req) {
  const std::string kind = req.Query("kind");
  if (!FindAssetKind(kind)) return MessageReply(req, 400, kUnknownKind);
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kPathMissing);
  // ok() tells whether the lookup worked and *fav is its answer, so a path that is no favourite is
  // a 200 with false.
  Result<bool> fav = IsAssetFavorite(CurrentSession(), kind, path);
  if (!fav.ok()) return DetailReply(req, 400, "api.error.failed_to_query_collection_status_detail_3f9149", fav.error());
  return JSON(200, ojson{{"path", path}, {"favorited", *fav}});
}

Response HandleAddAssetFavorite(const Request& req) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // falls into the 400 below.
  const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  std::string kind, path;
  // The object test comes first so that BindText is not run on anything else. A missing member can
  // bind and leave its string empty, hence the empty checks.
  if (!body.is_object() || !BindText(body, "kind", kind) || !BindText(body, "path", path) || kind.empty() ||
      path.empty()) {
    return MessageReply(req, 400, "api.error.please_provide_the_type_and_path_9af677");
  }
  if (!FindAssetKind(kind)) return MessageReply(req, 400, kUnknownKind);
  if (Error err = AddAssetFavorite(CurrentSession(), kind, path)) {
    return DetailReply(req, 500, "api.error.collection_failed_detail_d7ae21", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.favorited")}, {"path", path}});
}

Response HandleRemoveAssetFavorite(const Request& req) {
  const std::string kind = req.Query("kind");
  if (!FindAssetKind(kind)) return MessageReply(req, 400, kUnknownKind);
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kPathMissing);
  if (Error err = RemoveAssetFavorite(CurrentSession(), kind, path)) {
    return DetailReply(req, 500, "api.error.failed_to_cancel_collection_detail_16f2dd", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.unfavorited")}, {"path", path}});
}

}  // namespace qel
