#include "router/peer_watcher.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qel {

PeerWatcher::Watch::Watch(Watch&& other) noexcept
    : watcher_(std::exchange(other.watcher_, nullptr)), id_(std::exchange(other.id_, 0)) {}

PeerWatcher::Watch& PeerWatcher::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (watcher_ != nullptr) watcher_->Remove(id_);
    watcher_ = std::exchange(other.watcher_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PeerWatcher::Watch::~Watch() {
  if (watcher_ != nullptr) watcher_->Remove(id_);
}

PeerWatcher::~PeerWatcher() { Stop(); }

PeerWatcher::Watch PeerWatcher::Add(int fd, std::function<void()> on_gone) {
  if (fd < 0) return Watch();
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || !StartLocked()) return Watch();
  const uint64_t id = next_id_++;
  // Level-triggered: a hang-up that came before the watch is reported too.
  // POLLIN is not asked for: a client sends nothing more on a stream, and
  // bytes it does send (a next request) are not a hang-up.
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return Watch();
  entries_.emplace(id, Entry{fd, std::move(on_gone)});
  return Watch(this, id);
}

bool PeerWatcher::StartLocked() {
  if (thread_.joinable()) return true;
  if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0 && errno != EEXIST) return false;
  thread_ = std::thread([this] { Run(); });
  ::pthread_setname_np(thread_.native_handle(), kThreadName);
  return true;
}

void PeerWatcher::Remove(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    // The socket is still open (its owner closes it after the watch).
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }
  // A hang-up reported just before: its on_gone ends before the watch does.
  fired_.wait(lock, [&] { return firing_ != id; });
}

void PeerWatcher::Stop() {
  std::lock_guard<std::mutex> stopping(stop_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
  epoll_ = wake_ = -1;
}

void PeerWatcher::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock<std::mutex> lock(mu_);
    if (n < 0 || stopped_) return;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      auto it = id == 0 ? entries_.end() : entries_.find(id);
      if (it == entries_.end()) continue;  // the wake-up, or a watch that has ended
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
      std::function<void()> on_gone = std::move(it->second.on_gone);
      entries_.erase(it);
      // Outside the lock, which on_gone may need (a cancel that ends other
      // watches); the watch's end waits for it.
      firing_ = id;
      lock.unlock();
      if (on_gone) on_gone();
      lock.lock();
      firing_ = 0;
      fired_.notify_all();
      if (stopped_) return;
    }
  }
}

}  // namespace qel
