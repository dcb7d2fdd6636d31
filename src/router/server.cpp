#include "router/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "router/http.h"
#include "router/router.h"

namespace qel {

namespace {

// A declared body above this is not read at all: the reply goes out and the
// connection closes. Up to it, a body above its route's limit is read and
// dropped, so the connection stays usable and the client sees the reply.
constexpr size_t kMaxDiscardedBody = size_t{64} << 20;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The requests whose body the library reads: all others are answered from
// the pre-routing hook, before any body would be read.
bool LibraryReadsBody(const httplib::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
         (req.method == "DELETE" && req.has_header("Content-Length"));
}

bool CarriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

std::optional<size_t> DeclaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Request FromLibrary(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  req.target = in.target;
  req.query.insert(in.params.begin(), in.params.end());
  for (const auto& [name, value] : in.headers) req.headers.emplace(name, value);
  req.remote_addr = in.remote_addr;
  return req;
}

// Prepares the library's request once we have copied it. The request object
// is the library's own non-const local, which makes the casts sound.
//  - Ranges: the library would cut any reply to a Range header on its own,
//    whatever the status. Ranges are the handler's business (it sees the
//    header), so the library's parsed copy goes.
//  - Accept-Encoding: the library would compress text replies on its own
//    (preferring brotli) and add a second Content-Encoding to ours.
//    Compression is the engine's step, so the library must not see it.
void DisarmLibraryRequest(const httplib::Request& req) {
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  auto [begin, end] = mutable_req.headers.equal_range("Accept-Encoding");
  mutable_req.headers.erase(begin, end);
}

// Writes our reply into the library's. A whole body is handed over whole
// (not through a content provider): the library skips providers once a stop
// has begun, which would cut off replies still under way. Only a streamed
// body goes through one.
//
// With `close`, the connection is closed after the reply: a provider that
// reports failure once it has written everything makes the library drop the
// connection instead of reading the unread body as a next request.
void ToLibrary(Response res, httplib::Response& out, bool close) {
  out.status = res.status;
  std::string content_type = std::move(res.content_type);
  for (auto& [name, value] : res.headers) {
    if (EqualsIgnoreCase(name, "Content-Length")) continue;
    if (EqualsIgnoreCase(name, "Content-Type")) {
      if (content_type.empty()) content_type = value;
      continue;
    }
    out.headers.emplace(name, std::move(value));
  }
  if (res.stream && res.stream->length > 0) {
    // A HEAD reply gets the length and never calls the provider. The
    // library also skips providers once a stop has begun, so a stream still
    // under way is cut off at shut-down, unlike a whole body.
    StreamedBody stream = std::move(*res.stream);
    if (content_type.empty()) content_type = "application/octet-stream";
    if (close) out.set_header("Connection", "close");
    out.set_content_provider(
        stream.length, content_type,
        [provider = std::move(stream.provider), length = stream.length, close](
            size_t offset, size_t remaining, httplib::DataSink& sink) {
          size_t sent = 0;
          BodyWriter write = [&sink, &sent](const char* data, size_t size) {
            if (!sink.write(data, size)) return false;
            sent += size;
            return true;
          };
          // A provider that wrote nothing would be called again forever.
          if (!provider(offset, remaining, write) || sent == 0) return false;
          // See `close` above: failing once all is written drops the connection.
          return !(close && offset + sent >= length);
        });
    return;
  }
  if (!close) {
    if (!res.body.empty()) {
      out.body = std::move(res.body);
      out.set_header("Content-Type", content_type);
    }
    return;
  }
  out.set_header("Connection", "close");
  auto body = std::make_shared<std::string>(std::move(res.body));
  if (!body->empty()) {
    out.set_content_provider(body->size(), content_type,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, length);
                               return false;
                             });
  } else {
    out.set_chunked_content_provider("", [](size_t, httplib::DataSink& sink) {
      sink.done();
      return false;
    });
  }
}

Response ProtocolError() { return Text(400, "400 bad request"); }

enum class BodyOutcome {
  kRead,            // the body is in the request (or was dropped: no route)
  kDiscarded,       // read and dropped; the connection stays usable
  kUnread,          // not read; the connection must close after the reply
  kBroken,          // the read failed (malformed or cut off)
};

// Reads the body as the route's limit allows. A request that reaches no
// route keeps no body at all.
BodyOutcome ReadBody(const httplib::Request& hreq, const httplib::ContentReader& reader,
                     std::optional<size_t> limit, Request& req) {
  const size_t keep = limit.value_or(0);
  const std::optional<size_t> declared = DeclaredLength(hreq);
  if (declared && *declared > keep) {
    if (limit) req.body_too_large = true;
    if (*declared > kMaxDiscardedBody) return BodyOutcome::kUnread;
  }

  size_t total = 0;
  bool dropping = declared && *declared > keep;
  auto account = [&](size_t n) {
    total += n;
    if (total > keep) {
      if (limit) req.body_too_large = true;
      dropping = true;
    }
    return total <= kMaxDiscardedBody;
  };

  bool ok = false;
  if (hreq.is_multipart_form_data()) {
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          if (!dropping) req.parts.push_back({part.name, part.filename, part.content_type, ""});
          return true;
        },
        [&](const char* data, size_t n) {
          if (!account(n)) return false;
          if (!dropping && !req.parts.empty()) req.parts.back().content.append(data, n);
          return true;
        });
  } else {
    if (declared && !dropping) req.body.reserve(*declared);
    ok = reader([&](const char* data, size_t n) {
      if (!account(n)) return false;
      if (!dropping) req.body.append(data, n);
      return true;
    });
  }
  if (!ok) return BodyOutcome::kBroken;
  if (dropping) {
    req.body.clear();
    req.parts.clear();
    return limit ? BodyOutcome::kDiscarded : BodyOutcome::kRead;
  }
  return BodyOutcome::kRead;
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  httplib::Server server;
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};

  void Install();
  void OnBody(const httplib::Request& hreq, httplib::Response& hres,
              const httplib::ContentReader& reader);
};

void HttpServer::Impl::Install() {
  const size_t threads = options.threads == 0 ? 1 : options.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(options.keep_alive_max_requests == 0 ? 1
                                                                       : options.keep_alive_max_requests);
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
      ToLibrary(ProtocolError(), hres, /*close=*/true);
      return httplib::Server::HandlerResponse::Handled;
    }
    ToLibrary(router->Handle(req), hres, /*close=*/false);
    return httplib::Server::HandlerResponse::Handled;
  });

  // A client that waits for "100 Continue" is answered at once when its body
  // would not be used.
  server.set_expect_100_continue_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    std::optional<size_t> limit = router->BodyLimit(hreq.method, hreq.path);
    std::optional<size_t> declared = DeclaredLength(hreq);
    if (limit && (!declared || *declared <= *limit)) return 100;
    Request req = FromLibrary(hreq);
    DisarmLibraryRequest(hreq);
    req.body_too_large = limit.has_value();
    Response res = router->Handle(req);
    int status = res.status == 100 || res.status == 417 ? 500 : res.status;
    res.status = status;
    ToLibrary(std::move(res), hres, /*close=*/true);
    return status;
  });

  auto on_body = [this](const httplib::Request& hreq, httplib::Response& hres,
                        const httplib::ContentReader& reader) { OnBody(hreq, hres, reader); };
  server.Post(".*", on_body);
  server.Put(".*", on_body);
  server.Patch(".*", on_body);
  server.Delete(".*", on_body);
}

void HttpServer::Impl::OnBody(const httplib::Request& hreq, httplib::Response& hres,
                              const httplib::ContentReader& reader) {
  Request req = FromLibrary(hreq);
  DisarmLibraryRequest(hreq);
  BodyOutcome outcome = ReadBody(hreq, reader, router->BodyLimit(req.method, req.path), req);
  if (outcome == BodyOutcome::kBroken) {
    ToLibrary(ProtocolError(), hres, /*close=*/true);
    return;
  }
  ToLibrary(router->Handle(req), hres, /*close=*/outcome == BodyOutcome::kUnread);
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = options;
  impl_->Install();
}

HttpServer::~HttpServer() {
  Stop();
  while (impl_->serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound < 0) {
    int err = errno;
    return Errorf("listen tcp %s:%d: %s", host, port,
                  err != 0 ? std::strerror(err) : "cannot bind the address");
  }
  // The library listens with a backlog of 5, too short for a burst of new
  // connections; listening again only raises it.
  if (int fd = impl_->listen_fd; fd >= 0) ::listen(fd, SOMAXCONN);
  return bound;
}

Error HttpServer::Serve() {
  impl_->serving = true;
  if (impl_->stop_requested) {
    impl_->serving = false;
    return Error();
  }
  bool ok = impl_->server.listen_after_bind();
  bool stopped = impl_->stop_requested;
  impl_->serving = false;
  if (!ok && !stopped) return Error::New("serve: the listener failed");
  return Error();
}

void HttpServer::Stop() {
  impl_->stop_requested = true;
  // Serve() may have begun without the library's loop running yet; its stop
  // only takes effect on a running loop.
  while (impl_->serving && !impl_->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

}  // namespace qel
