// Cancels the contexts of long-running requests whose client closes the
// connection, also while a request writes nothing (a model thinking for a
// minute). One thread watches the sockets of all of them, asleep in
// epoll_wait until a peer hangs up or a watch begins or ends elsewhere.
//
//   PeerWatcher peers;                      // one a server
//   {
//     PeerWatcher::Watch watch = peers.Add(fd, cancel);
//     ... the handler runs ...
//   }                                       // unwatched: cancel runs no more
//   peers.Stop();                           // once no request runs
#ifndef QEL_ROUTER_PEER_WATCHER_H_
#define QEL_ROUTER_PEER_WATCHER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qel {

class PeerWatcher {
 public:
  // The name of the watcher's thread (/proc/self/task/*/comm).
  static constexpr const char* kThreadName = "qel-peer-watch";

  // One socket watched, until the handle goes.
  class [[nodiscard]] Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch();  // ends the watch: its on_gone has ended and runs no more

   private:
    friend class PeerWatcher;
    Watch(PeerWatcher* watcher, uint64_t id) : watcher_(watcher), id_(id) {}
    PeerWatcher* watcher_ = nullptr;
    uint64_t id_ = 0;
  };

  PeerWatcher() = default;
  ~PeerWatcher();  // Stop()s; no watch may outlive the watcher

  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Watches `fd`, a connected socket that stays open while the watch
  // lasts: `on_gone` runs once, on the watcher's thread, if its peer hangs
  // up meanwhile. Bytes the peer sends (a next request) are no hang-up.
  // The thread starts with the first watch. Watches nothing when `fd` is
  // negative or already watched, or once stopped.
  Watch Add(int fd, std::function<void()> on_gone);

  // Ends the thread and every watch (their on_gone runs no more); later
  // Add()s watch nothing. Safe more than once.
  void Stop();

 private:
  struct Entry {
    int fd;
    std::function<void()> on_gone;
  };

  bool StartLocked();  // the epoll set, the wake-up and the thread
  void Remove(uint64_t id);
  void Run();

  std::mutex stop_mu_;  // one Stop() at a time
  std::mutex mu_;
  std::condition_variable fired_;  // `firing_` went back to 0
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: Stop() wakes the thread with it
  bool stopped_ = false;
  uint64_t next_id_ = 1;  // 0 is the wake-up's
  uint64_t firing_ = 0;   // the watch whose on_gone runs now
  std::unordered_map<uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace qel

#endif  // QEL_ROUTER_PEER_WATCHER_H_
