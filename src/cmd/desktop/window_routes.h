// The routes through which the page's own title bar drives its window
// (/api/desktop/window/...), and the one that hands an outside link to the
// system (/api/desktop/open-external).
//
// They sit beside the /api table: the access-token gate applies, but they
// need no open vault and no vault header. They are served before the
// application and its window exist; each says what it answers then. Window
// calls run on the user-interface thread while the request waits.
//
//   POST minimise          204
//   POST toggle-maximise   {"maximised": after} (full screen: unchanged)
//   GET  state             {"maximised", "pinned"}
//   POST toggle-pin        {"pinned": after}; pins the main window
//   POST refresh-title     204: title and contact file of the open vault
//   POST focus             204, or 503 before the main window exists
//   POST close             204: the main window's close
//   POST start-drag        204: the system's move loop at the pointer
//   POST start-resize      204 with ?edge=n-resize ... (another edge: nothing)
//   POST open-external     {"url"}: 204; 400 not an http, https or mailto
//                          URL; 503 no application yet; 500 the opener failed
//
// The window routes take the query `popout` to address a pop-out window;
// with no such window they do nothing (toggle-pin always pins the main
// window; state reports its pin for every window).
//
//   POST /api/desktop/popout {"id", "title", "x", "y"}: 204 the pop-out of
//        that id made or brought forward; 400 no JSON or an empty id; 503
//        before the application is up
//
// A pop-out shows the page at the pop-out prefix + the escaped id, at x, y
// when both are given, else at the next place of a cascade; it leaves the
// table as it starts closing.
#ifndef QEL_CMD_DESKTOP_WINDOW_ROUTES_H_
#define QEL_CMD_DESKTOP_WINDOW_ROUTES_H_

#include <string>
#include <utility>

#include "cmd/desktop/shell.h"

namespace qel {

class Router;

// Adds the routes above to `router`, reading and driving `shell`, which
// must outlive it.
void RegisterDesktopWindowRoutes(Router& router, DesktopShell& shell);

// A pop-out's title: "<title> — <base>", or `base` (the main window's
// title) alone when `title` is empty.
std::string PopoutTitle(const std::string& title, const std::string& base);
// `prefix` + `id` escaped as a query value (spaces as "+").
std::string PopoutURL(const std::string& prefix, const std::string& id);
// Where the `count`th pop-out placed without a position opens: six places
// 34 pixels apart from (160, 120), the first at the second of them.
std::pair<int, int> CascadePosition(unsigned count);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_WINDOW_ROUTES_H_
