// The inputs of SetupRouter.
#ifndef QEL_ROUTER_OPTIONS_H_
#define QEL_ROUTER_OPTIONS_H_

#include <map>
#include <string>

#include "common/file_tree.h"

namespace qel {

struct RouterOptions {
  // The embedded sample vaults by locale ("zh-CN", "en-US"), laid down by the
  // setup routes.
  std::map<std::string, FileTree> SampleVaults;
  // The web assets (templates/, css/, js/, vendor/ ...).
  FileTree Assets;
  // Serve templates and /static from the project folder instead of Assets.
  bool AssetsOnDisk = false;
  // The access token of this run (64 lower-case hexadecimal digits). With an
  // empty token every request is refused.
  std::string AccessToken;
  // The desktop platform name; empty in the server command.
  std::string DesktopOS;
  // The program's version, as /api/health and the pages report it.
  std::string Version = "dev";
};

}  // namespace qel

#endif  // QEL_ROUTER_OPTIONS_H_
