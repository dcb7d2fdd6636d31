// The runs of the sub-commands (internal to cmd/).
#ifndef QEL_CMD_COMMANDS_H_
#define QEL_CMD_COMMANDS_H_

#include <string>
#include <vector>

#include "common/error.h"

namespace qel {

// `ai`: asks the configured model once; returns the exit status.
int RunAI(const std::vector<std::string>& args);

// `server`: serves the application until interrupted.
Error RunServer();

// `desktop` (and no sub-command): the native window.
Error RunDesktop();

}  // namespace qel

#endif  // QEL_CMD_COMMANDS_H_
