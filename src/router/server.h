// Serves an engine (router.h) over HTTP/1.1 on a TCP listener.
//
//   HttpServer server(SetupRouter(std::move(options)));
//   Result<int> port = server.Bind("127.0.0.1", 0);   // 0: any free port
//   std::thread t([&] { server.Serve(); });
//   ...
//   server.Stop();  // from any thread; Serve() returns once in-flight
//   t.join();       // requests have finished
//
// Each open connection holds one worker thread while it is kept alive, so
// `threads` bounds the number of connections served at once; further
// connections wait for a free worker.
#ifndef QEL_ROUTER_SERVER_H_
#define QEL_ROUTER_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"

namespace qel {

class Router;

struct ServerOptions {
  size_t threads = 64;
  size_t keep_alive_max_requests = 10000;  // per connection
  int keep_alive_timeout_seconds = 5;      // idle time before a kept connection closes
  int read_timeout_seconds = 5;
  int write_timeout_seconds = 5;
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Router> router, ServerOptions options = {});
  ~HttpServer();  // Stop()s and waits for Serve() to return

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port 0 picks a free port. Returns the bound port.
  Result<int> Bind(const std::string& host, int port);

  // Accepts and serves connections until Stop(); call after Bind(), once.
  Error Serve();

  // Stops accepting and lets the requests under way finish; idle kept-alive
  // connections close within keep_alive_timeout_seconds. Safe from any thread,
  // before, during or after Serve(), and more than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel

#endif  // QEL_ROUTER_SERVER_H_
