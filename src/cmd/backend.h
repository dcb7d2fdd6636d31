// Building the HTTP backend: opening the start-up vault, then the engine.
#ifndef QEL_CMD_BACKEND_H_
#define QEL_CMD_BACKEND_H_

#include <string>

#include "common/error.h"

namespace qel {

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string NewAccessToken();

// Opens the current vault if there is one. On failure the vault is closed
// again (and remembered as blocked when another process holds it) and the
// error returned; the process goes on without a vault.
Error OpenResolvedVault();

}  // namespace qel

#endif  // QEL_CMD_BACKEND_H_
