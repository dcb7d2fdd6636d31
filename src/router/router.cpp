#include "router/router.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/locale.h"
#include "common/logger.h"
#include "common/recent_vaults.h"
#include "common/vault_paths.h"
#include "controller/reply.h"
#include "localize/message.h"
#include "service/vault/vaultswitch.h"
#include "localize/translate.h"
#include "router/middleware.h"

namespace qel {

namespace {

constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob: https: http:; font-src 'self' data:; media-src "
    "'self' data: blob:; connect-src 'self' blob: data:; worker-src 'self' blob:; child-src 'self' "
    "blob:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// The path as the access log and the recovery report show it: the decoded
// path and the query as it came.
std::string LoggedPath(const Request& req) {
  std::string out = req.path;
  std::string_view query = req.RawQuery();
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

void AddCORSHeaders(Response& res) {
  res.SetHeaderIfAbsent("Access-Control-Allow-Origin", "*");
  res.SetHeaderIfAbsent("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.SetHeaderIfAbsent("Access-Control-Allow-Headers", "Content-Type, Authorization, X-QEL-Vault");
}

void AddCacheHeaders(CachePolicy policy, Response& res) {
  switch (policy) {
    case CachePolicy::kNone:
      break;
    case CachePolicy::kVendor:
      res.SetHeaderIfAbsent("Cache-Control", "public, max-age=86400");
      break;
    case CachePolicy::kNoCache:
      res.SetHeaderIfAbsent("Cache-Control", "no-cache, no-store, must-revalidate");
      res.SetHeaderIfAbsent("Pragma", "no-cache");
      res.SetHeaderIfAbsent("Expires", "0");
      break;
  }
}

}  // namespace

Router::Router(RouterOptions options) : options_(std::move(options)), log_color_(::isatty(STDOUT_FILENO) == 1) {}

void Router::AddRoute(Route route) {
  size_t index = routes_.size();
  if (route.tree) {
    trees_.push_back(index);
  } else {
    exact_[route.path].push_back(index);
  }
  routes_.push_back(std::move(route));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  if (auto it = exact_.find(path); it != exact_.end()) {
    for (size_t index : it->second) {
      if (routes_[index].method == method) {
        match.route = &routes_[index];
        return match;
      }
    }
  }
  for (size_t index : trees_) {
    const Route& row = routes_[index];
    if (row.method != method || !path.starts_with(row.path)) continue;
    // The longest prefix wins; of equal prefixes the row added last, so a
    // route added after the table can stand in for one of its trees.
    if (match.route == nullptr || row.path.size() >= match.route->path.size()) {
      match.route = &row;
      match.filepath = std::string(path.substr(row.path.size()));
    }
  }
  return match;
}

std::optional<size_t> Router::BodyLimit(std::string_view method, std::string_view path) const {
  Match match = Find(method, path);
  if (match.route == nullptr) return std::nullopt;
  return match.route->body_limit;
}

bool Router::LongRunning(std::string_view method, std::string_view path) const {
  Match match = Find(method, path);
  return match.route != nullptr && match.route->long_running;
}

bool Router::Admits(const Request& req) const {
  const GateVerdict verdict = Gate(req);
  return verdict != GateVerdict::kRefuse && verdict != GateVerdict::kMalformed;
}

GateVerdict Router::Gate(const Request& req) const {
  if (RepeatsSingletonHeader(req.headers)) return GateVerdict::kMalformed;
  // A request for a name other than this machine's loopback names comes
  // from a page that had a name of its own resolve here.
  const std::string host = req.Header("Host");
  if (!IsLoopbackHost(host, req.local_port)) return GateVerdict::kRefuse;
  // Writes sent by pages of another origin are refused before the token is
  // looked at: the browser would attach the cookie to them.
  if (IsForeignWrite(req.method, req.HasHeader("Origin"), req.Header("Origin"), host)) {
    return GateVerdict::kRefuse;
  }
  return DecideGate(options_.AccessToken, req.Cookie("qel_token"), req.Query("token"));
}

// Access log, outermost, so that it also sees the recovery's 500.
Response Router::Handle(Request& req) const {
  const auto start = std::chrono::steady_clock::now();
  Response res = Recovered(req);
  AccessLogEntry entry;
  entry.time = std::time(nullptr);
  entry.status = res.status;
  entry.latency = std::chrono::steady_clock::now() - start;
  entry.client = req.remote_addr;
  entry.method = req.method;
  entry.path = RedactTokenQuery(LoggedPath(req));
  entry.error = res.log_error;
  entry.color = log_color_;
  LogStdout(FormatAccessLogLine(entry));
  return res;
}

// Recovery: whatever escapes a later step or a handler becomes a 500 with an
// empty body; the server goes on.
Response Router::Recovered(Request& req) const {
  std::string what;
  try {
    return AfterGate(req);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // The query can hold the access token, so the redacted form is reported.
  QLOG("[Recovery] panic recovered: %s %s: %s", req.method, RedactTokenQuery(LoggedPath(req)), what);
  return Empty(500);
}

// The access-token gate, CORS, security headers and cache headers.
Response Router::AfterGate(Request& req) const {
  const GateVerdict verdict = Gate(req);
  if (verdict == GateVerdict::kRefuse) return Empty(403);
  if (verdict == GateVerdict::kMalformed) return Empty(400);

  Response res;
  if (req.method == "OPTIONS") {
    res = Empty(204);
    AddCORSHeaders(res);
  } else {
    const CachePolicy cache = DecideCachePolicy(req.path, options_.Assets);
    res = AfterCompression(req);
    AddCORSHeaders(res);
    res.SetHeaderIfAbsent("X-Content-Type-Options", "nosniff");
    res.SetHeaderIfAbsent("Content-Security-Policy", kCSP);
    AddCacheHeaders(cache, res);
  }
  if (verdict == GateVerdict::kPassSetCookie) {
    res.AddHeader("Set-Cookie", AccessCookie(options_.AccessToken));
  }
  return res;
}

// Compression and, inside it, the error localiser.
Response Router::AfterCompression(Request& req) const {
  const bool gzip = AcceptsGzip(req.Header("Accept-Encoding")) && CompressiblePath(req.path);

  Response res = AfterEngineSteps(req);

  // Only whole in-memory bodies are rewritten or compressed: a streamed or
  // chunked reply (the chat stream) has no body here and passes untouched.
  if (res.status >= 400 && !res.body.empty() && res.content_type.find("application/json") != std::string::npos) {
    const std::string locale = RequestLocale(req.Header("Accept-Language"));
    if (std::optional<std::string> body = LocalizeErrorBody(locale, res.status, res.content_type, res.body)) {
      res.body = std::move(*body);
    }
  }

  if (gzip && !res.body.empty() && !res.HasHeader("Content-Encoding")) {
    std::string packed = GzipCompress(res.body);
    if (!packed.empty()) {
      res.body = std::move(packed);
      res.SetHeader("Content-Encoding", "gzip");
      res.AddHeader("Vary", "Accept-Encoding");
    }
  }
  return res;
}

// The /static group, the download disposition and everything after it.
Response Router::AfterEngineSteps(Request& req) const {
  Match match = Find(req.method, req.path);
  if (match.route != nullptr && match.route->tree) {
    req.path_params["filepath"] = match.filepath;
  }
  if (match.route != nullptr && match.route->group == RouteGroup::kStatic) {
    return RunHandler(req, *match.route);
  }

  Response res;
  if (match.route == nullptr) {
    res = Unrouted(req);
  } else if (match.route->group == RouteGroup::kApi) {
    res = ApiGuarded(req, *match.route);
  } else {
    res = RunHandler(req, *match.route);
  }
  // Files under /attachments/files/ are saved, not shown; images under
  // /attachments/<year>/ stay inline.
  if (req.path.starts_with("/attachments/files/")) {
    res.SetHeaderIfAbsent("Content-Disposition", "attachment");
  }
  return res;
}

// A path with no row for its method: a redirect when the path with its
// trailing slash added or removed has one, else 404.
Response Router::Unrouted(const Request& req) const {
  const std::string& path = req.path;
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    other = path.substr(0, path.size() - 1);
  } else if (path != "/") {
    other = path + "/";
  }
  if (!other.empty() && Find(req.method, other).route != nullptr) {
    return Redirect(req, req.method == "GET" ? 301 : 307, other, "-._~/!$&'()*+,;=:@");
  }
  return Text(404, "404 page not found");
}

namespace {

// The 409 that tells a page its vault is no longer the open one (`root`).
Response VaultChangedReply(const Request& req, const std::string& root) {
  const std::string locale = RequestLocale(req.Header("Accept-Language"));
  return JSON(409, nlohmann::json{{"error", Message(locale, "api.vault.changed")},
                                  {"code", "vault_changed"},
                                  {"vault", VaultDisplayName(root)}});
}

}  // namespace

// The vault-required guard, then the stale-page guard, then the handler.
Response Router::ApiGuarded(const Request& req, const Route& route) const {
  std::shared_ptr<const VaultSnapshot> vault = CurrentVault();
  const std::string& root = vault->paths.VaultRoot;
  if (root.empty() && !ExemptFromVaultGuards(req.path)) {
    const std::string locale = RequestLocale(req.Header("Accept-Language"));
    return JSON(428, nlohmann::json{{"error", Message(locale, "api.vault.not_configured")}});
  }
  // A switch names the new vault before its database is open: until the
  // switch is done, nothing is served from it.
  if (!root.empty() && !ExemptFromVaultGuards(req.path) && VaultOpening()) {
    return MessageReply(req, 503, "api.vault.opening");
  }
  const std::string page_vault = req.Header("X-QEL-Vault");
  if (IsStaleWrite(req.method, req.path, page_vault, vault->token)) {
    QLOG("[vault] rejected write for stale vault: path=%s client_token=%s current_token=%s", req.path, page_vault,
         vault->token);
    return VaultChangedReply(req, root);
  }
  // A switch of vault between the guards and the handler's end takes the
  // vault from under the handler (it closes the old one before the new one
  // is open): a failure then is the switch's, and the page is told so.
  Response res = RunHandler(req, route);
  if (res.status >= 500 && res.status != 503 && res.status != 507 && CurrentVault()->generation != vault->generation) {
    QLOG("[vault] %s %s failed during a vault switch: %s", req.method, req.path, res.log_error);
    return VaultChangedReply(req, CurrentVault()->paths.VaultRoot);
  }
  return res;
}

Response Router::RunHandler(const Request& req, const Route& route) {
  if (req.long_share_full) {
    if (route.group != RouteGroup::kApi) return Text(429, "429 too many long-running requests");
    return MessageReply(req, 429, "api.error.too_many_long_running_requests_at_once_f9fd7a");
  }
  if (req.body_share_full) {
    if (route.group != RouteGroup::kApi) return Text(503, "503 too many request bodies at once");
    return MessageReply(req, 503, "api.error.too_many_requests_are_sending_a_body_at_once_208376");
  }
  if (req.body_late) {
    if (route.group != RouteGroup::kApi) return Text(408, "408 request timeout");
    return MessageReply(req, 408, "api.error.the_request_body_took_too_long_to_arrive_da3918");
  }
  if (req.body_too_large && !route.own_oversize) {
    if (route.group != RouteGroup::kApi) return Text(413, "413 request body too large");
    return MessageReply(req, 413, "api.error.request_body_too_large_87fc95");
  }
  if (req.body_unreadable) {
    if (route.group != RouteGroup::kApi) return Text(400, "400 bad request");
    return MessageReply(req, 400, "api.error.request_body_could_not_be_read_6b9d95");
  }
  return route.handler(req);
}

std::shared_ptr<Router> SetupRouter(RouterOptions options) {
  auto router = std::make_shared<Router>(std::move(options));
  for (Route& route : RouteTable(router->options())) router->AddRoute(std::move(route));
  return router;
}

}  // namespace qel
