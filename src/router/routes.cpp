#include "router/routes.h"

#include <nlohmann/json.hpp>

#include "controller/config.h"
#include "controller/openfile.h"
#include "controller/security.h"
#include "controller/setup.h"
#include "controller/sticky.h"
#include "controller/trash.h"
#include "router/files.h"
#include "router/pages.h"

namespace qel {

Response HealthCheck(const std::string& version) {
  return JSON(200, nlohmann::json{{"status", "ok"}, {"version", version}});
}

std::vector<Route> RouteTable(const RouterOptions& options) {
  // Handlers that need the options capture a copy of what they use: the
  // table outlives the caller's options.
  auto health = [version = options.Version](const Request&) { return HealthCheck(version); };
  const Handler static_files = StaticFilesHandler(ServedAssets(options));
  const PageHandlers pages = MakePageHandlers(options);

  return {
      // ---- /static tree (engine-wide steps only) ----
      {"GET", "/static/", RouteGroup::kStatic, static_files, /*tree=*/true},
      {"HEAD", "/static/", RouteGroup::kStatic, static_files, /*tree=*/true},

      // ---- engine routes: /attachments tree, pages ----
      {"GET", "/attachments/", RouteGroup::kEngine, ServeAttachment, /*tree=*/true},
      {"HEAD", "/attachments/", RouteGroup::kEngine, ServeAttachment, /*tree=*/true},
      {"GET", "/", RouteGroup::kEngine, pages.index},
      {"GET", "/settings", RouteGroup::kEngine, pages.settings},
      // Beside the /api table: no vault needed, its own origin and type guard.
      {"POST", "/api/security/clear-ai", RouteGroup::kEngine, ClearAISecretsRoute, false,
       kClearAISecretsBodyLimit * 64},

      // ---- /api table ----
      {"GET", "/api/health", RouteGroup::kApi, health},

      // Setup and UI preferences (work with no vault open below /api/setup/).
      {"GET", "/api/setup/status", RouteGroup::kApi, GetSetupStatus},
      {"POST", "/api/setup/sample", RouteGroup::kApi, OpenSampleVaultHandler(options.SampleVaults)},
      {"GET", "/api/setup/recent", RouteGroup::kApi, GetRecentVaults},
      {"DELETE", "/api/setup/recent", RouteGroup::kApi, ForgetRecentVault},
      {"POST", "/api/setup/rename", RouteGroup::kApi, RenameVaultAlias},
      {"POST", "/api/setup/vault", RouteGroup::kApi, [](const Request& req) { return SetupVault(req); }},
      {"POST", "/api/setup/open", RouteGroup::kApi, OpenVault},
      {"POST", "/api/setup/locale", RouteGroup::kApi, SaveLocale},
      {"GET", "/api/config/ui", RouteGroup::kApi, GetUIConfig},
      {"POST", "/api/config/ui", RouteGroup::kApi, [](const Request& req) { return SaveUIConfig(req); }},

      // Sticky wall.
      {"GET", "/api/stickies", RouteGroup::kApi, ListStickies},
      {"POST", "/api/stickies", RouteGroup::kApi, SaveStickiesHandler},
      {"POST", "/api/stickies/revert", RouteGroup::kApi, RevertSticky},
      {"POST", "/api/stickies/create", RouteGroup::kApi, CreateSticky},
      {"POST", "/api/stickies/apply", RouteGroup::kApi, ApplyStickyEdit},
      // Handing vault files to the desktop.
      {"POST", "/api/reveal", RouteGroup::kApi, RevealEntry},
      {"POST", "/api/vault/reveal", RouteGroup::kApi, RevealVaultDirRoute},
      {"POST", "/api/open-file", RouteGroup::kApi, OpenAttachmentRoute},
      // Trash.
      {"GET", "/api/trash", RouteGroup::kApi, ListTrash},
      {"POST", "/api/trash/restore", RouteGroup::kApi, RestoreTrash},
      {"POST", "/api/trash/purge", RouteGroup::kApi, PurgeTrash},
  };
}

}  // namespace qel
