// Listening on the loopback interface.
#ifndef QEL_COMMON_LOOPBACK_H_
#define QEL_COMMON_LOOPBACK_H_

#include "common/error.h"

namespace qel {

// A listening TCP socket on 127.0.0.1. The caller owns `fd` (close-on-exec,
// blocking) and hands it to the HTTP server or closes it.
struct LoopbackListener {
  int fd = -1;
  int port = 0;         // the port it is bound to
  bool reused = false;  // true when it got the port that was asked for
};

// Listens on 127.0.0.1 at `port` when it is from 1 to 65535 (reused = true).
// When the port is outside that range or cannot be taken, listens at a port
// the system chooses (reused = false); the error of that attempt is returned
// when it fails too.
Result<LoopbackListener> ListenLoopback(int port);

// Listens on 127.0.0.1 at exactly `port` (0: a port the system chooses);
// errors read "listen tcp 127.0.0.1:<port>: bind: <errno text>" and carry
// the errno (common/fileio.h ErrnoOf).
Result<LoopbackListener> ListenLoopbackAt(int port);

}  // namespace qel

#endif  // QEL_COMMON_LOOPBACK_H_
