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
// with no such window they do nothing.
#ifndef QEL_CMD_DESKTOP_WINDOW_ROUTES_H_
#define QEL_CMD_DESKTOP_WINDOW_ROUTES_H_

#include "cmd/desktop/shell.h"

namespace qel {

class Router;

// Adds the routes above to `router`, reading and driving `shell`, which
// must outlive it.
void RegisterDesktopWindowRoutes(Router& router, DesktopShell& shell);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_WINDOW_ROUTES_H_
