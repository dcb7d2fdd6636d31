// Where qel keeps its per-user configuration and its logs, and the project
// root the program was started from.
//
//   GlobalConfigDir()  $QEL_CONFIG_HOME/qel, else $XDG_CONFIG_HOME/qel or
//                      $HOME/.config/qel; when no home folder is known, a
//                      private folder under the temporary folder.
//   LogDir()           $QEL_CONFIG_HOME/qel/logs, else $XDG_CACHE_HOME/qel/logs
//                      or $HOME/.cache/qel/logs; else <project root>/logs.
//
// Only absolute values of the variables count; relative ones are ignored.
// Nothing is created here except the temporary fallback folder, which has to
// be made safely because the temporary folder is shared between users.
#ifndef QEL_COMMON_CONFIGDIR_H_
#define QEL_COMMON_CONFIGDIR_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace qel {

// The per-user configuration folder. Computed on every call (the
// environment may change); empty when the only candidate is an unsafe
// temporary folder, which is logged.
std::string GlobalConfigDir();

// The folder for qel.log and its rotated copies. Computed on every call.
std::string LogDir();

// The working directory at first use ("." when it cannot be read), or its
// parent when the working directory is named "src". Computed once.
std::string ProjectRoot();

// What the lookups read from the outside world. ProcessConfigEnv() reads the
// real environment, password database and working directory; tests supply
// their own.
struct ConfigEnv {
  // The value of an environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The home folder recorded in the password database for `uid`.
  std::function<std::optional<std::string>()> passwd_home;
  // The project root (only asked for when needed).
  std::function<std::string()> project_root;
  uid_t uid = 0;
};

ConfigEnv ProcessConfigEnv();

// GlobalConfigDir() for `env`. Fails only when the temporary fallback folder
// cannot be used safely. Logs when it falls back to the temporary folder.
Result<std::string> GlobalConfigDirFor(const ConfigEnv& env);

// LogDir() for `env`.
std::string LogDirFor(const ConfigEnv& env);

// ProjectRoot() for a given working directory.
std::string ProjectRootFor(const std::string& cwd);

// Makes `dir` a private (0700) folder owned by `uid`: creates it when
// missing, and refuses a symlink, a non-folder or a folder owned by someone
// else. An existing folder of ours with looser permissions is tightened.
Error EnsurePrivateDir(const std::string& dir, uid_t uid);

}  // namespace qel

#endif  // QEL_COMMON_CONFIGDIR_H_
