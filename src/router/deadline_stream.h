// The HTTP library's stream for one connection, with a deadline for reading
// the request on top of the per-call timeouts. A client that trickles its
// body a byte at a time never trips a per-call timeout; it trips the
// deadline. Writing is not bounded by it: a long streamed reply runs as
// long as the client takes it.
#ifndef QEL_ROUTER_DEADLINE_STREAM_H_
#define QEL_ROUTER_DEADLINE_STREAM_H_

#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

namespace qel {

// The milliseconds from `now` until `when` for poll(): 0 once it has come,
// rounded up, and at most a minute.
int MillisUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now);

// The two ends of a connection as the library asks for them, looked up
// once for all its requests.
struct Endpoints {
  bool known = false;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
};

class DeadlineStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // `pending`: what the connection has sent already, read before the
  // socket. `deadline`: when reading the request must have ended.
  DeadlineStream(int fd, std::string pending, Endpoints& ends, Clock::duration read_timeout,
                 Clock::duration write_timeout, Clock::time_point deadline);

  bool is_readable() const override { return off_ < buf_.size() || WaitReadable(); }
  bool is_writable() const override { return Wait(POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override;

  // A head held by HoldHead() goes out with the first write after it, in
  // one send, or with Flush().
  ssize_t write(const char* ptr, size_t size) override;

  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // The next write is the head of a whole reply (its body follows at once,
  // or nothing when there is none): it waits for the body, so that head and
  // body leave in one segment.
  void HoldHead() { hold_head_ = true; }

  // Whether the time for reading the request is up: a read that failed
  // now failed for that.
  bool PastDeadline() const { return Clock::now() >= deadline_; }

  // Sends a head still held. False when the connection failed.
  bool Flush();

  // What was read past the request just served: the start of the next.
  std::string TakeUnread();

 private:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxHeldHead = 16 << 10;

  bool WaitReadable() const { return Wait(POLLIN, std::min(deadline_, Clock::now() + read_timeout_)); }

  void LearnEndpoints() const;

  // One send; it waits (up to the write timeout) only when the socket's
  // buffer is full.
  ssize_t Send(const char* ptr, size_t size);

  // The held head and then `size` bytes of `ptr`: returns how many of the
  // latter went out once the whole head has.
  ssize_t SendAfterHead(const char* ptr, size_t size);

  bool Wait(short events, Clock::time_point until) const;

  ssize_t Receive(char* ptr, size_t size);

  int fd_;
  Endpoints& ends_;
  std::string buf_;
  size_t off_ = 0;
  bool hold_head_ = false;
  std::string head_;
  Clock::duration read_timeout_, write_timeout_;
  Clock::time_point deadline_;
};

}  // namespace qel

#endif  // QEL_ROUTER_DEADLINE_STREAM_H_
