// The route table: the one list of every route the engine serves.
//
// A route joins the table when its handler exists. To add one, write the
// handler (Response HandleAction(const Request&), usually in controller/)
// and add its row to RouteTable() in routes.cpp, in the group it belongs to:
//
//   {"POST", "/api/doc", RouteGroup::kApi, HandleSaveDoc},
//   {"GET", "/static/", RouteGroup::kStatic, serve_static, /*tree=*/true},
//   LongRunning({"POST", "/api/ai/apply-doc", RouteGroup::kApi, HandleApplyDoc}),
//
// (the last for a route whose replies may take long: Route::long_running).
//
// Paths are matched exactly (no patterns, no precedence by order); a tree
// row (path ending in "/") also serves every path below it and hands the
// rest of the path to its handler as path_params["filepath"].
#ifndef QEL_ROUTER_ROUTES_H_
#define QEL_ROUTER_ROUTES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/http.h"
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
// A JSON body is decoded whole and costs many times its size in memory, so
// a row takes what its requests need: names, paths and settings fit the
// default; the rows that carry a document say so.
inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;
// A document's text (no stated bound; it is read straight from the body).
inline constexpr size_t kDocumentBodyLimit = size_t{32} << 20;
// A library item or the shape library: 20 MiB of data, and a body that is
// no object at all must still be read to be told so.
inline constexpr size_t kAssetBodyLimit = size_t{32} << 20;
// The whole sticky wall: up to 5,000 cards, each of up to a card file's size.
inline constexpr size_t kStickyWallBodyLimit = size_t{32} << 20;
// One card's text (and the text it is expected to replace).
inline constexpr size_t kStickyCardBodyLimit = size_t{4} << 20;

struct Route {
  std::string method;  // one of GET HEAD POST PUT PATCH DELETE OPTIONS
  std::string path;
  RouteGroup group = RouteGroup::kApi;
  Handler handler;
  bool tree = false;
  size_t body_limit = kDefaultBodyLimit;
  bool own_oversize = false;
  // A reply that may take long: a stream, a model's answer, an import. Its
  // handler's Request::ctx ends when the client goes away, and such
  // requests together hold at most a share of the server's workers (the
  // rest get 429), so that the others always find one.
  bool long_running = false;
};

// Every route of SetupRouter, in the order of registration.
std::vector<Route> RouteTable(const RouterOptions& options);

// GET /api/health: 200 {"status": "ok", "version": <version>}.
Response HealthCheck(const std::string& version);

}  // namespace qel

#endif  // QEL_ROUTER_ROUTES_H_
