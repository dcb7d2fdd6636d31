// A read-only tree of files: the front end and the two sample vaults packed
// into the executable, or (for development) a folder on disk.
#ifndef QEL_COMMON_FILE_TREE_H_
#define QEL_COMMON_FILE_TREE_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

class FileTree {
 public:
  struct DirEntry {
    std::string name;
    bool is_dir = false;
  };

  // A tree with no files (a build without that tree).
  FileTree() = default;
  // A blob made by the build's packer; the bytes must outlive the tree.
  // A malformed blob gives an error (a broken build).
  static Result<FileTree> FromBlob(const char* begin, const char* end);
  // The files below a folder on disk, read when asked for.
  static FileTree OnDisk(std::string root);

  // True when the tree holds at least one file (or is a folder on disk that
  // exists).
  bool present() const;
  bool on_disk() const { return !disk_root_.empty(); }

  // Paths are relative, "/"-separated, with no leading "/" and no "." or ".."
  // elements; anything else is not found.
  //
  // The bytes of a packed file, without a copy; std::nullopt when missing or
  // when the tree is on disk.
  std::optional<std::string_view> View(std::string_view path) const;
  // The bytes of a file, from either kind of tree.
  Result<std::string> ReadFile(std::string_view path) const;
  bool IsFile(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // Direct children of a folder ("" is the top), folders and files, sorted
  // by name.
  std::vector<DirEntry> List(std::string_view dir) const;
  // Every file of the tree (packed trees only), in path order.
  void ForEachFile(const std::function<void(std::string_view path, std::string_view data)>& fn) const;
  size_t file_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string_view path;
    std::string_view data;
  };
  const Entry* FindEntry(std::string_view path) const;

  std::vector<Entry> entries_;  // sorted by path
  std::string disk_root_;
};

// True for a relative "/"-separated path without empty, "." or ".." elements.
bool IsCleanTreePath(std::string_view path);

}  // namespace qel

#endif  // QEL_COMMON_FILE_TREE_H_
