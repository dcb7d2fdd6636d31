// The runs of the sub-commands (internal to cmd/).
#ifndef QEL_CMD_COMMANDS_H_
#define QEL_CMD_COMMANDS_H_

#include <string>
#include <vector>

#include "common/error.h"
#include "common/loopback.h"

namespace qel {

// `ai`: asks the configured model once; returns the exit status.
int RunAI(const std::vector<std::string>& args);

// `server`, before anything else runs: the --port value checked and taken
// on 127.0.0.1. The error's text, in `locale`, says what is wrong with it.
Result<LoopbackListener> ListenForServer(const std::string& port, const std::string& locale);

// `server`: serves the application on `listener` until interrupted.
Error RunServer(LoopbackListener listener);

// `desktop` (and no sub-command): the native window; returns the exit
// status. Where the window cannot start, the notice has said why.
int RunDesktop();

}  // namespace qel

#endif  // QEL_CMD_COMMANDS_H_
