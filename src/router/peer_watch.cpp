#include "router/peer_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qel {

PeerWatch::PeerWatch(int fd, std::function<void()> on_gone) {
  if (fd < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([fd, wake = wake_[0], on_gone = std::move(on_gone)] {
    // POLLIN is not asked for: a client sends nothing more on a stream,
    // and bytes it does send (a next request) are not a hang-up.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        on_gone();
        return;
      }
    }
  });
}

PeerWatch::~PeerWatch() {
  if (thread_.joinable()) {
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

}  // namespace qel
