/*
 * Serves a file's saved versions over HTTP: listing, reading, saving, restoring and purging. The
 * handlers refuse a kind that is not versioned, an empty path or a malformed id before they call
 * the service on the current session, and turn its errors into replies. Ids travel as decimal text
 * and become 64-bit integers in ParseId. Restore and purge share WithVersionTarget, which binds
 * and checks the body and then runs the one step that differs; save reads its body separately, as
 * it also takes content.
 */
#include "controller/version.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "common/utf8.h"
#include "controller/reply.h"
#include "service/assets/version_api.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kUnknownType[] = "api.error.unknown_type_e9649f";
constexpr char kBadId[] = "api.error.version_number_invalid_1e9ba0";

// A base-10 signed 64-bit integer, the whole text.
bool ParseId(const std::string& text, int64_t* id) {
  // from_chars takes a leading minus but no plus sign or white space, and stops at the first
  // character that does not fit. Asking for `ptr == end` refuses "12x", where it stops after 12; a
  // number beyond 64 bits fails through `err`.
  const char* end = text.data() + text.size();
  auto [ptr, err] = std::from_chars(text.data(), end, *id);
  return !text.empty() && err == std::errc() && ptr == end;
}

struct VersionTarget {
  std::string kind, path, label, id;
};

// Binds the body strictly (every member a string when present); `with_id`
// also asks for a non-empty id.
bool BindTarget(const Request& req, bool with_id, VersionTarget* out) {
  // With exceptions off, malformed JSON gives a discarded value instead of a throw.
  const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return false;
  if (!BindText(body, "kind", out->kind) || !BindText(body, "path", out->path)) return false;
  // Only one of the two members is read: the id for restore and purge, the label for save. An
  // empty label is accepted, an empty id is not.
  if (with_id ? !BindText(body, "id", out->id) : !BindText(body, "label", out->label)) return false;
  return !out->kind.empty() && !out->path.empty() && (!with_id || !out->id.empty());
}

}  // namespace

Response HandleListVersions(const Request& req) {
  const std::string kind = req.Query("kind");
  const std::string path = req.Query("path");
  if (!IsVersionedKind(kind)) return MessageReply(req, 400, kUnknownType);
  if (path.empty()) return MessageReply(req, 400, "api.error.please_provide_a_path_3b8030");
  Result<VersionList> list = ListVersions(CurrentSession(), kind, path);
  if (!list.ok()) return DetailReply(req, 400, "api.error.failed_to_read_version_list_0fc8a4", list.error());
  // Starting from array() makes an empty history read as [] and not as null.
  ojson versions = ojson::array();
  for (const VersionInfo& v : list->versions) {
    // The id goes out as text because a JavaScript number is exact only up to 2^53, and the client
    // has to send the same id back.
    versions.push_back(ojson{{"id", std::to_string(v.id)},
                             {"ts", v.ts},
                             {"size", v.size},
                             {"label", utf8::ToValid(v.label)},
                             {"named", v.named}});
  }
  ojson current = nullptr;
  if (list->current) current = ojson{{"size", list->current->size}, {"mtime", list->current->mtime}};
  return JSON(200, ojson{{"current", current}, {"versions", versions}});
}

Response HandleGetVersion(const Request& req) {
  const std::string kind = req.Query("kind");
  const std::string path = req.Query("path");
  const std::string id_text = req.Query("id");
  if (!IsVersionedKind(kind) || path.empty()) return MessageReply(req, 400, "api.error.parameters_incomplete_07905d");
  int64_t id = 0;
  if (!ParseId(id_text, &id)) return MessageReply(req, 400, kBadId);
  // ParseId lets through every 64-bit value, negative ones too, so whether the id exists is left
  // to the service.
  Result<std::string> bytes = GetVersion(CurrentSession(), kind, path, id);
  if (!bytes.ok()) {
    // A version that is not there says so once; other failures name theirs.
    if (bytes.error().id() == "service.error.version_does_not_exist_313191") return FailureReply(req, 404, bytes.error());
    return DetailReply(req, 404, "api.error.version_does_not_exist_a107ed", bytes.error());
  }
  // By default nlohmann's serialiser throws on bytes that are not UTF-8, so the path, the id and
  // the content are made valid first.
  return JSON(200, ojson{{"kind", kind},
                         {"path", utf8::ToValid(path)},
                         {"id", utf8::ToValid(id_text)},
                         {"content", utf8::ToValid(*bytes)}});
}

Response HandleSaveVersion(const Request& req) {
  // The body may carry a whole text: read straight from it where it can be.
  constexpr std::string_view kKeys[] = {"kind", "path", "label", "content"};
  // Filled by position in the order of kKeys, so the two must change together. An empty optional
  // is a member that was not given.
  std::optional<std::string> members[4];
  VersionTarget t;
  if (ReadTextMembers(req, kKeys, members)) {
    t.kind = members[0].value_or("");
    t.path = members[1].value_or("");
    t.label = members[2].value_or("");
  } else {
    // The fallback parses the body for the target first, then again for an object from which the
    // content is read.
    json body;
    if (!BindTarget(req, /*with_id=*/false, &t) || !ParseBodyObject(req, &body)) {
      return MessageReply(req, 400, "api.error.please_provide_the_type_and_path_9af677");
    }
    std::string content;
    if (!BindText(body, "content", content)) {
      return MessageReply(req, 400, "api.error.please_provide_the_type_and_path_9af677");
    }
    // After BindText an absent content and an empty one look the same, so the body is asked again.
    // A given "" is saved as an empty text; an absent or null content leaves members[3] empty, and
    // the file's own bytes are used.
    if (body.contains("content") && !body["content"].is_null()) members[3] = std::move(content);
  }
  // Needed for the direct read; on the other branch BindTarget has already refused empty values.
  if (t.kind.empty() || t.path.empty()) {
    return MessageReply(req, 400, "api.error.please_provide_the_type_and_path_9af677");
  }
  if (!IsVersionedKind(t.kind)) return MessageReply(req, 400, kUnknownType);
  // A view into members[3], which has to stay unchanged until SaveNamedVersion returns.
  std::optional<std::string_view> content;
  if (members[3]) content = *members[3];
  if (Error err = SaveNamedVersion(CurrentSession(), t.kind, t.path, t.label, content)) {
    return DetailReply(req, 500, "api.error.could_not_save_the_version_06cee2", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.version_saved")}});
}

namespace {

// The shared steps of restore and purge: body, kind, id, then `run`.
template <typename Fn>
Response WithVersionTarget(const Request& req, Fn run) {
  VersionTarget t;
  if (!BindTarget(req, /*with_id=*/true, &t)) {
    return MessageReply(req, 400, "api.error.please_provide_the_type_path_and_version_number_30b3d8");
  }
  if (!IsVersionedKind(t.kind)) return MessageReply(req, 400, kUnknownType);
  int64_t id = 0;
  if (!ParseId(t.id, &id)) return MessageReply(req, 400, kBadId);
  // `run` is reached only with a versioned kind, a non-empty path and a parsed id. It is called
  // before this function returns, so the callers' lambdas can capture `req` by reference.
  return run(t, id);
}

}  // namespace

Response HandleRestoreVersion(const Request& req) {
  return WithVersionTarget(req, [&](const VersionTarget& t, int64_t id) {
    if (Error err = RestoreVersion(CurrentSession(), t.kind, t.path, id)) {
      return DetailReply(req, 500, "api.error.restore_failed_de7603", err);
    }
    return JSON(200, ojson{{"message", SuccessText(req, "api.success.restored")}});
  });
}

Response HandlePurgeVersion(const Request& req) {
  return WithVersionTarget(req, [&](const VersionTarget& t, int64_t id) {
    if (Error err = PurgeOneVersion(CurrentSession(), t.kind, t.path, id)) {
      // A failed purge answers 400, while a failed restore answers 500.
      return DetailReply(req, 400, "api.error.failed_to_delete_version_408c4f", err);
    }
    return JSON(200, ojson{{"message", SuccessText(req, "api.success.deleted")}});
  });
}

}  // namespace qel
