// Serves an engine (router.h) over HTTP/1.1 on a TCP listener.
//
//   HttpServer server(SetupRouter(std::move(options)));
//   Result<int> port = server.Bind("127.0.0.1", 0);   // 0: any free port
//   std::thread t([&] { server.Serve(); });
//   ...
//   server.Stop();  // from any thread; Serve() returns once in-flight
//   t.join();       // requests have finished
//
// A connection holds a worker thread only while a request of it is read,
// handled and answered: between requests, and until the whole head of its
// next request has arrived, it waits on one shared thread. `threads` bounds
// the number of requests served at once. A request's head must arrive
// within head_timeout_seconds of its first byte, and its body within
// request_timeout_seconds of its head (else 408); the reply is not bounded.
//
// A chunked body (Response::chunked, the chat's 300-second streams) holds
// its worker for as long as it runs. Requests of long-running routes (the
// streams, model calls, imports: Route::long_running) hold at most a share
// of the workers, a quarter by default, 16 of the 64; past it they are
// answered 429. The bodies of the other routes likewise hold at most a
// share while they arrive, a quarter by default; past it they are answered
// 503 unread. So requests without a body (/api/health, every GET) always
// find a worker, however many clients trickle bodies. Long-running handlers
// get a Request::ctx that ends when the client closes the connection, as a
// chunked body's context does (one thread watches the connections of all
// of them, router/peer_watcher.h). The write timeout bounds each write's wait
// for the client to take bytes, not the time between pieces, so a stream
// may stay silent for minutes. Stop()
// first ends every chunked body and long-running handler (their context is
// cancelled) and gives the bodies a few seconds to write their last piece
// while the library still sends.
#ifndef QEL_ROUTER_SERVER_H_
#define QEL_ROUTER_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"

namespace qel {

class Router;
struct HttpServerCore;
struct HttpServerModuleApi;

struct ServerOptions {
  size_t threads = 64;
  size_t keep_alive_max_requests = 10000;  // per connection
  int keep_alive_timeout_seconds = 5;      // idle time before a kept connection closes
  int head_timeout_seconds = 10;           // from a request's first byte to its empty line
  // From the head to the body's last byte, however steadily the body comes:
  // a body still arriving then is answered 408 and its connection closed.
  int request_timeout_seconds = 30;
  int read_timeout_seconds = 5;            // for each read
  int write_timeout_seconds = 5;
  // How many requests of long-running routes (Route::long_running: streams,
  // model calls, imports) may hold a worker at once; those past it are
  // answered 429. 0: a quarter of `threads` (at least one).
  size_t long_running_share = 0;
  // How many requests of the other routes may hold a worker while their
  // body arrives (a slow client sends one for up to request_timeout_seconds);
  // those past it are answered 503 without their body being read. 0: a
  // quarter of `threads` (at least one).
  size_t body_share = 0;
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Router> router, ServerOptions options = {});
  ~HttpServer();  // Stop()s and waits for Serve() to return

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port 0 picks a free port. Returns the bound port.
  Result<int> Bind(const std::string& host, int port);

  // Serves on `fd`, a TCP socket already bound and listening (see
  // common/loopback.h) in place of Bind(); the server owns and closes it
  // from here on. Returns its port.
  Result<int> Adopt(int fd);

  // Accepts and serves connections until Stop(); call after Bind(), once.
  Error Serve();

  // Ends the chunked bodies under way (waiting a few seconds for them),
  // stops accepting and lets the requests under way finish; connections
  // between requests close at once. Safe from any thread,
  // before, during or after Serve(), and more than once.
  void Stop();

 private:
  // The server's body lives in qel-http.so (router/server_module.h); both
  // are null when the module cannot be loaded: Bind, Adopt and Serve then
  // say so.
  const HttpServerModuleApi* api_ = nullptr;
  HttpServerCore* core_ = nullptr;
  Error missing_;
};

}  // namespace qel

#endif  // QEL_ROUTER_SERVER_H_
