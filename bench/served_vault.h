// Shared by the benchmarks that send HTTP requests: a fresh vault in a
// temporary folder (or a given one, left in place), opened as the server
// opens one and served by the router on loopback in this process, with one
// keep-alive client that carries the access token.
#ifndef QEL_BENCH_SERVED_VAULT_H_
#define QEL_BENCH_SERVED_VAULT_H_

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "cmd/wiring.h"
#include "router/router.h"
#include "router/server.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel::bench {

// The access token of the served vaults.
inline constexpr char kBenchToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A keep-alive client of 127.0.0.1:`port` that sends what the page sends
// with each request: the access token's cookie.
inline std::unique_ptr<httplib::Client> PageClient(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(true);
  // A request goes out as its headers and then its body: without this the
  // body waits for the server's delayed acknowledgement (40 ms), which a
  // browser never does.
  c->set_tcp_nodelay(true);
  c->set_default_headers({{"Cookie", std::string("qel_token=") + kBenchToken}});
  return c;
}

class ServedVault {
 public:
  // `name` names the temporary folder and the failures. With `vault`, that
  // folder is served instead of a fresh one (the configuration stays in the
  // temporary folder).
  explicit ServedVault(const std::string& name, const std::string& vault = "") : name_(name), vault_(vault) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("qel-" + name + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    root_ = tmpl;
    if (vault_.empty()) vault_ = root_ + "/vault";
    ::setenv("QEL_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    WireServices();
    if (Error err = OpenVaultAt(vault_)) Fail(err.message());
    RouterOptions options;
    options.AccessToken = kBenchToken;
    server_ = std::make_unique<HttpServer>(SetupRouter(std::move(options)));
    Result<int> port = server_->Bind("127.0.0.1", 0);
    if (!port.ok()) Fail(port.error().message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
    port_ = *port;
    client_ = NewClient();
  }
  ~ServedVault() {
    client_.reset();
    server_->Stop();
    thread_.join();
    server_.reset();
    CloseVault();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ServedVault(const ServedVault&) = delete;
  ServedVault& operator=(const ServedVault&) = delete;

  const std::string& vault() const { return vault_; }
  httplib::Client& client() { return *client_; }
  // Another client like client(), for requests sent from other threads.
  std::unique_ptr<httplib::Client> NewClient() const { return PageClient(port_); }

  [[noreturn]] void Fail(const std::string& what) const {
    std::cerr << name_ << ": " << what << "\n";
    std::exit(1);
  }

 private:
  std::string name_;
  std::string vault_;
  std::string root_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

// The folder `root` served as `name` once the open's boot work (its
// indexing, on a vault opened for the first time) has ended; prints how
// long that took. Never freed: the benchmarks' vault for the whole run.
inline ServedVault* ServeBooted(const std::string& name, const std::string& root) {
  auto booted = std::make_shared<std::promise<void>>();
  SetBootPipelineForTest([booted](const BootJob& job) {
    RunBootPipeline(job);
    booted->set_value();
  });
  const auto start = std::chrono::steady_clock::now();
  auto* served = new ServedVault(name, root);
  booted->get_future().wait();
  SetBootPipelineForTest(nullptr);
  std::cerr << "vault " << root << " open and indexed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  return served;
}

}  // namespace qel::bench

#endif  // QEL_BENCH_SERVED_VAULT_H_
