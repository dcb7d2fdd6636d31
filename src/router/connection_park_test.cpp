// Telling a whole request head from part of one, as bytes come in pieces.
#include "router/connection_park.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qel
