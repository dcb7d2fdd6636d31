#include "common/tempsweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/fileio.h"

namespace qel {

namespace {

// Deeper folders than this are left alone (a tree made to exhaust the
// walk, not a vault).
constexpr int kMaxDepth = 64;

// Sweeps the open folder `fd` (closed here). Its folders whose name begins
// with "." are entered when `all_hidden`, or when they are among `areas`.
int Sweep(int fd, int depth, std::span<const std::string_view> areas, bool all_hidden) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      if (IsAtomicTempName(name) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
      continue;
    }
    if (type != DT_DIR || depth >= kMaxDepth) continue;
    const bool hidden = name.front() == '.';
    if (hidden && !all_hidden && std::find(areas.begin(), areas.end(), name) == areas.end()) continue;
    const int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    // Below a hidden area everything is ours; below any other folder
    // hidden folders are someone else's.
    removed += Sweep(child, depth + 1, {}, all_hidden || hidden);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

int RemoveLeftoverTemps(const std::string& root, std::span<const std::string_view> hidden_areas) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return Sweep(fd, 0, hidden_areas, false);
}

}  // namespace qel
