/*
 * Serves HTTP connections from a worker pool without holding a thread for an idle one beyond a few
 * milliseconds. An accepted socket goes to the park, which hands it to Queue::Dispatch; a pool
 * thread then runs Serve, which answers requests in turn and either parks the connection again or
 * gives its socket to the park to linger. The thread-local descriptor and stream let code inside a
 * request reach its connection without being passed it.
 */
#include "router/framed_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace qel {

namespace {

// The socket and the stream of the request this worker thread serves (set
// by FramedServer::Serve around each request).
thread_local int tls_connection_fd = -1;
thread_local DeadlineStream* tls_stream = nullptr;

}  // namespace

int ServedConnectionFd() { return tls_connection_fd; }

void HoldHeadForBody() {
  if (tls_stream != nullptr) tls_stream->HoldHead();
}

bool PastReadDeadline() { return tls_stream != nullptr && tls_stream->PastDeadline(); }

// The worker pool of one Serve(), with the park that feeds it. The park
// closes before the pool, so it never hands a connection to a pool that
// has stopped.
class FramedServer::Queue final : public httplib::TaskQueue {
 public:
  Queue(FramedServer* server, size_t threads)
      : server_(server),
        pool_(threads),
        park_([this](HttpConnection c) { Dispatch(std::move(c)); },
              std::chrono::seconds(std::max(1, static_cast<int>(server->keep_alive_timeout_sec_))),
              std::chrono::seconds(std::max(1, server->options_.head_timeout_seconds))) {
    // process_and_close_socket and Serve load this pointer without a null check, so the queue must
    // exist before the first socket is accepted.
    server_->park_ = &park_;
  }
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override {
    park_.Close();
    pool_.shutdown();
  }

  void Dispatch(HttpConnection c) {
    pool_.enqueue([server = server_, c = std::move(c)]() mutable { server->Serve(std::move(c)); });
  }

 private:
  FramedServer* server_;
  httplib::ThreadPool pool_;
  ConnectionPark park_;
};

FramedServer::FramedServer(const ServerOptions& options) : options_(options) {
  const size_t threads = options.threads == 0 ? 1 : options.threads;
  new_task_queue = [this, threads] { return new Queue(this, threads); };
}

bool FramedServer::process_and_close_socket(socket_t sock) {
  HttpConnection c;
  c.fd = sock;
  // A keep-alive maximum of 0 still allows one request; Serve treats a count of 1 as the last.
  c.requests_left = keep_alive_max_count_ == 0 ? 1 : keep_alive_max_count_;
  park_.load()->Park(std::move(c));
  return true;
}

void FramedServer::Serve(HttpConnection c) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options_.request_timeout_seconds);
    DeadlineStream stream(c.fd, std::move(c.pending), *c.ends, std::chrono::seconds(read_timeout_sec_),
                          std::chrono::seconds(write_timeout_sec_), deadline);
    const bool last = c.requests_left <= 1;
    bool closed = false;
    tls_connection_fd = c.fd;
    tls_stream = &stream;
    bool served = process_request(stream, last, closed, nullptr);
    // Cleared before the stream leaves scope, or the helpers above would follow a dangling pointer
    // on this thread.
    tls_stream = nullptr;
    tls_connection_fd = -1;
    // Flush stands first so that it runs even when process_request failed; a failed flush ends the
    // connection too.
    served = stream.Flush() && served;
    if (!served || closed || last || svr_sock_ == INVALID_SOCKET) {
      park_.load()->Linger(c.fd);
      return;
    }
    --c.requests_left;
    c.pending = stream.TakeUnread();
    if (!HoldsHead(c.pending, 0) && !NextHeadSoon(c)) break;
  }
  park_.load()->Park(std::move(c));
}

bool FramedServer::NextHeadSoon(HttpConnection& c) {
  constexpr int kLingerMillis = 5;
  pollfd p{c.fd, POLLIN, 0};
  if (::poll(&p, 1, kLingerMillis) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n <= 0) return false;  // the park sees the end, or waits for more
  // This is one read of at most 4096 bytes. An incomplete head stays in pending and goes to the
  // park with the connection.
  const size_t before = c.pending.size();
  c.pending.append(chunk, static_cast<size_t>(n));
  return HoldsHead(c.pending, before);
}

}  // namespace qel
