// One window per vault: a desktop process that finds its vault held by
// another asks the holder to bring its window forward, and a vault the
// user wants in a window of its own opens in a new process.
//
// The holder's address comes from the vault's contact file (vaultlock.h):
// its loopback port and, sealed, its access token, which the focus call
// carries in its query to pass the holder's access-token gate.
#ifndef QEL_CMD_DESKTOP_INSTANCE_H_
#define QEL_CMD_DESKTOP_INSTANCE_H_

#include <string>

#include "common/error.h"

namespace qel {

// Asks the process that holds the vault at `root` to bring its main window
// forward: POST /api/desktop/window/focus on its port, 2 seconds at most,
// no proxy. No error when it answered 204. Fails with "read sibling
// contact info: ...", "contact sibling window: ..." (not listening, too
// slow) or "sibling focus request failed: <status line>" (another answer:
// 503 while its window is not made yet, 403 for a stale token).
Error FocusVaultWindow(const std::string& root);

// Starts `executable` with the arguments "desktop", "--vault", `root`,
// with this process's environment, working folder and standard streams,
// in a session of its own; it is not waited for, but reaped when it ends.
// Logs "desktop: opened new instance for vault <root> (pid <n>)".
Error LaunchInstance(const std::string& executable, const std::string& root);

// LaunchInstance of the running executable (/proc/self/exe); fails with
// "resolve executable path: ..." when that cannot be read.
Error LaunchVaultInstance(const std::string& root);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_INSTANCE_H_
