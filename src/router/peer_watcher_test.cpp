// One thread watching the connections of many long-running requests: a
// hang-up is reported once for each socket watched, bytes are no hang-up,
// an ended watch reports nothing and leaves no descriptor, and the thread
// ends with Stop().
#include "router/peer_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/test_support.h"

namespace qel {
namespace {

// The hang-ups reported, by socket.
class HangUps {
 public:
  std::function<void()> For(int slot) {
    return [this, slot] {
      std::lock_guard<std::mutex> lock(mu_);
      ++seen_[slot];
      cv_.notify_all();
    };
  }
  bool WaitFor(int slot) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_[slot] > 0; });
  }
  int Seen(int slot) {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_[slot];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> seen_;
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void ClosePeer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(RouterPeerWatcherTest, EachHangUpReportedOnceAndEndedWatchesLeaveNothing) {
  PeerWatcher watcher;
  HangUps hang_ups;
  constexpr int kSockets = 40;
  std::vector<SocketPair> pairs(kSockets);
  // The thread starts with the first watch; count from there.
  std::vector<PeerWatcher::Watch> watches;
  watches.push_back(watcher.Add(pairs[0].fds[0], hang_ups.For(0)));
  EXPECT_EQ(ThreadsNamed(PeerWatcher::kThreadName), 1);
  const int fds_before = OpenFileDescriptors();
  for (int i = 1; i < kSockets; ++i) watches.push_back(watcher.Add(pairs[i].fds[0], hang_ups.For(i)));
  EXPECT_EQ(ThreadsNamed(PeerWatcher::kThreadName), 1) << "one thread for all";
  EXPECT_EQ(OpenFileDescriptors(), fds_before);

  // A peer that sends bytes has not gone; one that has ended its watch is
  // no longer reported. Both peers close before the others: once the
  // others are reported, theirs would have been.
  (void)!::write(pairs[0].fds[1], "GET", 3);
  watches[1] = PeerWatcher::Watch();
  pairs[1].ClosePeer();
  for (int i = 2; i < kSockets; ++i) pairs[i].ClosePeer();
  for (int i = 2; i < kSockets; ++i) ASSERT_TRUE(hang_ups.WaitFor(i)) << i;
  watches.clear();  // the requests end
  EXPECT_EQ(hang_ups.Seen(0), 0);
  EXPECT_EQ(hang_ups.Seen(1), 0);
  for (int i = 2; i < kSockets; ++i) EXPECT_EQ(hang_ups.Seen(i), 1) << i;
  const int peers_closed = kSockets - 1;
  EXPECT_EQ(OpenFileDescriptors(), fds_before - peers_closed);

  // The same socket watched again once its watch has ended (a connection's
  // next long-running request).
  {
    SocketPair again;
    { PeerWatcher::Watch first = watcher.Add(again.fds[0], hang_ups.For(100)); }
    PeerWatcher::Watch second = watcher.Add(again.fds[0], hang_ups.For(101));
    again.ClosePeer();
    ASSERT_TRUE(hang_ups.WaitFor(101));
    EXPECT_EQ(hang_ups.Seen(100), 0);
  }

  watcher.Stop();
  EXPECT_EQ(ThreadsNamed(PeerWatcher::kThreadName), 0);
  EXPECT_EQ(OpenFileDescriptors(), fds_before - peers_closed - 2) << "the epoll set and the wake-up closed";
  // Stopped: a new watch watches nothing.
  SocketPair late;
  PeerWatcher::Watch none = watcher.Add(late.fds[0], hang_ups.For(200));
  late.ClosePeer();
  EXPECT_EQ(ThreadsNamed(PeerWatcher::kThreadName), 0);
  EXPECT_EQ(hang_ups.Seen(200), 0);
}

}  // namespace
}  // namespace qel
