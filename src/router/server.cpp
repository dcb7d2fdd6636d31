#include "router/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/http.h"
#include "common/logger.h"
#include "router/router.h"
#include "router/worker_share.h"

namespace qel {

namespace {

// A declared body above this is not read at all: the reply goes out and the
// connection closes. Up to it, a body above its route's limit is read and
// dropped, so the connection stays usable and the client sees the reply.
constexpr size_t kMaxDiscardedBody = size_t{64} << 20;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The requests whose body the library reads: all others are answered from
// the pre-routing hook, before any body would be read. A request with
// neither a length nor a chunked body has none (the library would read
// one until the connection closes, taking the requests sent after it for
// its body, and answer nothing until its read timed out).
bool LibraryReadsBody(const httplib::Request& req) {
  const bool del = req.method == "DELETE";
  if (!del && req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  const bool has_length = req.has_header("Content-Length");
  if (!has_length && !req.has_header("Transfer-Encoding")) return false;
  return !del || has_length;
}

bool CarriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

std::optional<size_t> DeclaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Request FromLibrary(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  req.target = in.target;
  req.query.insert(in.params.begin(), in.params.end());
  for (const auto& [name, value] : in.headers) req.headers.emplace(name, value);
  req.remote_addr = in.remote_addr;
  req.local_port = in.local_port > 0 ? in.local_port : 0;
  return req;
}

// Prepares the library's request once we have copied it. The request object
// is the library's own non-const local, which makes the casts sound.
//  - Ranges: the library would cut any reply to a Range header on its own,
//    whatever the status. Ranges are the handler's business (it sees the
//    header), so the library's parsed copy goes.
//  - Accept-Encoding: the library would compress text replies on its own
//    (preferring brotli) and add a second Content-Encoding to ours.
//    Compression is the engine's step, so the library must not see it.
void DisarmLibraryRequest(const httplib::Request& req) {
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  auto [begin, end] = mutable_req.headers.equal_range("Accept-Encoding");
  mutable_req.headers.erase(begin, end);
}

// The socket of the connection whose request this worker thread serves
// (set by FramedServer::Serve around each request): a chunked body watches
// it for the client going away.
thread_local int tls_connection_fd = -1;

// The stream of that request (set beside it). A whole reply's head waits on
// it for the body, so that both leave in one send.
class DeadlineStream;
thread_local DeadlineStream* tls_stream = nullptr;
void HoldHeadForBody();

// The chunked bodies under way. Stop() ends them all (their context is
// cancelled) and waits for them before the library stops: the library calls
// no content provider once its stop has begun, so a body whose handler had
// returned would otherwise go out cut off. Once stopping, no new one starts.
class StreamRegistry {
 public:
  StreamRegistry() : root_(Context::WithCancel(Context::Background())) {}

  // A ticket for one more body, released when the library is done with the
  // reply (whether or not it ever ran the body); null once stopping.
  std::shared_ptr<void> Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return nullptr;
    ++active_;
    return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) {
      std::lock_guard<std::mutex> lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    });
  }

  // The context every body's own context descends from.
  const Context& ctx() const { return root_.first; }

  // Ends every body and waits up to `limit` for them to finish.
  void StopAll(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    root_.second();
    cv_.wait_for(lock, limit, [this] { return active_ == 0; });
  }

  // Waits until no ticket is held (the server is destroyed after that).
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  bool stopping_ = false;
  std::pair<Context, std::function<void()>> root_;  // and its cancel
};

// How long Stop() lets the chunked bodies under way come to their end.
constexpr auto kStreamEndLimit = std::chrono::seconds(3);

// Cancels a body's context when its client closes the connection, also
// while the body writes nothing (a model thinking for a minute). One thread
// per body, asleep in poll until the peer hangs up or the body ends.
class PeerWatch {
 public:
  PeerWatch(int fd, std::function<void()> on_gone) {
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
  ~PeerWatch() {
    if (thread_.joinable()) {
      const char b = 0;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Hands a chunked body to the library. Its provider runs the whole body in
// its first call and then ends the reply; a failed write ends it without
// the last chunk, which makes the library close the connection.
void ChunkedToLibrary(ChunkedBody body, std::string content_type, bool close, httplib::Response& out,
                      StreamRegistry& streams) {
  std::shared_ptr<void> ticket = streams.Enter();
  if (!ticket) {
    // The server is stopping: nothing of the body has run.
    out.status = 503;
    out.headers.clear();
    out.set_header("Connection", "close");
    out.set_content("503 server shutting down", std::string(kTextContentType));
    return;
  }
  if (content_type.empty()) content_type = "application/octet-stream";
  out.set_chunked_content_provider(
      content_type, [run = std::move(body.run), ticket, close, &streams](size_t, httplib::DataSink& sink) {
        auto [ctx, cancel] = Context::WithCancel(streams.ctx());
        bool ok = true;
        ChunkWriter write = [&](std::string_view data) {
          // An empty write would tell the library the body has ended.
          if (!ok || data.empty()) return ok;
          if (!sink.write(data.data(), data.size())) {
            ok = false;
            cancel();
          }
          return ok;
        };
        {
          PeerWatch watch(tls_connection_fd, cancel);
          try {
            run(ctx, write);
          } catch (const std::exception& e) {
            QLOG("[http] chunked body failed: %s", e.what());
            ok = false;
          } catch (...) {
            QLOG("[http] chunked body failed: unknown exception");
            ok = false;
          }
        }
        cancel();
        if (ok) sink.done();
        // See ToLibrary's `close`: failing once all is written drops the connection.
        return ok && !close;
      });
}

// Writes our reply into the library's. A whole body is handed over whole
// (not through a content provider): the library skips providers once a stop
// has begun, which would cut off replies still under way. Only a streamed
// body goes through one.
//
// With `close`, the connection is closed after the reply: a provider that
// reports failure once it has written everything makes the library drop the
// connection instead of reading the unread body as a next request.
void ToLibrary(Response res, httplib::Response& out, bool close, StreamRegistry& streams) {
  out.status = res.status;
  std::string content_type = std::move(res.content_type);
  for (auto& [name, value] : res.headers) {
    if (EqualsIgnoreCase(name, "Content-Length")) continue;
    if (EqualsIgnoreCase(name, "Content-Type")) {
      if (content_type.empty()) content_type = value;
      continue;
    }
    out.headers.emplace(name, std::move(value));
  }
  if (res.chunked && !res.stream) {
    if (close) out.set_header("Connection", "close");
    ChunkedToLibrary(std::move(*res.chunked), std::move(content_type), close, out, streams);
    return;
  }
  if (res.stream && res.stream->length > 0) {
    // A HEAD reply gets the length and never calls the provider. The
    // library also skips providers once a stop has begun, so a stream still
    // under way is cut off at shut-down, unlike a whole body.
    StreamedBody stream = std::move(*res.stream);
    if (content_type.empty()) content_type = "application/octet-stream";
    if (close) out.set_header("Connection", "close");
    out.set_content_provider(stream.length, content_type,
                             [provider = std::move(stream.provider), length = stream.length, close](
                                 size_t offset, size_t remaining, httplib::DataSink& sink) {
                               size_t sent = 0;
                               BodyWriter write = [&sink, &sent](const char* data, size_t size) {
                                 if (!sink.write(data, size)) return false;
                                 sent += size;
                                 return true;
                               };
                               // A provider that wrote nothing would be called again forever.
                               if (!provider(offset, remaining, write) || sent == 0) return false;
                               // See `close` above: failing once all is written drops the connection.
                               return !(close && offset + sent >= length);
                             });
    return;
  }
  if (!close) {
    if (!res.body.empty()) {
      out.body = std::move(res.body);
      out.set_header("Content-Type", content_type);
    }
    HoldHeadForBody();
    return;
  }
  out.set_header("Connection", "close");
  auto body = std::make_shared<std::string>(std::move(res.body));
  if (!body->empty()) {
    out.set_content_provider(body->size(), content_type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
      sink.write(body->data() + offset, length);
      return false;
    });
  } else {
    out.set_chunked_content_provider("", [](size_t, httplib::DataSink& sink) {
      sink.done();
      return false;
    });
  }
}

using Clock = std::chrono::steady_clock;

// A request head: the request line and the header lines, up to the empty
// line. A head longer than this is handed on unfinished; the library
// refuses it.
constexpr size_t kMaxParkedHead = size_t{64} << 10;

// Whether `bytes` (what a connection sent so far) holds a whole head: a line
// end followed by an empty line (CRLF or a bare LF, as the library reads
// them). A scan resumes at `from`, the length looked at before.
bool HoldsHead(std::string_view bytes, size_t from) {
  if (bytes.size() >= kMaxParkedHead) return true;
  for (size_t i = bytes.find('\n', from > 2 ? from - 2 : 0); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    const size_t next = i + 1 < bytes.size() && bytes[i + 1] == '\r' ? i + 2 : i + 1;
    if (next < bytes.size() && bytes[next] == '\n') return true;
  }
  return false;
}

int MillisUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void CloseConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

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

// The two ends of a connection as the library asks for them, looked up
// once for all its requests.
struct Endpoints {
  bool known = false;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
};

// A connection between requests: what it has sent of its next request, and
// how many more requests it may make.
struct Connection {
  int fd = -1;
  std::string pending;
  size_t requests_left = 1;
  std::shared_ptr<Endpoints> ends = std::make_shared<Endpoints>();
};

// The library's stream for one connection, with a deadline for reading the
// request on top of the per-call timeouts. A client that trickles its body
// a byte at a time never trips a per-call timeout; it trips the deadline.
// Writing is not bounded by it: a long streamed reply runs as long as the
// client takes it.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::string pending, Endpoints& ends, Clock::duration read_timeout,
                 Clock::duration write_timeout, Clock::time_point deadline)
      : fd_(fd),
        ends_(ends),
        buf_(std::move(pending)),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        deadline_(deadline) {}

  bool is_readable() const override { return off_ < buf_.size() || WaitReadable(); }
  bool is_writable() const override { return Wait(POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ >= buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (!WaitReadable()) return -1;
      // Small reads (the library reads the head a byte at a time) come out
      // of a buffer; large ones go straight to the caller.
      if (size >= kBufferSize) return Receive(ptr, size);
      buf_.resize(kBufferSize);
      const ssize_t n = Receive(buf_.data(), buf_.size());
      buf_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  // A head held by HoldHead() goes out with the first write after it, in
  // one send, or with Flush().
  ssize_t write(const char* ptr, size_t size) override {
    if (hold_head_) {
      hold_head_ = false;
      if (size <= kMaxHeldHead) {
        head_.assign(ptr, size);
        return static_cast<ssize_t>(size);
      }
    }
    if (!head_.empty()) return SendAfterHead(ptr, size);
    return Send(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    LearnEndpoints();
    ip = ends_.remote_ip;
    port = ends_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    LearnEndpoints();
    ip = ends_.local_ip;
    port = ends_.local_port;
  }
  socket_t socket() const override { return fd_; }

  // The next write is the head of a whole reply (its body follows at once,
  // or nothing when there is none): it waits for the body, so that head and
  // body leave in one segment.
  void HoldHead() { hold_head_ = true; }

  // Whether the time for reading the request is up: a read that failed
  // now failed for that.
  bool PastDeadline() const { return Clock::now() >= deadline_; }

  // Sends a head still held. False when the connection failed.
  bool Flush() {
    hold_head_ = false;
    if (head_.empty()) return true;
    std::string head = std::move(head_);
    head_.clear();
    for (size_t off = 0; off < head.size();) {
      const ssize_t n = Send(head.data() + off, head.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // What was read past the request just served: the start of the next.
  std::string TakeUnread() {
    std::string rest = buf_.substr(std::min(off_, buf_.size()));
    buf_.clear();
    off_ = 0;
    return rest;
  }

 private:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxHeldHead = 16 << 10;

  bool WaitReadable() const { return Wait(POLLIN, std::min(deadline_, Clock::now() + read_timeout_)); }

  void LearnEndpoints() const {
    if (ends_.known) return;
    ends_.known = true;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ends_.remote_ip = NumericHost(addr, len, &ends_.remote_port);
    }
    len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ends_.local_ip = NumericHost(addr, len, &ends_.local_port);
    }
  }

  // One send; it waits (up to the write timeout) only when the socket's
  // buffer is full.
  ssize_t Send(const char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
    }
  }

  // The held head and then `size` bytes of `ptr`: returns how many of the
  // latter went out once the whole head has.
  ssize_t SendAfterHead(const char* ptr, size_t size) {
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
    if (body_sent > 0 || size == 0) return static_cast<ssize_t>(body_sent);
    return Send(ptr, size);
  }

  bool Wait(short events, Clock::time_point until) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= until) return false;
      const int r = ::poll(&p, 1, MillisUntil(until, now));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  ssize_t Receive(char* ptr, size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  int fd_;
  Endpoints& ends_;
  std::string buf_;
  size_t off_ = 0;
  bool hold_head_ = false;
  std::string head_;
  Clock::duration read_timeout_, write_timeout_;
  Clock::time_point deadline_;
};

void HoldHeadForBody() {
  if (tls_stream != nullptr) tls_stream->HoldHead();
}

// Whether the request this worker thread serves is past its deadline.
bool PastReadDeadline() { return tls_stream != nullptr && tls_stream->PastDeadline(); }

// Connections wait here, on one thread of their own, until a whole request
// head has arrived; only then does a worker take them. An idle kept-alive
// connection or a client that sends its head slowly thus holds no worker:
// the pool serves whoever is ready. A connection that stays idle past the
// keep-alive time, or takes longer than the head time from its first byte,
// is closed.
class ConnectionPark {
 public:
  using Dispatch = std::function<void(Connection)>;

  ConnectionPark(Dispatch dispatch, Clock::duration idle_timeout, Clock::duration head_timeout)
      : dispatch_(std::move(dispatch)), idle_timeout_(idle_timeout), head_timeout_(head_timeout) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~ConnectionPark() {
    Close();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // Takes the connection until its next head is in (or closes it when the
  // park is closed).
  void Park(Connection c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_ && wake_[1] >= 0) {
        incoming_.push_back(std::move(c));
        c.fd = -1;
      }
    }
    if (c.fd >= 0) {
      CloseConnection(c.fd);
      return;
    }
    Wake();
  }

  // Stops the thread and closes every waiting connection. Later Park()s
  // close theirs.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Waiting {
    Connection c;
    Clock::time_point deadline;
    bool begun = false;  // some of the head has arrived
  };

  void Wake() {
    const char b = 0;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  }

  void Run() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    char chunk[4096];
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) break;
        const Clock::time_point now = Clock::now();
        for (Connection& c : incoming_) {
          const bool begun = !c.pending.empty();
          waiting.push_back({std::move(c), now + (begun ? head_timeout_ : idle_timeout_), begun});
        }
        incoming_.clear();
      }
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      Clock::time_point next = Clock::now() + std::chrono::seconds(60);
      for (const Waiting& w : waiting) {
        fds.push_back({w.c.fd, POLLIN, 0});
        next = std::min(next, w.deadline);
      }
      const int r = ::poll(fds.data(), fds.size(), MillisUntil(next, Clock::now()));
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        while (::read(wake_[0], chunk, sizeof chunk) > 0) {
        }
      }
      const Clock::time_point now = Clock::now();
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
          if (kept != i) waiting[kept] = std::move(w);
          ++kept;
        }
      }
      waiting.resize(kept);
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (Waiting& w : waiting) CloseConnection(w.c.fd);
    for (Connection& c : incoming_) CloseConnection(c.fd);
    incoming_.clear();
  }

  Dispatch dispatch_;
  Clock::duration idle_timeout_, head_timeout_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Connection> incoming_;
  std::thread thread_;
};

// The library's server with its connection handling replaced: connections
// wait in a ConnectionPark between requests, and a request is read through
// a DeadlineStream. Requests themselves go through the library as before.
class FramedServer final : public httplib::Server {
 public:
  explicit FramedServer(const ServerOptions& options) : options_(options) {
    const size_t threads = options.threads == 0 ? 1 : options.threads;
    new_task_queue = [this, threads] { return new Queue(this, threads); };
  }

 private:
  // The worker pool of one Serve(), with the park that feeds it. The park
  // closes before the pool, so it never hands a connection to a pool that
  // has stopped.
  class Queue final : public httplib::TaskQueue {
   public:
    Queue(FramedServer* server, size_t threads)
        : server_(server),
          pool_(threads),
          park_([this](Connection c) { Dispatch(std::move(c)); },
                std::chrono::seconds(std::max(1, static_cast<int>(server->keep_alive_timeout_sec_))),
                std::chrono::seconds(std::max(1, server->options_.head_timeout_seconds))) {
      server_->park_ = &park_;
    }
    void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
    void shutdown() override {
      park_.Close();
      pool_.shutdown();
    }

    void Dispatch(Connection c) {
      pool_.enqueue([server = server_, c = std::move(c)]() mutable { server->Serve(std::move(c)); });
    }

   private:
    FramedServer* server_;
    httplib::ThreadPool pool_;
    ConnectionPark park_;
  };

  // A new connection: it waits for its first head like any other.
  bool process_and_close_socket(socket_t sock) override {
    Connection c;
    c.fd = sock;
    c.requests_left = keep_alive_max_count_ == 0 ? 1 : keep_alive_max_count_;
    park_.load()->Park(std::move(c));
    return true;
  }

  // Serves the requests whose heads are in, then parks the connection again.
  void Serve(Connection c) {
    for (;;) {
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options_.request_timeout_seconds);
      DeadlineStream stream(c.fd, std::move(c.pending), *c.ends, std::chrono::seconds(read_timeout_sec_),
                            std::chrono::seconds(write_timeout_sec_), deadline);
      const bool last = c.requests_left <= 1;
      bool closed = false;
      tls_connection_fd = c.fd;
      tls_stream = &stream;
      bool served = process_request(stream, last, closed, nullptr);
      tls_stream = nullptr;
      tls_connection_fd = -1;
      served = stream.Flush() && served;
      if (!served || closed || last || svr_sock_ == INVALID_SOCKET) {
        CloseConnection(c.fd);
        return;
      }
      --c.requests_left;
      c.pending = stream.TakeUnread();
      if (!HoldsHead(c.pending, 0) && !NextHeadSoon(c)) break;
    }
    park_.load()->Park(std::move(c));
  }

  // A busy client sends its next request as soon as it has the reply; the
  // worker waits a moment for it rather than hand the connection through
  // the park and back.
  static bool NextHeadSoon(Connection& c) {
    constexpr int kLingerMillis = 5;
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, kLingerMillis) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return false;  // the park sees the end, or waits for more
    const size_t before = c.pending.size();
    c.pending.append(chunk, static_cast<size_t>(n));
    return HoldsHead(c.pending, before);
  }

  ServerOptions options_;
  std::atomic<ConnectionPark*> park_{nullptr};

 public:
  // The library accepts on whatever socket it holds once bound.
  void AdoptListener(int fd) { svr_sock_ = fd; }
};

Response ProtocolError() { return Text(400, "400 bad request"); }

enum class BodyOutcome {
  kRead,       // the body is in the request (or was dropped: no route)
  kDiscarded,  // read and dropped; the connection stays usable
  kUnread,     // not read; the connection must close after the reply
  kBroken,     // the read failed (malformed or cut off)
};

// Reads the body as the route's limit allows. A request that reaches no
// route keeps no body at all.
BodyOutcome ReadBody(const httplib::Request& hreq, const httplib::ContentReader& reader, std::optional<size_t> limit,
                     Request& req) {
  const size_t keep = limit.value_or(0);
  const std::optional<size_t> declared = DeclaredLength(hreq);
  if (declared && *declared > keep) {
    if (limit) req.body_too_large = true;
    if (*declared > kMaxDiscardedBody) return BodyOutcome::kUnread;
  }

  size_t total = 0;
  bool dropping = declared && *declared > keep;
  auto account = [&](size_t n) {
    total += n;
    if (total > keep) {
      if (limit) req.body_too_large = true;
      dropping = true;
    }
    return total <= kMaxDiscardedBody;
  };

  bool ok = false;
  if (hreq.is_multipart_form_data()) {
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          if (!dropping) req.parts.push_back({part.name, part.filename, part.content_type, ""});
          return true;
        },
        [&](const char* data, size_t n) {
          if (!account(n)) return false;
          if (!dropping && !req.parts.empty()) req.parts.back().content.append(data, n);
          return true;
        });
  } else {
    if (declared && !dropping) req.body.reserve(*declared);
    ok = reader([&](const char* data, size_t n) {
      if (!account(n)) return false;
      if (!dropping) req.body.append(data, n);
      return true;
    });
  }
  if (!ok) return BodyOutcome::kBroken;
  if (dropping) {
    req.body.clear();
    req.parts.clear();
    return limit ? BodyOutcome::kDiscarded : BodyOutcome::kRead;
  }
  return BodyOutcome::kRead;
}

}  // namespace

struct HttpServer::Impl {
  Impl(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)),
        options(o),
        long_share(o.long_running_share != 0 ? o.long_running_share : DefaultWorkerShare(o.threads)),
        body_share(o.body_share != 0 ? o.body_share : DefaultWorkerShare(o.threads)),
        server(options) {}

  std::shared_ptr<const Router> router;
  ServerOptions options;
  StreamRegistry streams;  // before the server: its replies hold tickets
  WorkerShare long_share;  // likewise
  WorkerShare body_share;  // the plain routes' bodies while they arrive
  FramedServer server;
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};

  // A request's place among the long-running ones; `ticket` is null when
  // its route is not one, or when no place was left (`refused`).
  struct LongPlace {
    std::shared_ptr<void> ticket;
    bool refused = false;
  };
  LongPlace TakeLongPlace(const Request& req);

  void Install();
  void OnBody(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader);
  Response Run(Request& req, LongPlace place);
};

HttpServer::Impl::LongPlace HttpServer::Impl::TakeLongPlace(const Request& req) {
  LongPlace place;
  if (!router->LongRunning(req.method, req.path)) return place;
  place.ticket = long_share.TryEnter();
  place.refused = !place.ticket;
  return place;
}

// Runs the request through the engine. The handler of a long-running route
// runs with a context that ends when its client goes away (the connection
// is watched meanwhile) or the server stops, and keeps its place in the
// share while it runs, a stream until its body has ended.
Response HttpServer::Impl::Run(Request& req, LongPlace place) {
  if (place.refused) {
    req.long_share_full = true;
    return router->Handle(req);
  }
  if (!place.ticket || !router->Admits(req)) return router->Handle(req);
  auto [ctx, cancel] = Context::WithCancel(streams.ctx());
  req.ctx = ctx;
  Response res;
  {
    PeerWatch watch(tls_connection_fd, cancel);
    res = router->Handle(req);
  }
  cancel();
  // A plain reply's place is given back now, before it is written; a
  // stream's as soon as its body ends (or with the reply, when the body
  // never runs).
  if (!res.chunked) {
    place.ticket.reset();
  } else {
    res.chunked->run = [run = std::move(res.chunked->run), ticket = std::move(place.ticket)](
                           const Context& body_ctx, const ChunkWriter& write) mutable {
      run(body_ctx, write);
      ticket.reset();
    };
  }
  return res;
}

void HttpServer::Impl::Install() {
  server.set_keep_alive_max_count(options.keep_alive_max_requests == 0 ? 1 : options.keep_alive_max_requests);
  server.set_keep_alive_timeout(options.keep_alive_timeout_seconds);
  server.set_read_timeout(options.read_timeout_seconds, 0);
  server.set_write_timeout(options.write_timeout_seconds, 0);
  // Replies are written as headers and then the body: without TCP_NODELAY
  // the second write would wait for the delayed acknowledgement of the first.
  server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // instance bind the same port unnoticed.
  server.set_socket_options([this](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listen_fd = sock;
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res = httplib::Response();
    res.status = 500;
  });

  // Requests whose body the library does not read are served here, before
  // routing: one engine call, no pattern matching.
  server.set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    if (LibraryReadsBody(hreq)) return httplib::Server::HandlerResponse::Unhandled;
    Request req = FromLibrary(hreq);
    DisarmLibraryRequest(hreq);
    if (CarriesBody(hreq)) {
      // A body nobody reads would be taken for the next request.
      ToLibrary(ProtocolError(), hres, /*close=*/true, streams);
      return httplib::Server::HandlerResponse::Handled;
    }
    ToLibrary(Run(req, TakeLongPlace(req)), hres, /*close=*/false, streams);
    return httplib::Server::HandlerResponse::Handled;
  });

  // A client that waits for "100 Continue" is answered at once when its body
  // would not be used.
  server.set_expect_100_continue_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req = FromLibrary(hreq);
    std::optional<size_t> limit = router->Admits(req) ? router->BodyLimit(hreq.method, hreq.path) : std::nullopt;
    std::optional<size_t> declared = DeclaredLength(hreq);
    if (limit && (!declared || *declared <= *limit)) return 100;
    DisarmLibraryRequest(hreq);
    req.body_too_large = limit.has_value();
    Response res = router->Handle(req);
    int status = res.status == 100 || res.status == 417 ? 500 : res.status;
    res.status = status;
    ToLibrary(std::move(res), hres, /*close=*/true, streams);
    return status;
  });

  auto on_body = [this](const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader) {
    OnBody(hreq, hres, reader);
  };
  server.Post(".*", on_body);
  server.Put(".*", on_body);
  server.Patch(".*", on_body);
  server.Delete(".*", on_body);
}

void HttpServer::Impl::OnBody(const httplib::Request& hreq, httplib::Response& hres,
                              const httplib::ContentReader& reader) {
  Request req = FromLibrary(hreq);
  DisarmLibraryRequest(hreq);
  // A body that no route takes, or that the token gate refuses, is not read
  // at all: a client without the token cannot hold a worker by sending one
  // slowly.
  const std::optional<size_t> limit = router->BodyLimit(req.method, req.path);
  if (!limit || !router->Admits(req)) {
    ToLibrary(router->Handle(req), hres, /*close=*/true, streams);
    return;
  }
  // Past the share of long-running requests, the body is not read either.
  LongPlace place = TakeLongPlace(req);
  if (place.refused) {
    ToLibrary(Run(req, std::move(place)), hres, /*close=*/true, streams);
    return;
  }
  // A plain route's body holds a place of the body share while it arrives
  // (a long-running one holds its own): past it, the body is not read.
  std::shared_ptr<void> body_place;
  if (!place.ticket) {
    body_place = body_share.TryEnter();
    if (!body_place) {
      req.body_share_full = true;
      ToLibrary(router->Handle(req), hres, /*close=*/true, streams);
      return;
    }
  }
  BodyOutcome outcome = ReadBody(hreq, reader, limit, req);
  body_place.reset();
  if (outcome == BodyOutcome::kBroken) {
    req.body.clear();
    req.parts.clear();
    if (PastReadDeadline()) {
      req.body_late = true;
    } else {
      req.body_unreadable = true;
    }
    ToLibrary(Run(req, std::move(place)), hres, /*close=*/true, streams);
    return;
  }
  ToLibrary(Run(req, std::move(place)), hres, /*close=*/outcome == BodyOutcome::kUnread, streams);
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {
  impl_->Install();
}

HttpServer::~HttpServer() {
  Stop();
  while (impl_->serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->streams.Drain();
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound < 0) {
    int err = errno;
    return Errorf("listen tcp %s:%d: %s", host, port, err != 0 ? std::strerror(err) : "cannot bind the address");
  }
  // The library listens with a backlog of 5, too short for a burst of new
  // connections; listening again only raises it.
  if (int fd = impl_->listen_fd; fd >= 0) ::listen(fd, SOMAXCONN);
  return bound;
}

Result<int> HttpServer::Adopt(int fd) {
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
    const int err = errno;
    ::close(fd);
    return Errorf("serve on a listener: %s", err != 0 ? std::strerror(err) : "not an IPv4 socket");
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // accepted sockets inherit it
  impl_->listen_fd = fd;
  impl_->server.AdoptListener(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

Error HttpServer::Serve() {
  impl_->serving = true;
  if (impl_->stop_requested) {
    impl_->serving = false;
    return Error();
  }
  bool ok = impl_->server.listen_after_bind();
  bool stopped = impl_->stop_requested;
  impl_->serving = false;
  if (!ok && !stopped) return Error::New("serve: the listener failed");
  return Error();
}

void HttpServer::Stop() {
  impl_->stop_requested = true;
  // Chunked bodies first: they end (their handlers store what they have and
  // write their last event) while the library still runs providers.
  impl_->streams.StopAll(kStreamEndLimit);
  // Serve() may have begun without the library's loop running yet; its stop
  // only takes effect on a running loop.
  while (impl_->serving && !impl_->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

}  // namespace qel
