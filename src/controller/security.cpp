/*
 * Guards and carries out the clearing of stored AI keys. The exported handler judges Origin, then
 * Content-Type, and only then hands over to the inner function, which checks the body, gathers the
 * configuration paths and clears them one by one. All outcomes leave through one exit, where the
 * caching header is set.
 */
#include "controller/security.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/locale.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/recent_vaults.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/message.h"
#include "models/aiconfig.h"

namespace qel {

namespace {

// Returns a view into s, so the result must not outlive the text behind it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether `origin` is an http or https URL whose host (with port) is
// exactly `host`.
bool SameOrigin(std::string_view origin, std::string_view host) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = utf8::AsciiLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && authority == host;
}

// Whether a Content-Type names application/json (parameters allowed).
bool IsJSONMediaType(std::string_view content_type) {
  std::string_view type = TrimSpace(content_type.substr(0, content_type.find(';')));
  return utf8::AsciiLower(type) == "application/json";
}

// The configuration files whose keys are cleared, cleaned, each once, in
// order: global, the open vault's, the recent vaults'.
std::vector<std::string> AIConfigLocations(const std::vector<RecentVault>& recent) {
  std::vector<std::string> paths{AIConfigPath()};
  if (std::string open = VaultAIConfigPath(); !open.empty()) paths.push_back(open);
  for (const RecentVault& v : recent) {
    if (!v.path.empty()) paths.push_back(JoinPath(v.path, ".qel", "ai_config.yml"));
  }
  std::vector<std::string> distinct;
  for (const std::string& p : paths) {
    // Cleaned before comparing, so that two spellings of one path count once; the linear search
    // keeps the order of first appearance.
    std::string clean = CleanPath(p);
    if (std::find(distinct.begin(), distinct.end(), clean) == distinct.end()) {
      distinct.push_back(std::move(clean));
    }
  }
  return distinct;
}

Response CleanupFailed(const Request& req) {
  const std::string locale = RequestLocale(req.Header("Accept-Language"));
  return JSON(500, nlohmann::json{{"error", Message(locale, "api.security.cleanup_failed")}});
}

Response ClearAISecrets(const Request& req) {
  if (req.body.size() > kClearAISecretsBodyLimit) return Empty(400);
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the same 400.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("confirm") || body["confirm"] != "clear-ai") {
    return Empty(400);
  }
  // Read before any file is touched: if the list fails, no key has been cleared yet.
  Result<std::vector<RecentVault>> recent = RecentVaults();
  if (!recent.ok()) {
    QLOG("[security] credential cleanup failed (stage=recent-vaults)");
    return CleanupFailed(req);
  }
  const std::vector<std::string> paths = AIConfigLocations(*recent);
  bool failed = false;
  for (const std::string& path : paths) {
    // The qualification is needed, because the unnamed namespace's function of the same name would
    // hide this one. A failure is only noted, so the loop still reaches the remaining files.
    if (Error err = qel::ClearAISecrets(path)) {
      QLOG("[security] credential cleanup failed (stage=ai-config)");
      failed = true;
    }
  }
  if (failed) return CleanupFailed(req);
  QLOG("[security] AI credential cleanup completed (locations=%d)", paths.size());
  return JSON(200, nlohmann::json{{"ok", true}});
}

}  // namespace

Response HandleClearAISecrets(const Request& req) {
  Response res;
  const std::string origin = req.Header("Origin");
  // A request without an Origin goes on to the next check, while the literal "null" is not empty
  // and gets 403.
  if (!origin.empty() && !SameOrigin(origin, req.Header("Host"))) {
    res = Empty(403);
  } else if (!IsJSONMediaType(req.Header("Content-Type"))) {
    res = Empty(415);
  } else {
    res = ClearAISecrets(req);
  }
  res.SetHeader("Cache-Control", "no-store");
  return res;
}

}  // namespace qel
