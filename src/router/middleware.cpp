/*
 * Decides from single request fields whether a request may pass, how its reply is cached and
 * compressed, and how it appears in the access log. The functions keep no state between calls, so
 * their order is up to the caller, except that a path must go through RedactTokenQuery before it
 * is put into a log entry. Header values are trimmed and compared without regard to ASCII case
 * where the checks need it, and the foreign-write and stale-write checks share one notion of a
 * read method.
 */
#include "router/middleware.h"

#include "common/timefmt.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "common/file_tree.h"
#include "common/format.h"
#include "common/utf8.h"

namespace qel {

namespace {

// The result is a view into the argument, so it must not outlive the text it was cut from.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Query-component decoding: "+" is a space, "%XX" a byte; a malformed escape
// stays as it is (which is also how the server reads the parameters).
std::string DecodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && utf8::HexValue(s[i + 1]) >= 0 && utf8::HexValue(s[i + 2]) >= 0) {
      // "%74" gives 7 * 16 + 4 = 116, the letter "t", so a name written as "%74oken" is still
      // recognised as "token" by the redaction below.
      out += static_cast<char>(utf8::HexValue(s[i + 1]) * 16 + utf8::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Right-aligns to `width` characters, counting UTF-8 code points.
std::string PadLeft(std::string_view s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
    // one column.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out;
  if (chars < width) out.assign(width - chars, ' ');
  out += s;
  return out;
}

// Counts bytes, unlike PadLeft, which is enough for ASCII method names. A longer text is kept
// whole and shifts the rest of the line.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Terminal escape sequences with a foreground and then a background colour: 97;42 is bright white
// on green. Each stays in force until kReset is written.
constexpr const char* kGreen = "\033[97;42m";
constexpr const char* kWhite = "\033[90;47m";
constexpr const char* kYellow = "\033[90;43m";
constexpr const char* kRed = "\033[97;41m";
constexpr const char* kBlue = "\033[97;44m";
constexpr const char* kMagenta = "\033[97;45m";
constexpr const char* kCyan = "\033[97;46m";
constexpr const char* kReset = "\033[0m";

const char* StatusColor(int status) {
  if (status >= 100 && status < 200) return kWhite;
  if (status >= 200 && status < 300) return kGreen;
  if (status >= 300 && status < 400) return kWhite;
  if (status >= 400 && status < 500) return kYellow;
  // Everything outside 100 to 499 ends here, including the default status 0 of an entry that was
  // never filled in.
  return kRed;
}

const char* MethodColor(std::string_view method) {
  if (method == "GET") return kBlue;
  if (method == "POST") return kCyan;
  if (method == "PUT") return kYellow;
  if (method == "DELETE") return kRed;
  if (method == "PATCH") return kGreen;
  if (method == "HEAD") return kMagenta;
  if (method == "OPTIONS") return kWhite;
  return kReset;
}

// The comparison is case-sensitive, and an unknown method counts as a write, so the checks built
// on this lean towards refusing.
bool IsReadMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

// The whole query is scanned, not only its first `token`: a second `token`
// parameter, or one after an empty first, is as secret as the first, and a
// target that a URL parser would refuse is still someone's token.
std::string RedactTokenQuery(std::string_view path_and_query) {
  // Works piece by piece on the raw text: "/a?x=1&token=ab?token=c" becomes
  // "/a?x=1&token=***?token=***".
  size_t q = path_and_query.find('?');
  if (q == std::string_view::npos) return std::string(path_and_query);
  std::string out(path_and_query.substr(0, q + 1));
  std::string_view rest = path_and_query.substr(q + 1);
  bool first = true;
  char sep = '&';
  while (true) {
    // A stray "?" inside the query separates too: whatever follows it that
    // looks like a token is hidden as well.
    size_t amp = rest.find_first_of("&?");
    std::string_view piece = rest.substr(0, amp);
    // The separator found after the previous piece is written only now, so "&" and "?" come out
    // where they stood and none is added at the end.
    if (!first) out += sep;
    first = false;
    char next_sep = amp == std::string_view::npos ? '&' : rest[amp];
    size_t eq = piece.find('=');
    // Only the name is decoded, and only for the comparison; the output keeps its original
    // spelling. An empty value has nothing to hide and stays as it is.
    if (eq != std::string_view::npos && eq + 1 < piece.size() && DecodeQueryComponent(piece.substr(0, eq)) == "token") {
      out.append(piece.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    sep = next_sep;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::string FormatAccessLogLine(const AccessLogEntry& e) {
  std::chrono::nanoseconds latency = e.latency;
  // Above one minute the fraction is cut off, not rounded: 61.9 seconds is printed as 61. Exactly
  // one minute keeps its full precision.
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  std::tm tm{};
  // localtime_r fills our own buffer; localtime would share one static result between threads that
  // log at the same time.
  localtime_r(&e.time, &tm);
  char when[64];
  std::snprintf(when, sizeof when, "%04d/%02d/%02d - %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Without colour these are empty strings, so one sequence of appends serves both cases. Padding
  // is applied to the plain texts, so the escape codes do not upset the column widths.
  const char* status_color = e.color ? StatusColor(e.status) : "";
  const char* method_color = e.color ? MethodColor(e.method) : "";
  const char* reset = e.color ? kReset : "";
  char status[16];
  std::snprintf(status, sizeof status, "%3d", e.status);

  std::string line = "[HTTP] ";
  line += when;
  line += " |";
  line += status_color;
  line += ' ';
  line += status;
  line += ' ';
  line += reset;
  line += "| ";
  line += PadLeft(FormatDuration(latency), 13);
  line += " | ";
  line += PadLeft(e.client, 15);
  line += " |";
  line += method_color;
  line += ' ';
  line += PadRight(e.method, 7);
  line += ' ';
  line += reset;
  line += ' ';
  line += QuoteString(e.path);
  if (!e.error.empty()) {
    line += '\n';
    line += e.error;
  }
  return line;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not secret (the token always has 64 digits).
  if (a.size() != b.size()) return false;
  // Two empty texts are equal, and returning here keeps a possibly null data pointer away from
  // CRYPTO_memcmp. DecideGate rules out empty values itself before it compares.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

GateVerdict DecideGate(std::string_view access_token, std::string_view cookie, std::string_view token_param) {
  if (access_token.empty()) return GateVerdict::kRefuse;
  // The cookie is tried first, so a browser that already holds it is not sent another. A stale
  // cookie does no harm when the parameter is right: the request passes and the cookie is
  // replaced.
  if (!cookie.empty() && ConstantTimeEquals(cookie, access_token)) return GateVerdict::kPass;
  if (!token_param.empty() && ConstantTimeEquals(token_param, access_token)) {
    return GateVerdict::kPassSetCookie;
  }
  return GateVerdict::kRefuse;
}

std::string AccessCookie(std::string_view access_token) {
  std::string out = "qel_token=";
  // The token is inserted without escaping, so it must not contain a semicolon, which would end
  // the value.
  out += access_token;
  out += "; Path=/; HttpOnly; SameSite=Strict";
  return out;
}

// A host and port without the port when it is the default one of plain HTTP.
std::string WithoutDefaultPort(std::string_view host_port) {
  // Lower-casing makes host names comparable: "LocalHost:80" and "localhost" both become
  // "localhost", while "localhost:8080" keeps its port.
  std::string out = utf8::AsciiLower(TrimOWS(host_port));
  if (out.ends_with(":80")) out.resize(out.size() - 3);
  return out;
}

bool IsForeignWrite(std::string_view method, bool has_origin, std::string_view origin, std::string_view host) {
  // A write without an Origin header is not foreign by this test, so clients that send none depend
  // on the other checks.
  if (IsReadMethod(method) || !has_origin) return false;
  constexpr std::string_view kScheme = "http://";
  std::string o = utf8::AsciiLower(TrimOWS(origin));
  // https, "null" and other opaque origins are never this server's.
  if (!o.starts_with(kScheme)) return true;
  std::string_view authority = std::string_view(o).substr(kScheme.size());
  authority = authority.substr(0, authority.find('/'));
  return authority.empty() || WithoutDefaultPort(authority) != WithoutDefaultPort(host);
}

bool RepeatsSingletonHeader(const HttpHeaders& headers) {
  // A header that is newly read as a single value has to be added to this list, or a second copy
  // of it will go unnoticed.
  for (const char* name : {"Host", "Content-Length", "Content-Type", "Origin", "Cookie", "Range", "X-QEL-Vault"}) {
    if (headers.count(name) > 1) return true;
  }
  return false;
}

bool IsLoopbackHost(std::string_view host, int local_port) {
  host = TrimOWS(host);
  // The name ends at the port's colon; an IPv6 literal is in brackets.
  size_t colon = host.starts_with('[') ? host.find(']') : host.rfind(':');
  // For a bracketed host, colon first points at "]" and then moves past it. In "[::1]:8080" it
  // goes from 4 to 5, so the name is "[::1]" and the port starts at 6. Text other than a port
  // after the bracket is refused.
  if (host.starts_with('[')) {
    if (colon == std::string_view::npos) return false;
    ++colon;
    if (colon < host.size() && host[colon] != ':') return false;
  }
  const std::string_view name = host.substr(0, colon);
  // Only the request's side is lower-cased, so the names passed in must already be in lower case.
  auto is = [name](std::string_view loopback) {
    return name.size() == loopback.size() &&
           std::equal(name.begin(), name.end(), loopback.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
  };
  if (!is("127.0.0.1") && !is("localhost") && !is("[::1]")) return false;
  int port = 80;
  if (colon < host.size()) {
    const std::string_view digits = host.substr(colon + 1);
    // Five digits give at most 99999, so the sum below cannot overflow an int. A colon with
    // nothing after it is refused, even when local_port is 0.
    if (digits.empty() || digits.size() > 5) return false;
    port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
  }
  return local_port == 0 || port == local_port;
}

CachePolicy DecideCachePolicy(std::string_view path, const FileTree& assets) {
  constexpr std::string_view kVendor = "/static/vendor/";
  constexpr std::string_view kStatic = "/static/";
  if (path.starts_with(kVendor)) {
    // The name keeps its "vendor/" part, because the tree is looked up relative to /static/:
    // "/static/vendor/a.js" becomes "vendor/a.js". A vendor path with no such file falls through
    // to kNoCache, so an error reply is not cached for a day.
    std::string_view name = path.substr(kStatic.size());
    if (IsCleanTreePath(name) && assets.IsFile(name)) return CachePolicy::kVendor;
  }
  if (path.starts_with(kStatic) || path == "/" || path == "/settings") return CachePolicy::kNoCache;
  return CachePolicy::kNone;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = element.find(';');
    std::string coding = utf8::AsciiLower(TrimOWS(element.substr(0, semi)));
    if (coding != "gzip" && coding != "*") continue;
    bool zero = false;
    while (semi != std::string_view::npos) {
      element = element.substr(semi + 1);
      semi = element.find(';');
      std::string param = utf8::AsciiLower(TrimOWS(element.substr(0, semi)));
      if (param.starts_with("q=")) {
        std::string_view q = std::string_view(param).substr(2);
        // A weight made up only of zeros and dots is zero: "q=0" and "q=0.000" refuse the coding,
        // while "q=0.5" accepts it. An empty weight does not count as zero.
        zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!zero) return true;
  }
  return false;
}

bool CompressiblePath(std::string_view path) {
  if (path.starts_with("/api/") || path.starts_with("/attachments/")) return false;
  static constexpr std::array<std::string_view, 20> kCompressed = {
      ".woff2", ".woff", ".ttf", ".otf",  ".eot", ".png", ".jpg", ".jpeg", ".gif", ".webp",
      ".ico",   ".avif", ".mp4", ".webm", ".mp3", ".ogg", ".zip", ".gz",   ".br",  ".wasm"};
  // Starting at the last slash keeps dots in directory names out of it: "/v1.2/readme" has no
  // extension and counts as compressible.
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/'));
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string ext = utf8::AsciiLower(base.substr(dot));
  return std::find(kCompressed.begin(), kCompressed.end(), ext) == kCompressed.end();
}

std::string GzipCompress(std::string_view data) {
  if (data.size() > 0xFFFFFFFFu) return {};  // one deflate call takes at most 4 GiB
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out;
  // deflateBound gives the worst-case size for these settings, so it is asked after deflateInit2,
  // and one deflate call with Z_FINISH can write the whole stream.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // An empty result means failure. It cannot be mistaken for success, since even empty input
  // yields a gzip header and trailer.
  return rc == Z_STREAM_END ? out : std::string();
}

// The trailing slash matters: "/api/setup" itself is not exempt, only paths below it.
bool ExemptFromVaultGuards(std::string_view path) { return path == "/api/health" || path.starts_with("/api/setup/"); }

bool IsStaleWrite(std::string_view method, std::string_view path, std::string_view page_vault,
                  std::string_view current_vault_token) {
  // A write that names no vault is let through, so this catches only pages that send the token of
  // a different vault.
  if (IsReadMethod(method) || ExemptFromVaultGuards(path) || page_vault.empty()) return false;
  return page_vault != current_vault_token;
}

}  // namespace qel
