// The setup routes (/api/setup/...): which vault is open or blocked, the
// recent list with its names, the sample vaults, and opening or creating a
// vault by its folder. They run with no vault open and without the vault
// header; the access-token gate applies as everywhere.
//
// Opening a vault while another is open (openVaultAt in setup.cpp) ends in
// one of four ways: nothing to do, bring forward the window of the process
// that holds the target, start a new program instance on it, or switch this
// process in place. The first two and the window work around a switch need
// the desktop shell, which supplies them through the hooks below. Before
// any of them, a folder inside the open vault or holding it is refused with
// 409, one under /proc with 400 (service/vault/vault_place.h); the same
// check guards the first open of a process (POST /api/setup/vault).
#ifndef QEL_CONTROLLER_SETUP_H_
#define QEL_CONTROLLER_SETUP_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_tree.h"
#include "common/http.h"

namespace qel {

// ---- Desktop-shell hooks ----------------------------------------------------
//
// Process-wide. The desktop shell sets them once, before the backend serves
// its first request; afterwards they are only read (from any request
// thread), so they need no lock. In the `server` command they stay empty and
// the outcomes that need them are unavailable: a vault held by another
// process answers 409, and opening never starts a new window.

// Starts a new program instance on the vault at `root`.
extern std::function<Error(const std::string& root)> OpenVaultWindowHook;
// Asks the process that holds `root` to bring its window forward; ok only
// when that process confirms.
extern std::function<Error(const std::string& root)> FocusVaultWindowHook;
// Runs before an in-place switch (saves pending window geometry).
extern std::function<void()> BeforeVaultSwitchHook;
// Runs after a successful in-place switch (window title, tray tooltip, the
// contact file of the new vault).
extern std::function<void()> AfterVaultSwitchHook;
// Runs after a saved change of the interface language (relabels the native
// menus), under the write lock of UIConfigMutex(): it must only queue work.
extern std::function<void(const std::string& locale)> LocaleChangedHook;

// ---- Routes -------------------------------------------------------------------

// GET /api/setup/status: 200 {configured, vault, vault_name, blocked_vault,
// sample, sample_locale}.
Response HandleGetSetupStatus(const Request& req);

// POST /api/setup/sample {locale, reuse_open_sample}: lays down (when
// missing), names and opens the sample vault of "zh-CN" or "en-US" from
// `samples` (locale -> tree).
Response HandleOpenSampleVault(const Request& req, const std::map<std::string, FileTree>& samples);
// The route's handler, holding its own copy of the trees.
Handler OpenSampleVaultHandler(std::map<std::string, FileTree> samples);

// GET /api/setup/recent: 200 {vaults: [{path, last_opened, name,
// sample_locale?}]}.
Response HandleGetRecentVaults(const Request& req);
// DELETE /api/setup/recent?path=...: drops the path (trimmed, as sent).
Response HandleForgetRecentVault(const Request& req);
// POST /api/setup/rename {path, name}: 200 {name: the shown name after it}.
Response HandleRenameVaultAlias(const Request& req);
// POST /api/setup/vault {path}: opens or creates the first vault of a process
// that has none; 409 while one is open.
Response HandleSetupVault(const Request& req);
// POST /api/setup/open {path}: opens the vault at path (see above).
Response HandleOpenVault(const Request& req);

// ---- Helpers, exposed for tests -------------------------------------------------

// A name given by the user: control characters (U+0000-U+001F,
// U+007F-U+009F) removed, white space trimmed, cut to 60 code points and
// trimmed again.
std::string SanitizeVaultName(std::string_view name);

// The name a vault is shown under for this request: its localised display
// name in the saved interface language, else the request's Accept-Language,
// else the system's. Empty for the empty root.
std::string SetupVaultDisplayName(const Request& req, std::string_view root);

}  // namespace qel

#endif  // QEL_CONTROLLER_SETUP_H_
