#include "common/module_path.h"

#include <unistd.h>

namespace qel {

std::string ModuleBesideExecutable(std::string_view name) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string(name);
  std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" + std::string(name);
}

}  // namespace qel
