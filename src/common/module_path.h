// Where the executable's modules lie: beside the executable itself.
#ifndef QEL_COMMON_MODULE_PATH_H_
#define QEL_COMMON_MODULE_PATH_H_

#include <string>
#include <string_view>

namespace qel {

// The module `name` (e.g. "qel-desktop.so") in the executable's folder;
// the bare name when the executable's path cannot be read.
std::string ModuleBesideExecutable(std::string_view name);

// Loads the module at `path` (never unloaded) and looks up its function
// `entry`: null, with the loader's reason in *why, when either fails.
void* LoadModuleEntry(const std::string& path, const char* entry, std::string* why);

}  // namespace qel

#endif  // QEL_COMMON_MODULE_PATH_H_
