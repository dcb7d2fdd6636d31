// The HTTP server's body in a module of its own (qel-http.so, beside the
// executable), loaded when a command first serves: cpp-httplib's library
// sets up OpenSSL as it is loaded, and with its TLS and compression
// libraries that was most of every start of every command (`qel --help`).
//
// The module holds router/server_httplib.cpp and the code under it that
// calls the library (the framed server, the library's request and reply,
// the connection park, the deadline stream); what it calls of ours it
// finds in the executable, which exports it (cmake/desktop_exports.list).
// A program that links that code in itself (the tests, the benchmarks)
// uses its own copy and loads no module.
#ifndef QEL_ROUTER_SERVER_MODULE_H_
#define QEL_ROUTER_SERVER_MODULE_H_

#include <memory>
#include <string>

#include "common/error.h"
#include "router/server.h"

namespace qel {

class Router;
struct HttpServerCore;  // one server, in the module

// The module's functions: HttpServer's, on a core made by `create` and
// ended by `destroy` (which stops it and waits for Serve() to return).
struct HttpServerModuleApi {
  HttpServerCore* (*create)(std::shared_ptr<const Router> router, const ServerOptions& options);
  void (*destroy)(HttpServerCore* core);
  Result<int> (*bind)(HttpServerCore& core, const std::string& host, int port);
  Result<int> (*adopt)(HttpServerCore& core, int fd);
  Error (*serve)(HttpServerCore& core);
  void (*stop)(HttpServerCore& core);
};

}  // namespace qel

// The module's entry: its table of functions.
extern "C" const qel::HttpServerModuleApi* qel_http_module();

#endif  // QEL_ROUTER_SERVER_MODULE_H_
