#include "controller/reply.h"

#include <stdlib.h>

#include <charconv>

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
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(inner.size());  // escapes only shorten
  for (size_t pos = 0; pos < inner.size();) {
    const size_t slash = inner.find('\\', pos);
    out.append(inner.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    const char e = inner[slash + 1];
    out.push_back(e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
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
  std::string roots[3] = {paths.DocumentDir, paths.VaultRoot, {}};
  if (char* real = ::realpath(paths.DocumentDir.c_str(), nullptr)) {
    roots[2] = real;
    ::free(real);
  }
  for (std::string& root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.size() <= 1) continue;
    root += '/';
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.erase(at, root.size());
  }
  return text;
}

}  // namespace

Response DetailReply(const Request& req, int status, std::string_view id, const Error& err) {
  const std::string locale = LocaleOf(req);
  // A path the client got wrong is its fault, whatever else the route
  // answers for the failures that are the server's.
  if (status >= 500 && IsBadPathError(err)) status = 400;
  const std::string detail = WithoutVaultRoot(Translate(locale, err.message()));
  return ErrorReply(status, Message(locale, id, {{"detail", detail}}), err.message());
}

std::string SuccessText(const Request& req, std::string_view id) { return Message(LocaleOf(req), id); }

bool IsRevisionRefusal(const Error& err) { return IsError(err, ErrRevisionConflict) || IsError(err, ErrEntryExists); }

Response RevisionRefusedReply(const Request& req, const Error& err, std::string_view revision,
                              const nlohmann::ordered_json& extra) {
  const bool exists = IsError(err, ErrEntryExists);
  const Error& refusal = exists ? ErrEntryExists : ErrRevisionConflict;
  nlohmann::ordered_json body{{"error", Message(LocaleOf(req), refusal.id())},
                              {"code", exists ? "exists" : "revision_conflict"},
                              {"revision", revision.empty() ? std::string(kNoRevision) : std::string(revision)}};
  for (const auto& [key, value] : extra.items()) body[key] = value;
  Response res = JSON(409, body);
  res.log_error = err.message();
  return res;
}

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
  std::vector<std::optional<std::string_view>> found(keys.size());
  if (!ScanJSONMembers(body, keys, found)) return false;
  for (size_t i = 0; i < keys.size() && i < out.size(); ++i) {
    out[i].reset();
    if (!found[i] || *found[i] == "null") continue;
    if (found[i]->front() != '"') return false;
    out[i] = DecodePlainJSONString(*found[i]);
  }
  return true;
}

int QueryLimit(const Request& req, std::string_view name, int fallback, int lo, int hi) {
  const std::string text = req.Query(name);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v < lo || v > hi) return fallback;
  return static_cast<int>(v);
}

}  // namespace qel
