// The native dialogs the page asks for in the desktop window: choosing a
// vault folder, and saving a diagram picture.
//
//   POST /api/desktop/dialog/pick-vault-dir?title=...   202 {"id"}: the
//        folder dialog started; 409 {"error"} while one is open
//   GET  /api/desktop/dialog/pick-vault-dir/result?id=  200 {"done",
//        "path"} ("" when cancelled); 404 {"error"} for an id that is not
//        the current request's
//   POST /api/desktop/dialog/save-diagram {"filename", "preferredFormat",
//        "text" (SVG), "png" (Base64, or a data: URL)}  200 {"status":
//        "saved", "format"} | {"status": "cancelled"} | {"status": "failed"}
//
// The folder dialog may stay open long, so the page polls for its answer;
// the save dialog is answered within its request. Beside the /api table:
// the access-token gate applies, no vault is needed.
#ifndef QEL_CMD_DESKTOP_DIALOGS_H_
#define QEL_CMD_DESKTOP_DIALOGS_H_

#include <functional>
#include <string>
#include <string_view>

#include "cmd/desktop/shell.h"

namespace qel {

class Router;

void RegisterDesktopDialogRoutes(Router& router, DesktopShell& shell);

// The extension of the last element of `path`: from its last "." to the
// end ("" when that element has no dot; "/" and "\" both end folders).
std::string_view PathExtension(std::string_view path);

// A save dialog that never replaces a file unasked: the dialog itself
// confirms an existing choice; when `complete` (which adds the extension a
// chosen name lacks) names a file that exists, the dialog opens again on
// that name, so that replacing it is confirmed too. The completed path,
// or "" when the user cancelled.
Result<std::string> ChooseSavePath(DesktopShell& shell, FileDialogSpec spec,
                                   const std::function<std::string(const std::string& chosen)>& complete);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_DIALOGS_H_
