// For tests of the server: a client socket to a loopback port, and a router
// served on a free loopback port from a thread of its own.
#ifndef QEL_ROUTER_SERVER_TEST_SUPPORT_H_
#define QEL_ROUTER_SERVER_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "common/error.h"
#include "router/router.h"
#include "router/server.h"

namespace qel {

// A socket connected to 127.0.0.1:`port` (a failed connect fails the test).
inline int ConnectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

// Serves a router on 127.0.0.1 from Start until Stop, at the latest until
// the object goes.
class ServedRouter {
 public:
  ServedRouter() = default;
  ~ServedRouter() { Stop(); }
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  // Binds a free port and serves on it; the port, or why the bind failed.
  Result<int> Start(std::shared_ptr<const Router> router, ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(router), std::move(options));
    Result<int> port = server_->Bind("127.0.0.1", 0);
    if (!port.ok()) return port;
    thread_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
    return port;
  }
  // Stops the server and waits for its thread (once it has; again, nothing
  // more happens).
  void Stop() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace qel

#endif  // QEL_ROUTER_SERVER_TEST_SUPPORT_H_
