// Telling a whole request head from part of one, as bytes come in pieces;
// a connection closed after its reply with bytes of the client unread.
#include "router/connection_park.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/loopback.h"
#include "router/server_test_support.h"

namespace qel {
namespace {

TEST(RouterConnectionParkTest, HoldsHeadFindsTheEmptyLineWherePiecesSplitIt) {
  const struct {
    const char* name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"CRLF head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"bare LF head", "GET / HTTP/1.1\nHost: a\n\n", true},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\n", true},
      {"head and the body after it", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true},
      {"a line end short", "GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"half of the last line end", "GET / HTTP/1.1\r\nHost: a\r\n\r", false},
      {"nothing yet", "", false},
      {"a head too long to wait for", std::string(kMaxParkedHead, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HoldsHead(c.bytes, 0), c.whole);
    // The same bytes arriving one at a time, each scan resuming where the
    // one before stopped: the head is found when its last byte comes, and
    // not before.
    bool found = false;
    for (size_t n = 1; n <= c.bytes.size() && !found; ++n) {
      found = HoldsHead(std::string_view(c.bytes).substr(0, n), n - 1);
      if (found && c.whole && c.bytes.size() < kMaxParkedHead) {
        EXPECT_TRUE(c.bytes.substr(0, n).ends_with("\n")) << n;
      }
    }
    EXPECT_EQ(found, c.whole);
  }
}

// A reply followed by the end of a connection whose client sent more than
// was read (a body refused unread): the client must still read the whole
// reply and then the end, not a reset, however late it reads, and however
// much it goes on sending meanwhile.
TEST(RouterConnectionParkTest, ALingeringCloseKeepsTheReplyOfAConnectionWithBytesUnread) {
  ConnectionPark park([](HttpConnection c) { CloseConnection(c.fd); }, std::chrono::seconds(5),
                      std::chrono::seconds(5));
  Result<LoopbackListener> listener = ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  for (const bool client_keeps_sending : {false, true}) {
    SCOPED_TRACE(client_keeps_sending ? "the client goes on sending" : "the client stops sending");
    const int client = ConnectLoopback(listener->port);
    const int served = ::accept(listener->fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    // Unread on the server's side when it ends the connection.
    const std::string body(64 << 10, 'x');
    ASSERT_EQ(::send(client, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(::send(served, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    park.Linger(served);
    // The client reads only once the server's side has ended.
    pollfd p{client, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    if (client_keeps_sending) {
      ASSERT_EQ(::send(client, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the end, not a reset: " << std::strerror(errno);
    EXPECT_EQ(got, reply);
    ::close(client);
  }
  park.Close();
  ::close(listener->fd);
}

}  // namespace
}  // namespace qel
