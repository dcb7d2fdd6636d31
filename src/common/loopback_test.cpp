/*
 * Checks with real sockets that a listener is bound where it claims to be and can be connected to.
 * The first test asks for ports outside 1 to 65535 and expects a system-chosen one; the second
 * holds a port, asks for it again, then frees it and expects to get it back. Each listener's fd
 * goes to a Closer, so it is closed even when a later ASSERT leaves the test.
 */
#include "common/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qel {
namespace {

// Closes the listener's fd at the end of the scope.
struct Closer {
  // Negative when there is nothing to close.
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Where the socket is bound, as "a.b.c.d:port".
std::string BoundTo(int fd) {
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return "?";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// The kernel completes the handshake from the listen backlog, so this succeeds although no one
// calls accept.
bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(LoopbackTest, PortOutsideTheRangeGetsOneOfTheSystemsChoice) {
  // Without the range check the cast to uint16_t would turn 70000 into port 4464.
  for (int port : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(port);
    Result<LoopbackListener> l = ListenLoopback(port);
    ASSERT_TRUE(l.ok()) << l.error().message();
    Closer closer{l->fd};
    EXPECT_FALSE(l->reused);
    EXPECT_GT(l->port, 0);
    EXPECT_EQ(BoundTo(l->fd), "127.0.0.1:" + std::to_string(l->port));
    EXPECT_TRUE(::fcntl(l->fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(Connects(l->port));
  }
}

TEST(LoopbackTest, TakenPortFallsBackAndFreePortIsReused) {
  Result<LoopbackListener> first = ListenLoopback(0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  Closer first_closer{first->fd};

  Result<LoopbackListener> second = ListenLoopback(first->port);
  ASSERT_TRUE(second.ok()) << second.error().message();
  Closer second_closer{second->fd};
  EXPECT_FALSE(second->reused);
  EXPECT_NE(second->port, first->port);
  EXPECT_EQ(BoundTo(second->fd), "127.0.0.1:" + std::to_string(second->port));

  // Once freed, the remembered port is taken again.
  const int port = first->port;
  ::close(first->fd);
  // The next socket may get the same fd number, which this closer would otherwise close a second
  // time.
  first_closer.fd = -1;
  Result<LoopbackListener> again = ListenLoopback(port);
  ASSERT_TRUE(again.ok()) << again.error().message();
  Closer again_closer{again->fd};
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->port, port);
  EXPECT_TRUE(Connects(port));
}

}  // namespace
}  // namespace qel
