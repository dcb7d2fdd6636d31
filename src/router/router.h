// The HTTP engine: the steps every request passes and the route table.
//
// A request meets the steps in this order:
//  1. engine-wide: the access log and recovery, the access-token gate, CORS,
//     security headers, cache headers, compression, error localisation;
//  2. routes of the kStatic group are answered here;
//  3. engine-wide: the download disposition;
//  4. routes of the kEngine group (and a path that matches no route: 404, or
//     a redirect when it differs from a route only by a trailing slash);
//  5. routes of the kApi group, behind the vault-required guard and then
//     the stale-page guard.
// Routes added with AddRoute() after SetupRouter() (the desktop shell's)
// belong to whichever group their row names, usually kEngine.
//
// The engine is built once and then only read: any number of threads may
// call Handle() at once. Every step reads the current vault when the request
// arrives.
#ifndef QEL_ROUTER_ROUTER_H_
#define QEL_ROUTER_ROUTER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/http.h"
#include "router/middleware.h"
#include "router/options.h"
#include "router/routes.h"

namespace qel {

class Router {
 public:
  // An engine with no routes; SetupRouter() fills it with the table.
  explicit Router(RouterOptions options);

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a row. Only before serving starts.
  void AddRoute(Route route);

  // Runs the request through every step and its route, and writes its
  // access log line. Never throws.
  Response Handle(Request& req) const;

  // The body limit of the route that (method, path) reaches; nullopt when it
  // reaches none (such a request is answered without reading its body).
  std::optional<size_t> BodyLimit(std::string_view method, std::string_view path) const;

  // Whether (method, path) reaches a long-running route (Route::long_running).
  bool LongRunning(std::string_view method, std::string_view path) const;

  // Whether the access-token gate lets the request through (its headers
  // and query are enough): a body the gate would refuse is never read.
  bool Admits(const Request& req) const;

  const RouterOptions& options() const { return options_; }

 private:
  struct Match {
    const Route* route = nullptr;
    std::string filepath;  // the rest of the path below a tree row
  };

  Match Find(std::string_view method, std::string_view path) const;
  GateVerdict Gate(const Request& req) const;
  Response Recovered(Request& req) const;
  Response AfterGate(Request& req) const;
  Response AfterCompression(Request& req) const;
  Response AfterEngineSteps(Request& req) const;
  Response Unrouted(const Request& req) const;
  Response ApiGuarded(const Request& req, const Route& route) const;
  static Response RunHandler(const Request& req, const Route& route);

  RouterOptions options_;
  std::vector<Route> routes_;
  // Looked up by a string_view, without making a string of it.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, std::vector<size_t>, PathHash, std::equal_to<>> exact_;  // path -> rows
  std::vector<size_t> trees_;
  bool log_color_;
};

// Builds the engine with every step and every row of RouteTable().
std::shared_ptr<Router> SetupRouter(RouterOptions options);

}  // namespace qel

#endif  // QEL_ROUTER_ROUTER_H_
