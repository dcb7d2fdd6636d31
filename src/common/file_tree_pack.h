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

}  // namespace qel

#endif  // QEL_COMMON_FILE_TREE_PACK_H_
