// The yardstick of the HTTP frame's own cost: a bare server on the same
// cpp-httplib, set up as `qel server` sets up its own (bare_http.h),
// that answers GET /api/health with the body qel's route gives and, given
// `--doc FILE`, GET /api/doc with FILE's bytes (read on each request, as a
// route that reads its document would), and nothing else. It takes the
// arguments the HTTP benches give qel (`server --port N`, other words
// ignored) and prints its address as qel does, with a token
// nobody checks, so bench/http.sh and bench/http_cost.sh run it in qel's
// place. SIGINT or SIGTERM stops it.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bare_http.h"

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
  qel::bench::SetUpLikeQel(server);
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
