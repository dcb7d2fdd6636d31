// Cancels a request's context when its client closes the connection, also
// while the request writes nothing (a model thinking for a minute). One
// thread per watch, asleep in poll until the peer hangs up or the watch
// ends.
#ifndef QEL_ROUTER_PEER_WATCH_H_
#define QEL_ROUTER_PEER_WATCH_H_

#include <functional>
#include <thread>

namespace qel {

class PeerWatch {
 public:
  // Watches `fd` (nothing when it is negative); `on_gone` runs on the
  // watch's thread once the peer has hung up.
  PeerWatch(int fd, std::function<void()> on_gone);
  ~PeerWatch();  // ends the watch: on_gone runs no more after it

  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qel

#endif  // QEL_ROUTER_PEER_WATCH_H_
