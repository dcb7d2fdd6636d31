#include "controller/revisions.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controller/reply.h"
#include "service/assets/asset.h"
#include "service/assets/sticky.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;

// The revision of one item: "" for a path refused, an item that cannot
// exist (a sticky id of the wrong form) or a kind unknown, since nothing
// can be told of such an item; an error when its file could not be read.
Result<std::string> RevisionOfItem(const VaultSession& session, const std::string& kind, const std::string& path) {
  Result<std::string> revision = std::string();
  if (kind == "doc") {
    revision = DocRevision(session, path);
  } else if (kind == "sticky") {
    revision = StickyRevision(session, path);
  } else if (const AssetKind* asset = FindAssetKind(kind)) {
    revision = AssetRevision(session, *asset, path);
  }
  if (!revision.ok() && (IsBadPathError(revision.error()) || FailureStatus(revision.error(), 500) == 404)) {
    return std::string();
  }
  return revision;
}

}  // namespace

Response HandleItemRevisions(const Request& req) {
  json body;
  if (!ParseBodyObject(req, &body)) return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  auto items = body.find("items");
  if (items == body.end() || !items->is_array() || items->size() > kMaxRevisionItems) {
    return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  }
  std::vector<std::pair<std::string, std::string>> asked;
  asked.reserve(items->size());
  for (const json& item : *items) {
    std::string kind, path;
    if (!item.is_object() || !BindText(item, "kind", kind) || !BindText(item, "path", path)) {
      return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
    }
    asked.emplace_back(std::move(kind), std::move(path));
  }
  const VaultSession session = CurrentSession();
  json revisions = json::array();
  for (const auto& [kind, path] : asked) {
    if (path.empty()) {
      revisions.push_back(std::string());
      continue;
    }
    Result<std::string> revision = RevisionOfItem(session, kind, path);
    // A file that could not be read is not "no revision": the reply says so.
    if (!revision.ok()) return FailureReply(req, 500, revision.error());
    revisions.push_back(std::move(revision).value());
  }
  return JSON(200, json{{"revisions", std::move(revisions)}});
}

}  // namespace qel
