// A bare cpp-httplib server set up as `qel server` sets up its own: as
// many workers (64), its keep-alive settings and TCP_NODELAY. The
// yardstick of the HTTP frame's own cost, for bench/bare_http and the
// benchmarks that run one in process.
#ifndef QEL_BENCH_BARE_HTTP_H_
#define QEL_BENCH_BARE_HTTP_H_

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qel::bench {

inline void SetUpLikeQel(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // The connection settings of qel's ServerOptions.
  server.set_keep_alive_max_count(10000);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_tcp_nodelay(true);
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
}

}  // namespace qel::bench

#endif  // QEL_BENCH_BARE_HTTP_H_
