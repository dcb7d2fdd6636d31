#include "router/routes.h"

#include <nlohmann/json.hpp>

namespace qel {

Response HealthCheck(const std::string& version) {
  return JSON(200, nlohmann::json{{"status", "ok"}, {"version", version}});
}

std::vector<Route> RouteTable(const RouterOptions& options) {
  // Handlers that need the options capture a copy of what they use: the
  // table outlives the caller's options.
  auto health = [version = options.Version](const Request&) { return HealthCheck(version); };

  return {
      // ---- /static tree (engine-wide steps only) ----

      // ---- engine routes: /attachments tree, pages ----

      // ---- /api table ----
      {"GET", "/api/health", RouteGroup::kApi, health},
  };
}

}  // namespace qel
