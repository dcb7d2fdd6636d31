/*
 * Builds a module's path from the folder of the running executable and resolves one entry symbol
 * in a module loaded at run time.
 */
#include "common/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

namespace qel {

std::string ModuleBesideExecutable(std::string_view name) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string(name);
  // readlink writes no terminating NUL, so the length comes from n.
  std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" + std::string(name);
}

void* LoadModuleEntry(const std::string& path, const char* entry, std::string* why) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* found = module != nullptr ? ::dlsym(module, entry) : nullptr;
  if (found == nullptr) {
    // A symbol whose value is null leaves no loader error, hence the fallback text.
    const char* reason = ::dlerror();
    *why = reason != nullptr ? reason : "no entry " + std::string(entry);
  }
  return found;
}

}  // namespace qel
