// Where an address may go from the desktop window: the window itself shows
// only the backend's own pages; the system's handler gets http, https and
// mailto addresses; nothing else goes anywhere.
#ifndef QEL_CMD_DESKTOP_LINKS_H_
#define QEL_CMD_DESKTOP_LINKS_H_

#include <string>
#include <string_view>

namespace qel {

// The scheme of an absolute URL in lower case, or "" when `url` is not one:
// it holds a control character or a space, a malformed percent escape, no
// scheme of RFC 3986's letters, or (for http and https) no host, or a port
// that is not a number.
std::string URLScheme(std::string_view url);

// Whether the page may hand `url` to the system: an http, https or mailto
// URL as URLScheme reads it.
bool IsExternalURL(std::string_view url);

enum class NavigationVerdict {
  kStay,      // load it in the window
  kExternal,  // hand it to the system's handler, load nothing
  kRefuse,    // load nothing
};

// What becomes of a navigation of the window to `uri`. `origin` is the
// backend's ("http://127.0.0.1:8123"). Its own pages, blob: addresses it
// made and about:blank or about:srcdoc stay; another place goes to the
// system only when the user asked for it (a click), else nowhere.
NavigationVerdict ClassifyNavigation(std::string_view uri, std::string_view origin, bool user_gesture);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_LINKS_H_
