/*
 * Judges from its text alone whether a URL may open in the window, belongs outside it or is
 * refused. URLScheme does the checking: it returns a lower-case scheme only for a well-formed
 * absolute URL, and "" otherwise. IsExternalURL accepts three schemes from it, and
 * ClassifyNavigation asks that only after the page's own addresses have been ruled out.
 */
#include "cmd/desktop/links.h"

#include "common/utf8.h"

namespace qel {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text after "//" names a host: [userinfo@]host[:port] up to
// the path, query or fragment, with a host and a numeric port (if any).
bool HasHost(std::string_view rest) {
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Userinfo ends at the last "@", so in "a@b@c" the host is "c".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The colons inside brackets belong to the address: "[::1]:80" gives the host "[::1]" and the
    // port ":80".
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return false;
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) port.remove_prefix(1);
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  // Empty brackets are two characters long, so a bracketed host needs more than that. ":80" leaves
  // an empty host and fails too.
  return host.size() > (host.starts_with("[") ? 2u : 0u);
}

}  // namespace

std::string URLScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    // Taken as unsigned so that UTF-8 bytes above 0x7f do not turn negative and count as control
    // characters.
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return "";
    // Each "%" needs two hex digits after it: "%41" passes at the very end of the URL, "%4" does
    // not.
    if (c == '%' && (i + 2 >= url.size() || utf8::HexValue(url[i + 1]) < 0 || utf8::HexValue(url[i + 2]) < 0)) return "";
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return "";
  for (size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return "";
  }
  std::string scheme = utf8::AsciiLower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//") || !HasHost(rest.substr(2))) return "";
  }
  return scheme;
}

bool IsExternalURL(std::string_view url) {
  const std::string scheme = URLScheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationVerdict ClassifyNavigation(std::string_view uri, std::string_view origin, bool user_gesture) {
  auto on_origin = [origin](std::string_view u) {
    return u.starts_with(origin) &&
           (u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?' || u[origin.size()] == '#');
  };
  // Every text starts with an empty origin, so without this check a URI such as "/x" would count
  // as the page's own.
  if (!origin.empty() && on_origin(uri)) return NavigationVerdict::kStay;
  if (uri == "about:blank" || uri == "about:srcdoc") return NavigationVerdict::kStay;
  // A blob URL carries the origin that made it after the five characters "blob:".
  if (uri.starts_with("blob:") && !origin.empty() && on_origin(uri.substr(5))) return NavigationVerdict::kStay;
  // An outside link opens only on a user's action; a page that navigates there by itself is
  // refused.
  if (user_gesture && IsExternalURL(uri)) return NavigationVerdict::kExternal;
  return NavigationVerdict::kRefuse;
}

}  // namespace qel
