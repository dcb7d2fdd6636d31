/*
 * Opens TCP listeners on 127.0.0.1. One helper runs socket, bind, listen and getsockname in that
 * order and closes the socket if a later step fails; both public functions go through it.
 * ListenLoopback tries the wanted port first and, when that fails, drops the error and lets the
 * system choose.
 */
#include "common/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/fileio.h"

namespace qel {

namespace {

// Listens on 127.0.0.1:port (0 = the system chooses). Errors read
// "listen tcp 127.0.0.1:<port>: <step>: <errno text>"
// ("listen tcp 127.0.0.1:8092: bind: address already in use").
Result<LoopbackListener> ListenAt(int port) {
  auto fail = [port](const char* step, int err) {
    return Errorf("listen tcp 127.0.0.1:%d: %w", port, ErrnoError(step, err));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  auto close_with = [&](const char* step) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(step, err);
  };
  int one = 1;
  // Lets a port be bound again while old connections on it linger in TIME_WAIT; a port that still
  // has a listener is refused.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    return close_with("setsockopt");
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return close_with("bind");
  }
  if (::listen(fd, SOMAXCONN) < 0) return close_with("listen");
  // For port 0 the real number exists only after bind, so it is read back from the socket.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return close_with("getsockname");
  }
  return LoopbackListener{fd, ntohs(addr.sin_port), false};
}

}  // namespace

Result<LoopbackListener> ListenLoopbackAt(int port) { return ListenAt(port); }

Result<LoopbackListener> ListenLoopback(int port) {
  if (port >= 1 && port <= 65535) {
    Result<LoopbackListener> wanted = ListenAt(port);
    if (wanted.ok()) {
      wanted->reused = true;
      return wanted;
    }
  }
  return ListenAt(0);
}

}  // namespace qel
