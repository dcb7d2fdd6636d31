/*
 * Answers the HTTP requests on the assets of the current vault session: listing, reading, saving,
 * deleting, renaming, moving, and handling folders. One set of handlers serves several kinds of
 * asset; the AssetRouteKind passed in supplies the kind to work on and the message keys for its
 * errors. Each handler checks its input, calls the matching asset operation and turns an Error
 * into a status with a message for the request. Documents pass through as JSON text and are not
 * decoded into a value. A read hands out a revision, and a save that sends it back as
 * base_revision can be refused instead of overwriting.
 */
#include "controller/asset.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/jsonutil.h"
#include "common/rawjson.h"
#include "controller/reply.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A JSON object body, or a discarded value.
json BodyObject(const Request& req) {
  // Parsing without exceptions gives a discarded value for malformed text. Arrays and scalars are
  // turned into the same value, so callers need a single is_discarded() check.
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return json(json::value_t::discarded);
  return body;
}

// Binds {src (required), <second> (required when `second_required`), type}.
bool BindMove(const Request& req, const char* second, bool second_required, std::string* src, std::string* dst,
              bool* is_dir) {
  const json body = BodyObject(req);
  if (body.is_discarded()) return false;
  std::string type;
  if (!BindText(body, "src", *src) || !BindText(body, second, *dst) || !BindText(body, "type", type)) return false;
  *is_dir = type == "dir";
  // An empty destination passes only where it is optional: a move with an empty "dst_dir" goes
  // through to MoveAsset, while a rename to an empty name is refused here.
  return !src->empty() && (!second_required || !dst->empty());
}

}  // namespace

Response HandleListAssets(const Request& req, const AssetRouteKind& k) {
  Result<std::vector<AssetNode>> tree = ListAssets(CurrentSession(), *k.kind);
  if (!tree.ok()) return DetailReply(req, 500, k.list_failed, tree.error());
  // AssetTreeText already returns JSON, so it is joined in as text; quoting it would turn the tree
  // into a string.
  return Text(200, "{\"tree\":" + AssetTreeText(*tree) + "}", kJSONContentType);
}

Response HandleGetAsset(const Request& req, const AssetRouteKind& k) {
  const std::string name = req.Query("name");
  if (name.empty()) return MessageReply(req, 400, k.missing_name);
  std::string revision;
  Result<std::string> data = GetAsset(CurrentSession(), *k.kind, name, &revision);
  if (!data.ok()) return DetailReply(req, 400, k.read_failed, data.error());
  // The document goes into the reply as it is, only compacted; a file that
  // is not JSON cannot be embedded.
  Result<std::string> compact = FormatJSON(*data, JSONLayout::kCompact);
  if (!compact.ok()) {
    return DetailReply(req, 400, k.read_failed, Errorf("%s file is not valid JSON", k.kind->word));
  }
  // The reply is put together by hand because the document is already JSON text. Name and revision
  // are plain strings and go through DumpJSON for quotes and escapes: a name a"b is written as
  // "a\"b".
  std::string body = "{\"data\":";
  body += *compact;
  body += ",\"name\":";
  body += DumpJSON(json(name));
  body += ",\"revision\":";
  body += DumpJSON(json(revision));
  body += "}";
  return Text(200, std::move(body), kJSONContentType);
}

Response HandleSaveAsset(const Request& req, const AssetRouteKind& k) {
  // The document keeps its bytes: the body is scanned, not decoded, and
  // `data`, only delimited by the scan, is checked as it is laid out into
  // the file, in one pass.
  constexpr std::string_view kKeys[] = {"name", "data", "base_revision"};
  // Filled in the order of kKeys: 0 is the name, 1 the data, 2 the base revision. The `deferred`
  // argument is an index into the same list, so reordering the keys means changing it too.
  std::optional<std::string_view> found[3];
  if (!ScanJSONMembersDeferring(req.body, kKeys, found, /*deferred=*/1)) return MessageReply(req, 400, k.save_bad_body);
  // An absent name becomes null and a malformed one a discarded value; neither is a string, so the
  // check below refuses both. That check must come before get_ref, which throws on another type.
  const json name = found[0] ? json::parse(*found[0], nullptr, /*allow_exceptions=*/false) : json();
  if (!found[1] || !name.is_string() || name.get_ref<const std::string&>().empty()) {
    return MessageReply(req, 400, k.save_bad_body);
  }
  // Without a base the save replaces whatever the file holds.
  std::optional<std::string> base;
  if (found[2]) {
    // BindBaseRevision expects an object with the member in it, so the scanned value is wrapped in
    // one again.
    const json member{{"base_revision", json::parse(*found[2], nullptr, /*allow_exceptions=*/false)}};
    if (!BindBaseRevision(member, &base)) return MessageReply(req, 400, k.save_bad_body);
  }
  // A view into req.body, not a copy, so the request must stay unchanged until the save and the
  // rescan on failure are done.
  const std::string_view data = *found[1];
  const std::string& n = name.get_ref<const std::string&>();
  // The data sits one level down in the body.
  SavedRevision saved = SaveAssetRevision(CurrentSession(), *k.kind, n, data,
                                          base ? std::optional<std::string_view>(*base) : std::nullopt,
                                          kMaxJSONDepth - 1);
  // The order of the checks decides the status. Invalid JSON comes first, then a refused revision,
  // which is answered with saved.revision, then data the route does not take (400), data too large
  // to store (413), and 500 for the rest. The additional scan runs only after a failure, so a
  // successful save stays at one pass.
  if (Error err = saved.err) {
    // A body that is not valid JSON is refused as such, whatever else failed.
    if (ScanJSON(data, kMaxJSONDepth - 1) == JSONKind::kInvalid) return MessageReply(req, 400, k.save_bad_body);
    if (IsRevisionRefusal(err)) return RevisionRefusedReply(req, err, saved.revision);
    // Data that a stored document could hold but the route does not take.
    if (IsError(err, ErrAssetNotUTF8) || IsError(err, ErrAssetTooDeep)) {
      return DetailReply(req, 400, k.save_failed, err);
    }
    if (IsError(err, ErrAssetStoredTooLarge)) return DetailReply(req, 413, k.save_failed, err);
    return DetailReply(req, 500, k.save_failed, err);
  }
  // Returns the revision of the saved file, which the client can send as base_revision with its
  // next save.
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.saved")}, {"name", n}, {"revision", saved.revision}});
}

Response HandleDeleteAsset(const Request& req, const AssetRouteKind& k) {
  const std::string name = req.Query("name");
  if (name.empty()) return MessageReply(req, 400, k.missing_name);
  if (Error err = DeleteAsset(CurrentSession(), *k.kind, name)) return DetailReply(req, 500, k.delete_failed, err);
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.deleted")}, {"name", name}});
}

Response HandleRenameAsset(const Request& req, const AssetRouteKind& k) {
  std::string src, new_name;
  bool is_dir = false;
  // `type` decides between file and folder: "dir" means a folder, and any other text a file.
  if (!BindMove(req, "new_name", /*second_required=*/true, &src, &new_name, &is_dir)) {
    return MessageReply(req, 400, "api.error.please_provide_the_original_and_new_names_504c55");
  }
  if (Error err = RenameAsset(CurrentSession(), *k.kind, src, new_name, is_dir)) {
    return DetailReply(req, 400, "api.error.could_not_rename_detail_c495f3", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.renamed")}, {"name", new_name}});
}

Response HandleMoveAsset(const Request& req, const AssetRouteKind& k) {
  std::string src, dst_dir;
  bool is_dir = false;
  if (!BindMove(req, "dst_dir", /*second_required=*/false, &src, &dst_dir, &is_dir)) {
    return MessageReply(req, 400, "api.error.please_provide_source_path_and_target_folders_0b74f4");
  }
  if (Error err = MoveAsset(CurrentSession(), *k.kind, src, dst_dir, is_dir)) {
    return DetailReply(req, 400, "api.error.moving_failed_detail_29d535", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.moved")}});
}

Response HandleCreateAssetDir(const Request& req, const AssetRouteKind& k) {
  const json body = BodyObject(req);
  std::string path;
  // The discarded check has to come first, since BindText needs an object to look into.
  if (body.is_discarded() || !BindText(body, "path", path) || path.empty()) {
    return MessageReply(req, 400, "api.error.please_provide_a_path_to_the_folder_77c87f");
  }
  if (Error err = CreateAssetDir(CurrentSession(), *k.kind, path)) {
    return DetailReply(req, 400, "api.error.could_not_create_folder_detail_00599f", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.created")}, {"path", path}});
}

Response HandleDeleteAssetDir(const Request& req, const AssetRouteKind& k) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, "api.error.please_provide_a_path_to_the_folder_77c87f");
  // A failure here answers 400, while HandleDeleteAsset answers 500 for a file that could not be
  // deleted; clients see the difference.
  if (Error err = DeleteAssetDir(CurrentSession(), *k.kind, path)) {
    return DetailReply(req, 400, "api.error.failed_to_delete_folder_detail_49fc28", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.deleted")}, {"path", path}});
}

}  // namespace qel
