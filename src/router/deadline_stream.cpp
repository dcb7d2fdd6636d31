/*
 * Reads and writes one non-blocking-style connection for the HTTP library, using poll to bound
 * each wait. Reads drain buf_, which starts with the bytes already received, before touching the
 * socket, and off_ marks how far they are used. Writes go straight to Send unless HoldHead was
 * called, in which case the next small write stays in head_ until a later write or Flush carries
 * it out. After a request, TakeUnread gives up what remains in buf_.
 */
#include "router/deadline_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qel {

namespace {

// The numeric flags keep this from making a name lookup on the network. A failure yields an empty
// host and port 0.
std::string NumericHost(const sockaddr_storage& addr, socklen_t len, int* port) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    *port = 0;
    return "";
  }
  *port = std::atoi(serv);
  return host;
}

}  // namespace

int MillisUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  if (when <= now) return 0;
  // The cast drops fractions, so 2.5 ms becomes 2 and then 3. Without the extra one, a wait under
  // a millisecond would become 0 and callers would spin until the time came.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

DeadlineStream::DeadlineStream(int fd, std::string pending, Endpoints& ends, Clock::duration read_timeout,
                               Clock::duration write_timeout, Clock::time_point deadline)
    : fd_(fd),
      ends_(ends),
      buf_(std::move(pending)),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      deadline_(deadline) {}

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (off_ >= buf_.size()) {
    buf_.clear();
    off_ = 0;
    if (!WaitReadable()) return -1;
    // Small reads (the library reads the head a byte at a time) come out
    // of a buffer; large ones go straight to the caller.
    if (size >= kBufferSize) return Receive(ptr, size);
    buf_.resize(kBufferSize);
    const ssize_t n = Receive(buf_.data(), buf_.size());
    // Cut to what arrived, since the size of buf_ marks the end of valid bytes; on end or error it
    // becomes empty.
    buf_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0) return n;
  }
  const size_t n = std::min(size, buf_.size() - off_);
  std::memcpy(ptr, buf_.data() + off_, n);
  off_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  if (hold_head_) {
    hold_head_ = false;
    if (size <= kMaxHeldHead) {
      head_.assign(ptr, size);
      // Reported as written although nothing was sent; a socket error shows up in the next write
      // or in Flush.
      return static_cast<ssize_t>(size);
    }
  }
  if (!head_.empty()) return SendAfterHead(ptr, size);
  return Send(ptr, size);
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  LearnEndpoints();
  ip = ends_.remote_ip;
  port = ends_.remote_port;
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  LearnEndpoints();
  ip = ends_.local_ip;
  port = ends_.local_port;
}

bool DeadlineStream::Flush() {
  hold_head_ = false;
  if (head_.empty()) return true;
  // Taken out before sending, so a failed Flush leaves no head for a later write to send again.
  std::string head = std::move(head_);
  head_.clear();
  for (size_t off = 0; off < head.size();) {
    const ssize_t n = Send(head.data() + off, head.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string DeadlineStream::TakeUnread() {
  std::string rest = buf_.substr(std::min(off_, buf_.size()));
  buf_.clear();
  off_ = 0;
  return rest;
}

void DeadlineStream::LearnEndpoints() const {
  if (ends_.known) return;
  // Set before the lookups, so a failed one is not repeated for later requests.
  ends_.known = true;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    ends_.remote_ip = NumericHost(addr, len, &ends_.remote_port);
  }
  // The call above overwrote len with the size of the peer's address.
  len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    ends_.local_ip = NumericHost(addr, len, &ends_.local_port);
  }
}

ssize_t DeadlineStream::Send(const char* ptr, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. The count
    // may be less than size, and the caller continues from there.
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
  }
}

// Counts head and body together in off. With a 200-byte head and 1000 of body, sends of 150 and
// 450 bytes give off 600, so 400 is returned.
ssize_t DeadlineStream::SendAfterHead(const char* ptr, size_t size) {
  size_t off = 0;
  while (off < head_.size()) {
    iovec parts[2] = {{head_.data() + off, head_.size() - off}, {const_cast<char*>(ptr), size}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
      continue;
    }
    off += static_cast<size_t>(n);
  }
  const size_t body_sent = off - head_.size();
  head_.clear();
  // If the head went out with no body byte, returning 0 would look like no progress, so the body
  // gets a send of its own.
  if (body_sent > 0 || size == 0) return static_cast<ssize_t>(body_sent);
  return Send(ptr, size);
}

bool DeadlineStream::Wait(short events, Clock::time_point until) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    const int r = ::poll(&p, 1, MillisUntil(until, now));
    // Hangups and socket errors also count as ready; the following recv or send reports them.
    if (r > 0) return true;
    // A timeout or a signal goes round again, because MillisUntil caps one poll at a minute and
    // `until` may be further off.
    if (r < 0 && errno != EINTR) return false;
  }
}

ssize_t DeadlineStream::Receive(char* ptr, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace qel
