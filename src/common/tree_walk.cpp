/*
 * Visits a folder tree depth first, in name order, through the current FileSystem. WalkTree opens
 * the root and WalkFolder lists, filters, sorts and reports each folder, then opens subfolders
 * relative to their parent's descriptor and recurses. Whoever opens a descriptor closes it, so one
 * stays open per level. A stop request travels up through the shared stop flag, not as an error.
 */
#include "common/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/fileio.h"
#include "common/vault_paths.h"

namespace qel {

namespace {

// Gives a stat mode as the DT_ kind that a directory listing would report.
unsigned char TypeOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISFIFO(st.st_mode)) return DT_FIFO;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  return DT_UNKNOWN;
}

// Walks the open folder `fd` (at `dir`, `rel` below the root, `depth`
// folders down); *stop is set once the visitor has asked to stop.
Error WalkFolder(FileSystem& fs, int fd, const std::string& dir, const std::string& rel, int depth,
                 const WalkOptions& options, const WalkVisitor& visit, bool* stop) {
  std::vector<DirEntry> entries;
  if (int r = fs.read_dir_fd(fd, &entries); r < 0) {
    // The visitor has already seen this folder, so a lenient walk treats it as empty; the root, at
    // depth 0, still fails.
    if (depth > 0 && !options.strict) return Error();
    return ErrnoError("read " + dir, -r);
  }
  if (options.skip_hidden) {
    std::erase_if(entries, [](const DirEntry& e) { return e.name.empty() || e.name[0] == '.'; });
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (DirEntry& e : entries) {
    WalkEntry entry{std::move(e.name), {}, {}, e.type, depth, fd};
    entry.full = dir + "/" + entry.name;
    if (entry.type == DT_UNKNOWN) {
      struct stat st;
      if (int r = fs.fstatat(fd, entry.name, &st, AT_SYMLINK_NOFOLLOW); r < 0) {
        if (r == -ENOENT || !options.strict) continue;  // gone meanwhile
        return ErrnoError("lstat " + entry.full, -r);
      }
      entry.type = TypeOf(st);
    }
    const bool folder = entry.type == DT_DIR;
    // Drops folders only: with max_depth 1, files at depth 1 are still reported.
    if (folder && options.max_depth >= 0 && depth >= options.max_depth) continue;
    if (folder && options.skip_vaults && HoldsVaultData(entry.full)) continue;
    entry.rel = rel.empty() ? entry.name : rel + "/" + entry.name;
    const WalkNext next = visit(entry);
    if (next == WalkNext::kStop) {
      *stop = true;
      return Error();
    }
    if (!folder || next == WalkNext::kSkip) continue;
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the name now leads to a link or a file.
    const int sub = fs.openat(fd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub < 0) {
      // Gone, or swapped for a link or a file, since the listing.
      if (sub == -ENOENT || sub == -ELOOP || sub == -ENOTDIR || !options.strict) continue;
      return ErrnoError("read " + entry.full, -sub);
    }
    Error err = WalkFolder(fs, sub, entry.full, entry.rel, depth + 1, options, visit, stop);
    // Closed before the result is looked at, so errors and stops do not leak the descriptor.
    fs.close(sub);
    if (err) return err;
    if (*stop) return Error();
  }
  return Error();
}

}  // namespace

Error WalkTree(const std::string& root, const WalkOptions& options, const WalkVisitor& visit) {
  FileSystem& fs = CurrentFileSystem();
  // The root is read through a link to it.
  const int fd = fs.open(root, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return ErrnoError("read " + root, -fd);
  bool stop = false;
  Error err = WalkFolder(fs, fd, root, "", 0, options, visit, &stop);
  fs.close(fd);
  return err;
}

}  // namespace qel
