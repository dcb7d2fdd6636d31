// The route table: the one list of every route the engine serves.
//
// A route joins the table when its handler exists. To add one, write the
// handler (Response Fn(const Request&), usually in controller/) and add its
// row to RouteTable() in routes.cpp, in the group it belongs to:
//
//   {"POST", "/api/doc", RouteGroup::kApi, SaveDoc},
//   {"GET", "/static/", RouteGroup::kStatic, serve_static, /*tree=*/true},
//
// Paths are matched exactly (no patterns, no precedence by order); a tree
// row (path ending in "/") also serves every path below it and hands the
// rest of the path to its handler as path_params["filepath"].
#ifndef QEL_ROUTER_ROUTES_H_
#define QEL_ROUTER_ROUTES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "router/http.h"
#include "router/options.h"

namespace qel {

// Which steps a route's requests pass (see router.h for the order).
enum class RouteGroup {
  kStatic,  // the engine-wide steps only
  kEngine,  // the engine-wide steps and the download-disposition step
  kApi,     // those and the two /api guards
};

// Bodies above a row's limit are answered 413 without running its handler,
// unless the row hands them on (`own_oversize`): its handler then runs with
// Request::body_too_large set and no body, and words the refusal itself.
inline constexpr size_t kDefaultBodyLimit = size_t{32} << 20;

struct Route {
  std::string method;  // one of GET HEAD POST PUT PATCH DELETE OPTIONS
  std::string path;
  RouteGroup group = RouteGroup::kApi;
  Handler handler;
  bool tree = false;
  size_t body_limit = kDefaultBodyLimit;
  bool own_oversize = false;
};

// Every route of SetupRouter, in the order of registration.
std::vector<Route> RouteTable(const RouterOptions& options);

// GET /api/health: 200 {"status": "ok", "version": <version>}.
Response HealthCheck(const std::string& version);

}  // namespace qel

#endif  // QEL_ROUTER_ROUTES_H_
