#include "service/vault/vault_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/fileio.h"
#include "common/pathutil.h"

namespace qel {

namespace {

// As the kernel's path walk: more links than this on one path is a loop.
constexpr int kMaxLinks = 40;

bool UnderProc(std::string_view p) { return p == "/proc" || p.starts_with("/proc/"); }

// `inner` lies strictly below `outer` (both resolved).
bool Below(std::string_view inner, std::string_view outer) {
  if (outer == "/") return inner != "/";
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

std::string ParentOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// The elements of `path`, last first, for popping in order.
void PushElements(std::string_view path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

}  // namespace

std::string ResolveVaultPath(std::string_view path, bool* through_proc) {
  bool proc = UnderProc(path);
  std::vector<std::string> todo;
  PushElements(path, todo);
  std::string cur = "/";
  int links = 0;
  bool exists = true;  // cur exists: the next element may be a link
  while (!todo.empty()) {
    const std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      cur = ParentOf(cur);
      continue;
    }
    std::string next = JoinPath(cur, elem);
    proc = proc || UnderProc(next);
    struct stat st;
    if (!exists || CurrentFileSystem().lstat(next, &st) != 0) {
      exists = false;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode) || ++links > kMaxLinks) {
      cur = std::move(next);
      continue;
    }
    std::string target(4096, '\0');
    // Past the seam: a look at where a vault would go, made before one is
    // open and with nothing of the vault's own read.
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
      cur = std::move(next);
      continue;
    }
    target.resize(static_cast<size_t>(n));
    if (target.front() == '/') cur = "/";
    PushElements(target, todo);
  }
  if (through_proc != nullptr) *through_proc = proc;
  return cur;
}

VaultPlace CheckVaultPlace(std::string_view root, std::string_view open_root) {
  bool proc = false;
  const std::string real = ResolveVaultPath(root, &proc);
  if (proc) return VaultPlace::kUnderProc;
  if (open_root.empty()) return VaultPlace::kFree;
  const std::string open = ResolveVaultPath(open_root);
  if (real == open) return VaultPlace::kOpenVault;
  if (Below(real, open)) return VaultPlace::kInsideOpen;
  if (Below(open, real)) return VaultPlace::kHoldsOpen;
  return VaultPlace::kFree;
}

}  // namespace qel
