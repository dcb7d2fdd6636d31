// Building the HTTP backend: opening the start-up vault, then the engine.
#ifndef QEL_CMD_BACKEND_H_
#define QEL_CMD_BACKEND_H_

#include <memory>
#include <string>

#include "common/error.h"

namespace qel {

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string NewAccessToken();

// Opens the current vault if there is one. On failure the vault is closed
// again (and remembered as blocked when another process holds it) and the
// error returned; the process goes on without a vault.
Error OpenResolvedVault();

class Router;

// The one backend builder: opens the start-up vault (a failure is logged and
// leaves the process without a vault) and builds the engine with the access
// token of this run. `desktop_os` is empty outside the desktop shell.
std::shared_ptr<Router> PrepareBackend(const std::string& token, const std::string& desktop_os);

}  // namespace qel

#endif  // QEL_CMD_BACKEND_H_
