// The decisions of the engine's steps as plain functions of the request's
// fields, so that each can be checked on its own. router.cpp strings them
// together in request order.
#ifndef QEL_ROUTER_MIDDLEWARE_H_
#define QEL_ROUTER_MIDDLEWARE_H_

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace qel {

class FileTree;

// ---- Access log ----

// The path and query as logged: every non-empty value of a `token` query
// parameter (its name compared after percent-decoding) shows as "***".
// Everything else, including the order of the parameters and any escape,
// stays as it was; a target that would not parse as a URL is treated the
// same way.
std::string RedactTokenQuery(std::string_view path_and_query);

struct AccessLogEntry {
  std::time_t time = 0;  // when the request arrived (local time is printed)
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client;  // remote address
  std::string method;
  std::string path;  // path and query, already redacted
  std::string error;
  bool color = false;  // standard output is a terminal
};

// One access log line, without the line end:
//   [HTTP] 2026/01/02 - 15:04:05 | 200 |     1.234567ms |       127.0.0.1 | GET      "/api/health"
std::string FormatAccessLogLine(const AccessLogEntry& entry);

// ---- Access-token gate ----

enum class GateVerdict {
  kPass,           // the cookie holds the access token
  kPassSetCookie,  // the `token` parameter holds it: pass and set the cookie
  kRefuse,         // 403, empty body
  kMalformed,      // 400, empty body: a header that may appear once appears twice
};

// True when a header that a request may carry only once (Host, and the
// others the frame reads as one value: Content-Length, Content-Type, Origin,
// Cookie, Range and the vault header) appears more than once. Which copy
// counts would be a guess, and a proxy may have guessed the other one.
bool RepeatsSingletonHeader(const HttpHeaders& headers);

// Both comparisons run in constant time. An empty access token refuses
// everything, so a missing token can never open the gate.
GateVerdict DecideGate(std::string_view access_token, std::string_view cookie, std::string_view token_param);

// The Set-Cookie value for the access token. It lasts for the browser
// session, and it is HttpOnly and SameSite=Strict: other pages on this
// machine count as the same site, so without Strict their requests here
// would carry it.
std::string AccessCookie(std::string_view access_token);

// True for a write sent by a page of another origin: the method is not GET,
// HEAD or OPTIONS, an Origin header is present, and it is not "http://"
// followed by the Host header (this server speaks plain HTTP, so an https
// page is another origin). Such requests are refused like ones without the
// token, because the cookie alone would let any local page write.
bool IsForeignWrite(std::string_view method, bool has_origin, std::string_view origin, std::string_view host);

// True when a Host header names this server: one of its loopback names
// ("127.0.0.1", "localhost", "[::1]"; the desktop window uses the first)
// with the port the request came in on (a missing port is 80). With
// `local_port` 0 (a request made in the process) only the name counts.
// Other requests are refused like ones without the token: a page of
// another site whose name was made to resolve to this machine sends its
// own name.
bool IsLoopbackHost(std::string_view host, int local_port);

// Equality that takes the same time wherever the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// ---- Cache headers ----

enum class CachePolicy {
  kNone,     // no cache headers (the API, attachments)
  kVendor,   // Cache-Control "public, max-age=86400"
  kNoCache,  // Cache-Control "no-cache, no-store, must-revalidate", Pragma, Expires
};

// The policy for a request path; vendor files are looked up in `assets`.
CachePolicy DecideCachePolicy(std::string_view path, const FileTree& assets);

// ---- Compression ----

// True when the Accept-Encoding value accepts gzip (a "gzip" or "*" element
// whose q is not zero).
bool AcceptsGzip(std::string_view accept_encoding);

// True when a reply to this path may be gzip-compressed: never under /api/ or
// /attachments/, nor for already-compressed formats (by extension).
bool CompressiblePath(std::string_view path);

// gzip at the default level.
std::string GzipCompress(std::string_view data);

// ---- /api guards ----

// /api/health and everything below /api/setup/ pass both guards.
bool ExemptFromVaultGuards(std::string_view path);

// True when a write comes from a page of a vault that is no longer open.
bool IsStaleWrite(std::string_view method, std::string_view path, std::string_view page_vault,
                  std::string_view current_vault_token);

}  // namespace qel

#endif  // QEL_ROUTER_MIDDLEWARE_H_
