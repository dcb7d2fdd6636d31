/*
 * Runs one thread that polls sockets nobody else is working on. Park and Linger only queue a
 * descriptor under mu_ and write to a pipe; Run wakes, moves the queues into its own vectors and
 * polls them together with the pipe. A parked connection leaves through dispatch_ once HoldsHead
 * accepts its bytes, or is closed on its deadline, on end of stream or on a socket error. The two
 * working vectors belong to Run alone, so mu_ guards just the queues and closed_.
 */
#include "router/connection_park.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qel {

bool HoldsHead(std::string_view bytes, size_t from) {
  if (bytes.size() >= kMaxParkedHead) return true;
  // Going back two bytes catches an empty line split between reads. With 20 bytes seen, ending in
  // LF CR at 18 and 19, a new LF at 20 completes the head, and the scan must start at 18 to see
  // it.
  for (size_t i = bytes.find('\n', from > 2 ? from - 2 : 0); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    const size_t next = i + 1 < bytes.size() && bytes[i + 1] == '\r' ? i + 2 : i + 1;
    if (next < bytes.size() && bytes[next] == '\n') return true;
  }
  return false;
}

void CloseConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

ConnectionPark::ConnectionPark(Dispatch dispatch, Clock::duration idle_timeout, Clock::duration head_timeout)
    : dispatch_(std::move(dispatch)), idle_timeout_(idle_timeout), head_timeout_(head_timeout) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

// Close joins the thread first, so Run no longer polls the pipe when its ends are closed.
ConnectionPark::~ConnectionPark() {
  Close();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void ConnectionPark::Park(HttpConnection c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under the lock Close takes to set closed_, so nothing joins the queue after that and
    // Run's final sweep finds every entry.
    if (!closed_ && wake_[1] >= 0) {
      incoming_.push_back(std::move(c));
      // Moving the struct merely copies the int, so this marks the descriptor as handed over and
      // keeps it from being closed below.
      c.fd = -1;
    }
  }
  if (c.fd >= 0) {
    CloseConnection(c.fd);
    return;
  }
  Wake();
}

void ConnectionPark::Linger(int fd) {
  // The end goes out now, after the reply, whenever the close comes.
  ::shutdown(fd, SHUT_WR);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && wake_[1] >= 0) {
      closing_.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    CloseConnection(fd);
    return;
  }
  Wake();
}

void ConnectionPark::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  Wake();
  // Joined without holding mu_, which Run needs to see closed_ and again for its last sweep.
  if (thread_.joinable()) thread_.join();
}

void ConnectionPark::Wake() {
  const char b = 0;
  // A failed write to a full pipe can be ignored: the bytes already in it make poll return.
  if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
}

void ConnectionPark::Run() {
  std::vector<Waiting> waiting;
  std::vector<Lingering> lingering;
  std::vector<pollfd> fds;
  char chunk[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) break;
      const Clock::time_point now = Clock::now();
      for (HttpConnection& c : incoming_) {
        const bool begun = !c.pending.empty();
        // Bytes left over from the previous request count as a head begun, so the head timeout
        // applies from the start.
        waiting.push_back({std::move(c), now + (begun ? head_timeout_ : idle_timeout_), begun});
      }
      incoming_.clear();
      for (int fd : closing_) lingering.push_back({fd, now + kLingerTime});
      closing_.clear();
    }
    fds.clear();
    // Slot 0 is the pipe, then come the waiting connections, then the lingering ones; the loops
    // below rely on this order.
    fds.push_back({wake_[0], POLLIN, 0});
    Clock::time_point next = Clock::now() + std::chrono::seconds(60);
    for (const Waiting& w : waiting) {
      fds.push_back({w.c.fd, POLLIN, 0});
      next = std::min(next, w.deadline);
    }
    for (const Lingering& l : lingering) {
      fds.push_back({l.fd, POLLIN, 0});
      next = std::min(next, l.deadline);
    }
    const int r = ::poll(fds.data(), fds.size(), MillisUntil(next, Clock::now()));
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      // Emptied completely, or the next poll would return at once. Several wakes may merge into
      // one, since each turn takes the whole queues.
      while (::read(wake_[0], chunk, sizeof chunk) > 0) {
      }
    }
    const Clock::time_point now = Clock::now();
    // Kept because waiting shrinks before the lingering loop. With three polled, the first
    // lingering socket is at fds[4] even if one connection remains.
    const size_t waiting_polled = waiting.size();
    size_t kept = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      bool ready = false, gone = false;
      if (r > 0 && fds[i + 1].revents != 0) {
        const ssize_t n = ::recv(w.c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          const size_t before = w.c.pending.size();
          w.c.pending.append(chunk, static_cast<size_t>(n));
          if (!w.begun) {
            w.begun = true;
            // Set once, at the first byte; later bytes do not extend it.
            w.deadline = now + head_timeout_;
          }
          ready = HoldsHead(w.c.pending, before);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          gone = true;
        }
      }
      if (!ready && !gone && now >= w.deadline) gone = true;
      if (ready) {
        dispatch_(std::move(w.c));
      } else if (gone) {
        CloseConnection(w.c.fd);
      } else {
        // Survivors slide down over the slots of those that left, in order; the test avoids moving
        // an element onto itself.
        if (kept != i) waiting[kept] = std::move(w);
        ++kept;
      }
    }
    waiting.resize(kept);
    // What a closing client still sends is dropped, a few reads a turn so
    // that one sending fast holds up nobody, until its side ends.
    kept = 0;
    for (size_t i = 0; i < lingering.size(); ++i) {
      Lingering& l = lingering[i];
      bool done = now >= l.deadline;
      const pollfd& p = fds[1 + waiting_polled + i];
      if (!done && r > 0 && p.revents != 0) {
        for (int reads = 0; reads < 16; ++reads) {
          const ssize_t n = ::recv(l.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n > 0) continue;
          done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          break;
        }
      }
      if (done) {
        ::close(l.fd);
      } else {
        lingering[kept++] = l;
      }
    }
    lingering.resize(kept);
  }
  // Connections queued after the last pickup are still here, so the queues are closed along with
  // the vectors.
  std::lock_guard<std::mutex> lock(mu_);
  for (Waiting& w : waiting) CloseConnection(w.c.fd);
  for (const Lingering& l : lingering) ::close(l.fd);
  for (int fd : closing_) ::close(fd);
  closing_.clear();
  for (HttpConnection& c : incoming_) CloseConnection(c.fd);
  incoming_.clear();
}

}  // namespace qel
