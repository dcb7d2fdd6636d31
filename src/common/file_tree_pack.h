// Packing of a file tree into the blob FileTree reads. Used by the build's
// packer tool and by tests; depends on nothing else in the project.
//
// Layout (little-endian):
//   "QELTREE1"                                       8 bytes
//   u32 count
//   count x { u32 path_len, u64 offset, u64 size }   offset from blob start
//   the paths, concatenated (relative, "/"-separated, sorted)
//   the file contents, each at its offset
#ifndef QEL_COMMON_FILE_TREE_PACK_H_
#define QEL_COMMON_FILE_TREE_PACK_H_

#include <string>
#include <utility>
#include <vector>

namespace qel {

// (relative path, content) pairs, in any order.
std::string PackTree(std::vector<std::pair<std::string, std::string>> files);

// Reads every regular file below each folder, in order, as (relative path,
// content) pairs: the folders overlay into one tree. A missing folder adds
// nothing. A path that two folders both hold is a fault of the build, never a
// silent replacement: the result is then false, with `error` naming the path
// and both folders (also for a file that cannot be read).
bool CollectFolders(const std::vector<std::string>& folders, std::vector<std::pair<std::string, std::string>>* files,
                    std::string* error);

}  // namespace qel

#endif  // QEL_COMMON_FILE_TREE_PACK_H_
