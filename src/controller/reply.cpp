/*
 * Turns service failures into HTTP replies and request bodies into typed values for the handlers.
 * A failure passes through FailureStatus, which may replace a 5xx by a status that fits its cause,
 * and its translated text through WithoutVaultRoot, which shortens the paths; the untranslated
 * message goes to the reply's log field. On the way in, ParseBodyObject comes first and the Bind
 * functions then take one member each, while ReadTextMembers is a shortcut past both that may
 * decline. No state is kept here between calls.
 */
#include "controller/reply.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>

#include "common/fileio.h"
#include "common/locale.h"
#include "common/rawjson.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/message.h"
#include "localize/translate.h"
#include "service/documents/docpath.h"
#include "service/documents/revision.h"
#include "service/vault/vault_session.h"

namespace qel {

using json = nlohmann::json;

namespace {

// The text of a JSON string (quotes included, as a scan accepted it) that
// holds no \u escape.
std::string DecodePlainJSONString(std::string_view quoted) {
  // Relies on the scan having accepted the string: both quotes are there, and a character follows
  // each backslash, so reading inner[slash + 1] stays in range.
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(inner.size());  // escapes only shorten
  for (size_t pos = 0; pos < inner.size();) {
    const size_t slash = inner.find('\\', pos);
    // When no backslash is left, slash is npos and the count becomes huge; substr clamps it to the
    // end, so the tail is copied before the break.
    out.append(inner.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    const char e = inner[slash + 1];
    out.push_back(e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
    // Stepping over both characters keeps an escaped backslash from opening a second escape: the
    // four characters a\\n give a, one backslash and the letter n, not a line break.
    pos = slash + 2;  // e is '"', '\\' or '/' otherwise
  }
  return out;
}

}  // namespace

std::string LocaleOf(const Request& req) { return RequestLocale(req.Header("Accept-Language")); }

Response ErrorReply(int status, std::string text, std::string log_error) {
  Response res = JSON(status, json{{"error", std::move(text)}});
  res.log_error = std::move(log_error);
  return res;
}

Response MessageReply(const Request& req, int status, std::string_view id) {
  return ErrorReply(status, Message(LocaleOf(req), id));
}

namespace {

// `text` with the open vault's folder cut from the paths it names, so that
// they read vault-relative ("write personal/post/a.md: ..."): a reply
// tells no more of the machine than the vault's own contents.
std::string WithoutVaultRoot(std::string text) {
  const VaultSession session = CurrentSession();
  if (!session.vault || text.find('/') == std::string::npos) return text;
  const VaultPaths& paths = session.vault->paths;
  // The document folder is cut before the vault root: where it lies inside the root, cutting the
  // root first would leave the rest of the folder's path in the text. The third entry takes the
  // result of RealPath and stays empty if that fails.
  std::string roots[3] = {paths.DocumentDir, paths.VaultRoot, {}};
  if (Result<std::string> real = RealPath(paths.DocumentDir); real.ok()) roots[2] = std::move(*real);
  for (std::string& root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Skips an empty entry and a bare "/", which would otherwise take every separator out of the
    // text.
    if (root.size() <= 1) continue;
    // The closing slash makes the match end at a whole folder name: with the root /v, "write
    // /v/a.md" becomes "write a.md", while "/v2/a.md" stays as it is.
    root += '/';
    utf8::EraseAll(text, root);
  }
  return text;
}

}  // namespace

namespace {

// Failures of the request, by the message id they carry.
struct ClientFault {
  std::string_view id;
  int status;
};
// Matched by exact id, so a new service message keeps the route's 5xx until it gets a row here.
// The 404 rows matter beyond the status: RevisionOfItem in revisions.cpp reads a 404 from
// FailureStatus as "no such item" and answers an empty revision instead of failing the whole
// request.
constexpr ClientFault kClientFaults[] = {
    {"service.error.file_does_not_exist_ffcf0a", 404},
    {"service.error.file_does_not_exist_s_a1663a", 404},
    {"service.error.document_does_not_exist_s_b8c9db", 404},
    {"service.error.document_has_not_been_indexed_w_4057f3", 404},
    {"service.error.annexes_do_not_exist_s_5443fd", 404},
    {"service.error.the_whiteboard_does_not_exist_f84bb4", 404},
    {"service.error.mind_map_does_not_exist_281015", 404},
    {"service.error.spreadsheet_does_not_exist_dfb2c5", 404},
    {"service.error.version_does_not_exist_313191", 404},
    {"service.error.folder_does_not_exist_1b4e52", 404},
    {"service.error.sticky_note_s_does_not_exist_e55549", 404},
    {"service.error.a_folder_already_has_this_name_s_f10b14", 409},
    {"service.error.something_other_than_a_folder_already_has_this_n_8afa90", 409},
    {"service.error.not_a_folder_s_053e80", 409},
    {"service.error.folders_can_be_nested_at_most_d_deep_494020", 400},
    {"service.error.this_folder_already_holds_s_names_may_not_diff_c4a8bc", 409},
    {"service.error.directory_is_not_empty_please_remove_files_from_f3b0e8", 409},
    {"service.error.folders_are_not_empty_please_remove_or_delete_co_ccb272", 409},
    {"service.error.cannot_delete_the_root_directory_c92a36", 400},
    {"service.error.can_not_delete_root_directory_3f6487", 400},
    {"service.error.the_month_format_should_read_yyy_mm_v_c9b7fe", 400},
    {"service.error.non_local_image_address_fa9779", 400},
    {"service.error.unsupported_image_type_q_6002f2", 400},
    {"service.error.image_size_invalid_f3f4e7", 400},
    {"service.error.direct_opening_of_this_type_of_file_is_not_suppo_785592", 400},
    {"service.error.whiteboard_data_must_be_a_json_object_d056d1", 400},
    {"service.error.mind_map_data_must_be_a_json_object_86011d", 400},
    {"service.error.spreadsheet_data_must_be_a_json_object_38a7a8", 400},
    {"service.error.whiteboard_data_too_large_over_and_above_dmb_cei_469acf", 413},
    {"service.error.mind_map_data_exceeds_the_d_mb_limit_fc4cf7", 413},
    {"service.error.excess_of_spreadsheet_data_over_dmb_ceiling_d29fbd", 413},
};

}  // namespace

// Tests run from the most specific to the least: a refused path, then a known message id, then the
// errno, and the route's own status last. A null error or a status below 500 is returned
// untouched.
int FailureStatus(const Error& err, int status) {
  if (status < 500 || !err) return status;
  // A path the client got wrong is its fault, whatever else the route
  // answers for the failures that are the server's.
  if (IsBadPathError(err)) return 400;
  // Goes from the outermost error down its causes and stops at the first listed id, so a "could
  // not read" wrapper that has no row still yields the 404 of the missing file inside it.
  for (Error e = err; e; e = e.cause()) {
    if (e.id().empty()) continue;
    for (const ClientFault& fault : kClientFaults) {
      if (e.id() == fault.id) return fault.status;
    }
  }
  const int code = ErrnoOf(err);
  if (code == ENOSPC || code == EDQUOT) return 507;
  return status;
}

// The detail is translated first and then cut, so the cut covers the text the client will see. The
// log gets err.message() with its full paths.
Response DetailReply(const Request& req, int status, std::string_view id, const Error& err) {
  const std::string locale = LocaleOf(req);
  const std::string detail = WithoutVaultRoot(Translate(locale, err.message()));
  return ErrorReply(FailureStatus(err, status), Message(locale, id, {{"detail", detail}}), err.message());
}

Response FailureReply(const Request& req, int status, const Error& err) {
  return ErrorReply(FailureStatus(err, status), WithoutVaultRoot(Translate(LocaleOf(req), err.message())),
                    err.message());
}

std::string SuccessText(const Request& req, std::string_view id) { return Message(LocaleOf(req), id); }

bool IsRevisionRefusal(const Error& err) { return IsError(err, ErrRevisionConflict) || IsError(err, ErrEntryExists); }

// An error other than ErrEntryExists is worded as a revision conflict, so callers should check
// IsRevisionRefusal first. An empty revision is sent as kNoRevision.
Response RevisionRefusedReply(const Request& req, const Error& err, std::string_view revision,
                              const nlohmann::ordered_json& extra) {
  const bool exists = IsError(err, ErrEntryExists);
  const Error& refusal = exists ? ErrEntryExists : ErrRevisionConflict;
  nlohmann::ordered_json body{{"error", Message(LocaleOf(req), refusal.id())},
                              {"code", exists ? "exists" : "revision_conflict"},
                              {"revision", revision.empty() ? std::string(kNoRevision) : std::string(revision)}};
  // Written last, so a member of extra named "error", "code" or "revision" replaces the one set
  // above.
  for (const auto& [key, value] : extra.items()) body[key] = value;
  Response res = JSON(409, body);
  res.log_error = err.message();
  return res;
}

// An empty string counts as no base, the same as an absent member. On a wrong type, out keeps its
// earlier value.
bool BindBaseRevision(const json& obj, std::optional<std::string>* out) {
  std::string base;
  if (!BindText(obj, "base_revision", base)) return false;
  if (base.empty()) {
    out->reset();
  } else {
    *out = std::move(base);
  }
  return true;
}

// True does not mean that out was set: an absent or null member leaves it alone, so the caller's
// initial value serves as the default.
bool BindText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool BindBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool BindUint(const json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  // The parser stores non-negative integers as unsigned, so this branch takes signed values: -1 is
  // refused here, while a non-negative one held as signed, as in a value built in code, passes.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(it->get<int64_t>());
    return true;
  }
  return false;
}

bool BindTextList(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Collected apart from out, so a list such as ["a", 7] fails without leaving half of it behind.
  std::vector<std::string> list;
  for (const json& v : *it) {
    if (!v.is_string()) return false;
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return true;
}

bool BindWholeTextList(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  // The array test comes first because BindTextList alone would accept an absent or null member.
  return it != obj.end() && it->is_array() && BindTextList(obj, key, out);
}

bool ParseBodyObject(const Request& req, json* out) {
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return false;
  *out = std::move(body);
  return true;
}

bool ReadTextMembers(const Request& req, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string>> out) {
  const std::string& body = req.body;
  // A \u escape may stand for a lone surrogate, which the full decoder
  // refuses anywhere in the body; strings are otherwise checked as UTF-8.
  if (body.find("\\u") != std::string::npos || !utf8::Valid(body)) return false;
  // These are views into req.body, holding each member's raw JSON text. That is why a null is
  // compared as the bare word: the string "null" would still carry its quotes.
  std::vector<std::optional<std::string_view>> found(keys.size());
  if (!ScanJSONMembers(body, keys, found)) return false;
  for (size_t i = 0; i < keys.size() && i < out.size(); ++i) {
    out[i].reset();
    if (!found[i] || *found[i] == "null") continue;
    // Earlier entries of out may already be filled when this fails, so out means nothing after a
    // false.
    if (found[i]->front() != '"') return false;
    out[i] = DecodePlainJSONString(*found[i]);
  }
  return true;
}

int QueryLimit(const Request& req, std::string_view name, int fallback, int lo, int hi) {
  const std::string text = req.Query(name);
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes a minus sign but no plus, so a leading plus is skipped by hand.
  if (begin != end && *begin == '+') ++begin;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // A value out of range gives the fallback and is not clamped: with bounds 1 to 100, "500" yields
  // the fallback, not 100. Requiring ptr to reach the end refuses "12x". Comparing as long long
  // comes before the cast, which therefore cannot truncate.
  if (text.empty() || ec != std::errc() || ptr != end || v < lo || v > hi) return fallback;
  return static_cast<int>(v);
}

}  // namespace qel
