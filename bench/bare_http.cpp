// The yardstick of the HTTP frame's own cost: a bare server on the same
// cpp-httplib, with as many workers as `qel server` (64), its keep-alive settings
// and TCP_NODELAY,
// that answers GET /api/health with the body qel's route gives and, given
// `--doc FILE`, GET /api/doc with FILE's bytes (read on each request, as a
// route that reads its document would), and nothing else. It takes the
// arguments the HTTP benches give qel (`server --port N`, other words
// ignored) and prints its address as qel does, with a token
// nobody checks, so bench/http.sh and bench/http_cost.sh run it in qel's
// place. SIGINT or SIGTERM stops it.
#include <httplib.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int port = 0;
  std::string doc_file;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--doc") == 0) doc_file = argv[i + 1];
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the workers inherit the mask

  httplib::Server server;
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
  const std::string body = std::string(R"({"status":"ok","version":")") + QEL_VERSION + "\"}";
  server.Get("/api/health",
             [&body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });

  if (!doc_file.empty()) {
    server.Get("/api/doc", [&doc_file](const httplib::Request&, httplib::Response& res) {
      std::ifstream in(doc_file, std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      if (!in) {
        res.status = 404;
        return;
      }
      res.set_content(std::move(body).str(), "application/json");
    });
  }
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "bare_http: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("http://127.0.0.1:%d/?token=0\n", bound);
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  server.listen_after_bind();
  if (server.is_running()) server.stop();
  stopper.detach();
  return 0;
}
