// The `server` command: builds the backend, serves it on the loopback
// interface behind a fresh access token, and on an interrupt or a
// termination request shuts the server down and closes the vault.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "cmd/backend.h"
#include "cmd/commands.h"
#include "cmd/root.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "controller/config.h"
#include "localize/catalog.h"
#include "router/router.h"
#include "router/server.h"
#include "service/vault/vaultswitch.h"

namespace qel {

namespace {

// Parses the --port value: a decimal number from 0 to 65535 (0 lets the
// system choose); -1 for anything else.
int ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int port = std::stoi(text);
  return port > 65535 ? -1 : port;
}

// Stops the server within 5 seconds, then closes the vault in every case.
// Returns false when the server did not stop in time.
bool ShutdownBackend(HttpServer& server, std::future<Error>& served) {
  server.Stop();
  bool stopped = served.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!stopped) QLOG("server shutdown: %v", Error::New("context deadline exceeded"));
  CloseVault();
  return stopped;
}

}  // namespace

Result<LoopbackListener> ListenForServer(const std::string& port_text, const std::string& locale) {
  auto text = [&locale](std::string_view id) { return catalog::Value(id, locale); };
  const int port = ParsePort(port_text);
  if (port < 0) return Error::New(Sprintf(text("cli.error.invalid_port"), port_text));
  Result<LoopbackListener> listener = ListenLoopbackAt(port);
  if (listener.ok()) return listener;
  switch (ErrnoOf(listener.error())) {
    case EADDRINUSE:
      return Error::New(Sprintf(text("cli.error.port_in_use"), port));
    case EACCES:
    case EPERM:
      return Error::New(Sprintf(text("cli.error.port_denied"), port));
    default:
      return Error::New(Sprintf(text("cli.error.listen_failed"), port, listener.error().message()));
  }
}

std::shared_ptr<Router> PrepareBackend(const std::string& token, const std::string& desktop_os) {
  // A failure was logged and acted on by OpenResolvedVault.
  Error open_err = OpenResolvedVault();
  // The --lang choice is saved once, when no locale is saved yet and the
  // start-up vault opened (or there was none to open).
  if (!GetFlags().lang.empty() && open_err.ok()) PersistStartupLanguage(GetFlags().lang);
  RouterOptions options;
  options.SampleVaults["zh-CN"] = GetOptions().SampleVault;
  options.SampleVaults["en-US"] = GetOptions().SampleVaultEn;
  options.Assets = GetOptions().WebAssets;
  options.AssetsOnDisk = GetOptions().WebAssetsOnDisk;
  options.AccessToken = token;
  options.DesktopOS = desktop_os;
  options.Version = QEL_VERSION;
  return SetupRouter(std::move(options));
}

Error RunServer(LoopbackListener listener) {
  InitLogger();
  // Signals are taken by sigwait on this thread; every thread started from
  // here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string token = NewAccessToken();
  std::shared_ptr<Router> router = PrepareBackend(token, "");
  HttpServer server(router);

  Result<int> port = server.Adopt(listener.fd);
  if (!port.ok()) {
    QLOG("server failed to start: %v", port.error());
    std::_Exit(1);  // the system releases the vault lock
  }
  QLOG("Orvel Razo started: http://localhost:%d", *port);
  // The one address to open: the log line above has no token, and a
  // request without it (or the cookie it sets) is refused.
  std::printf("Open http://127.0.0.1:%d/?token=%s in a browser (Ctrl+C stops the server)\n", *port, token.c_str());
  std::fflush(stdout);

  std::promise<Error> done;
  std::future<Error> served = done.get_future();
  std::thread serving([&server, &done] { done.set_value(server.Serve()); });

  // Wait for the interrupt or termination, or for serving to fail.
  bool serve_failed = false;
  int sig = 0;
  while (true) {
    timespec wait = {0, 200 * 1000 * 1000};
    siginfo_t info;
    sig = sigtimedwait(&signals, &info, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      serve_failed = true;
      break;
    }
  }
  if (serve_failed) {
    Error err = served.get();
    QLOG("server failed to start: %v", err.ok() ? Error::New("server stopped") : err);
    serving.join();
    std::_Exit(1);
  }
  // A second interrupt ends the process at once.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  QLOG("shutting down");
  if (!ShutdownBackend(server, served)) {
    // Requests still running past the limit: end without waiting for them.
    serving.detach();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  serving.join();
  return Error();
}

}  // namespace qel
