// The document tree of personal/post and the custom order of each folder.
//
// The tree is read from the disk on every request: folders first, then the
// names the folder's ".qelorder.json" lists in its order, then the rest in
// byte order of their names. Only folders and ".md" files are shown; names
// beginning with "." (order files, tag sidecars, temporary files) never.
//
// The order file is a JSON array of entry names, written through the atomic
// state-file writer; an empty list is never written (the file is deleted).
// No lock: a reader sees the old or the new list, the last writer wins.
#ifndef QEL_SERVICE_DOCUMENTS_ORDERFILE_H_
#define QEL_SERVICE_DOCUMENTS_ORDERFILE_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

struct VaultPaths;
struct VaultSession;

inline constexpr char kDirOrderFileName[] = ".qelorder.json";

struct TreeNode {
  std::string Name;  // as on disk, files with their ".md"
  std::string Path;  // vault-relative, "/" separators
  std::string Type;  // "dir" or "file"
  std::vector<TreeNode> Children;
};

// {"name", "path", "type", "children"?} (children left out when empty).
nlohmann::ordered_json TreeNodeJSON(const TreeNode& node);
// The reply text {"tree": [TreeNodeJSON of each node]} as DumpJSON writes
// it, built straight from the nodes (the tree is sent whole on every
// listing).
std::string TreeJSONText(const std::vector<TreeNode>& nodes);

// The nodes of the folder `dir` (absolute), recursively, with paths relative
// to `root`. Symbolic links are neither listed nor followed. A failure to
// list `dir` itself is returned; a sub-folder that cannot be listed is
// logged and shown without children. A broken order file is logged and
// the folder sorted without it.
Result<std::vector<TreeNode>> scanDir(const std::string& dir, const std::string& root);

// Folders first, then the listed names by their (last) position in
// `order`, then the unlisted ones in byte order. Stable.
void sortTreeNodes(std::vector<TreeNode>& nodes, const std::vector<std::string>& order);

// Stores the custom order of the folder `dir` (vault-relative, "\" read as
// "/"), which must be personal/post or lie below it. Names must be
// non-empty and free of "/" and "\". An empty list deletes the order file.
Error SetDirOrder(const VaultSession& session, std::string_view dir, const std::vector<std::string>& names);

// The order list of the vault-relative folder `dir` (empty without a file);
// read and parse errors are returned.
Result<std::vector<std::string>> readDirOrderFile(const VaultPaths& paths, std::string_view dir);
// Writes the list, or deletes the file for an empty one.
Error writeDirOrderFile(const VaultPaths& paths, std::string_view dir, const std::vector<std::string>& names);

// After a move: drops every `name` from the folder's list.
Error removeFromDirOrder(const VaultPaths& paths, std::string_view dir, std::string_view name);
// After a rename: replaces every `old_name` by `new_name`.
Error renameInDirOrder(const VaultPaths& paths, std::string_view dir, std::string_view old_name,
                       std::string_view new_name);

// Turns "\" into "/" and cleans the path lexically, without refusing
// anything (an empty path reads ".").
std::string normalizeSlashPath(std::string_view path);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_ORDERFILE_H_
