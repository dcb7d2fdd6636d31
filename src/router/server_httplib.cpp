// The HTTP server's body, on cpp-httplib: part of the module qel-http.so
// (router/server_module.h).
#include "router/server_module.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/http.h"
#include "router/framed_server.h"
#include "router/library_reply.h"
#include "router/library_request.h"
#include "router/peer_watcher.h"
#include "router/router.h"
#include "router/stream_registry.h"
#include "router/worker_share.h"

namespace qel {

namespace {

// How long Stop() lets the chunked bodies under way come to their end.
constexpr auto kStreamEndLimit = std::chrono::seconds(3);

Response ProtocolError() { return Text(400, "400 bad request"); }

}  // namespace

struct HttpServerCore {
  HttpServerCore(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)),
        options(o),
        long_share(o.long_running_share != 0 ? o.long_running_share : DefaultWorkerShare(o.threads)),
        body_share(o.body_share != 0 ? o.body_share : DefaultWorkerShare(o.threads)),
        server(options) {}

  std::shared_ptr<const Router> router;
  ServerOptions options;
  StreamRegistry streams;  // before the server: its replies hold tickets
  PeerWatcher peers;       // likewise: its requests hold watches
  WorkerShare long_share;  // likewise
  WorkerShare body_share;  // the plain routes' bodies while they arrive
  FramedServer server;
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};

  // A request's place among the long-running ones; `ticket` is null when
  // its route is not one, or when no place was left (`refused`).
  struct LongPlace {
    std::shared_ptr<void> ticket;
    bool refused = false;
  };
  LongPlace TakeLongPlace(const Request& req);

  void Install();
  void Reply(Response res, httplib::Response& out, bool close) {
    ToLibrary(std::move(res), out, close, streams, peers);
  }
  void OnBody(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader);
  Response Run(Request& req, LongPlace place);
};

HttpServerCore::LongPlace HttpServerCore::TakeLongPlace(const Request& req) {
  LongPlace place;
  if (!router->LongRunning(req.method, req.path)) return place;
  place.ticket = long_share.TryEnter();
  place.refused = !place.ticket;
  return place;
}

// Runs the request through the engine. The handler of a long-running route
// runs with a context that ends when its client goes away (the connection
// is watched meanwhile) or the server stops, and keeps its place in the
// share while it runs, a stream until its body has ended.
Response HttpServerCore::Run(Request& req, LongPlace place) {
  if (place.refused) {
    req.long_share_full = true;
    return router->Handle(req);
  }
  if (!place.ticket || !router->Admits(req)) return router->Handle(req);
  auto [ctx, cancel] = Context::WithCancel(streams.ctx());
  req.ctx = ctx;
  Response res;
  {
    PeerWatcher::Watch watch = peers.Add(ServedConnectionFd(), cancel);
    res = router->Handle(req);
  }
  cancel();
  // A plain reply's place is given back now, before it is written; a
  // stream's as soon as its body ends (or with the reply, when the body
  // never runs).
  if (!res.chunked) {
    place.ticket.reset();
  } else {
    res.chunked->run = [run = std::move(res.chunked->run), ticket = std::move(place.ticket)](
                           const Context& body_ctx, const ChunkWriter& write) mutable {
      run(body_ctx, write);
      ticket.reset();
    };
  }
  return res;
}

void HttpServerCore::Install() {
  server.set_keep_alive_max_count(options.keep_alive_max_requests == 0 ? 1 : options.keep_alive_max_requests);
  server.set_keep_alive_timeout(options.keep_alive_timeout_seconds);
  server.set_read_timeout(options.read_timeout_seconds, 0);
  server.set_write_timeout(options.write_timeout_seconds, 0);
  // Replies are written as headers and then the body: without TCP_NODELAY
  // the second write would wait for the delayed acknowledgement of the first.
  server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // instance bind the same port unnoticed.
  server.set_socket_options([this](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listen_fd = sock;
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res = httplib::Response();
    res.status = 500;
  });

  // Requests whose body the library does not read are served here, before
  // routing: one engine call, no pattern matching.
  server.set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    if (LibraryReadsBody(hreq)) return httplib::Server::HandlerResponse::Unhandled;
    Request req = FromLibrary(hreq);
    DisarmLibraryRequest(hreq);
    if (CarriesBody(hreq)) {
      // A body nobody reads would be taken for the next request.
      Reply(ProtocolError(), hres, /*close=*/true);
      return httplib::Server::HandlerResponse::Handled;
    }
    Reply(Run(req, TakeLongPlace(req)), hres, /*close=*/false);
    return httplib::Server::HandlerResponse::Handled;
  });

  // A client that waits for "100 Continue" is answered at once when its body
  // would not be used.
  server.set_expect_100_continue_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req = FromLibrary(hreq);
    std::optional<size_t> limit = router->Admits(req) ? router->BodyLimit(hreq.method, hreq.path) : std::nullopt;
    std::optional<size_t> declared = DeclaredLength(hreq);
    if (limit && (!declared || *declared <= *limit)) return 100;
    DisarmLibraryRequest(hreq);
    req.body_too_large = limit.has_value();
    Response res = router->Handle(req);
    int status = res.status == 100 || res.status == 417 ? 500 : res.status;
    res.status = status;
    Reply(std::move(res), hres, /*close=*/true);
    return status;
  });

  auto on_body = [this](const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader) {
    OnBody(hreq, hres, reader);
  };
  server.Post(".*", on_body);
  server.Put(".*", on_body);
  server.Patch(".*", on_body);
  server.Delete(".*", on_body);
}

void HttpServerCore::OnBody(const httplib::Request& hreq, httplib::Response& hres,
                            const httplib::ContentReader& reader) {
  Request req = FromLibrary(hreq);
  DisarmLibraryRequest(hreq);
  // A body that no route takes, or that the token gate refuses, is not read
  // at all: a client without the token cannot hold a worker by sending one
  // slowly.
  const std::optional<size_t> limit = router->BodyLimit(req.method, req.path);
  if (!limit || !router->Admits(req)) {
    Reply(router->Handle(req), hres, /*close=*/true);
    return;
  }
  // Past the share of long-running requests, the body is not read either.
  LongPlace place = TakeLongPlace(req);
  if (place.refused) {
    Reply(Run(req, std::move(place)), hres, /*close=*/true);
    return;
  }
  // A plain route's body holds a place of the body share while it arrives
  // (a long-running one holds its own): past it, the body is not read.
  std::shared_ptr<void> body_place;
  if (!place.ticket) {
    body_place = body_share.TryEnter();
    if (!body_place) {
      req.body_share_full = true;
      Reply(router->Handle(req), hres, /*close=*/true);
      return;
    }
  }
  BodyOutcome outcome = ReadBody(hreq, reader, limit, req);
  body_place.reset();
  if (outcome == BodyOutcome::kBroken) {
    req.body.clear();
    req.parts.clear();
    if (PastReadDeadline()) {
      req.body_late = true;
    } else {
      req.body_unreadable = true;
    }
    Reply(Run(req, std::move(place)), hres, /*close=*/true);
    return;
  }
  Reply(Run(req, std::move(place)), hres, /*close=*/outcome == BodyOutcome::kUnread);
}

namespace {

HttpServerCore* Create(std::shared_ptr<const Router> router, const ServerOptions& options) {
  auto* core = new HttpServerCore(std::move(router), options);
  core->Install();
  return core;
}

void Stop(HttpServerCore& core) {
  core.stop_requested = true;
  // Chunked bodies first: they end (their handlers store what they have and
  // write their last event) while the library still runs providers.
  core.streams.StopAll(kStreamEndLimit);
  // Serve() may have begun without the library's loop running yet; its stop
  // only takes effect on a running loop.
  while (core.serving && !core.server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  core.server.stop();
}

void Destroy(HttpServerCore* core) {
  Stop(*core);
  while (core->serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  core->streams.Drain();
  delete core;
}

Result<int> Bind(HttpServerCore& core, const std::string& host, int port) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = core.server.bind_to_any_port(host);
  } else if (core.server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound < 0) {
    int err = errno;
    return Errorf("listen tcp %s:%d: %s", host, port, err != 0 ? std::strerror(err) : "cannot bind the address");
  }
  // The library listens with a backlog of 5, too short for a burst of new
  // connections; listening again only raises it.
  if (int fd = core.listen_fd; fd >= 0) ::listen(fd, SOMAXCONN);
  return bound;
}

Result<int> Adopt(HttpServerCore& core, int fd) {
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
    const int err = errno;
    ::close(fd);
    return Errorf("serve on a listener: %s", err != 0 ? std::strerror(err) : "not an IPv4 socket");
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // accepted sockets inherit it
  core.listen_fd = fd;
  core.server.AdoptListener(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

Error Serve(HttpServerCore& core) {
  core.serving = true;
  if (core.stop_requested) {
    core.serving = false;
    return Error();
  }
  bool ok = core.server.listen_after_bind();
  // The workers have ended, and with them every watch.
  core.peers.Stop();
  bool stopped = core.stop_requested;
  core.serving = false;
  if (!ok && !stopped) return Error::New("serve: the listener failed");
  return Error();
}

constexpr HttpServerModuleApi kApi{Create, Destroy, Bind, Adopt, Serve, Stop};

}  // namespace

}  // namespace qel

extern "C" const qel::HttpServerModuleApi* qel_http_module() { return &qel::kApi; }
