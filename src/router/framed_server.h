// The HTTP library's server with its connection handling replaced:
// connections wait in a ConnectionPark between requests, and a request is
// read through a DeadlineStream. Requests themselves go through the
// library as before.
#ifndef QEL_ROUTER_FRAMED_SERVER_H_
#define QEL_ROUTER_FRAMED_SERVER_H_

#include <httplib.h>

#include <atomic>

#include "router/connection_park.h"
#include "router/server.h"

namespace qel {

class FramedServer final : public httplib::Server {
 public:
  explicit FramedServer(const ServerOptions& options);

  // The library accepts on whatever socket it holds once bound.
  void AdoptListener(int fd) { svr_sock_ = fd; }

 private:
  class Queue;

  // A new connection: it waits for its first head like any other.
  bool process_and_close_socket(socket_t sock) override;

  // Serves the requests whose heads are in, then parks the connection again.
  void Serve(HttpConnection c);

  // A busy client sends its next request as soon as it has the reply; the
  // worker waits a moment for it rather than hand the connection through
  // the park and back.
  static bool NextHeadSoon(HttpConnection& c);

  ServerOptions options_;
  std::atomic<ConnectionPark*> park_{nullptr};
};

// The socket of the connection whose request this worker thread serves
// (set by FramedServer around each request), -1 on other threads: a
// long-running request watches it for the client going away.
int ServedConnectionFd();

// The next write of the request this thread serves is the head of a whole
// reply: it waits for the body, so that both leave in one send.
void HoldHeadForBody();

// Whether the request this worker thread serves is past its deadline.
bool PastReadDeadline();

}  // namespace qel

#endif  // QEL_ROUTER_FRAMED_SERVER_H_
