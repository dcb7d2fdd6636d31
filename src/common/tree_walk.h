// The one walk of a folder tree, through the file-system seam.
//
//   WalkOptions options;
//   options.max_depth = kMaxFolderDepth;
//   options.skip_vaults = true;
//   Error err = WalkTree(root, options, [&](const WalkEntry& e) {
//     if (e.type == DT_REG) files.push_back(e.rel);
//     return WalkNext::kGoOn;
//   });
//
// The entries of each folder come in byte order of their names, a folder
// before what it holds; links are reported as links and never followed.
// The walk goes by the folders' own descriptors: a folder swapped for a
// link between its listing and its read is not entered.
#ifndef QEL_COMMON_TREE_WALK_H_
#define QEL_COMMON_TREE_WALK_H_

#include <dirent.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace qel {

// One entry met by WalkTree.
struct WalkEntry {
  std::string name;
  std::string rel;   // below the root, "/" separated
  std::string full;  // the root, "/", rel
  // DT_DIR, DT_REG, DT_LNK or another DT_ kind; never DT_UNKNOWN (an entry
  // whose folder does not say is looked at with lstat).
  unsigned char type;
  int depth;  // the folders between the root and the entry: 0 in the root
  // The open folder that holds the entry, for looks relative to it
  // (CurrentFileSystem().fstatat(e.dir_fd, e.name, ...)); valid during
  // the visit only.
  int dir_fd;
};

// What the walk does after an entry: go on, leave the folder just
// reported unentered, or stop (WalkTree then returns no error).
enum class WalkNext { kGoOn, kSkip, kStop };

struct WalkOptions {
  // Names beginning with "." are left out (a folder with all it holds).
  bool skip_hidden = true;
  // Folders `max_depth` or more folders below the root are left out with
  // all they hold (0: no folder is reported or entered); -1 for no limit.
  int max_depth = -1;
  // Folders that hold another vault's data (HoldsVaultData: a vault at
  // rest inside this one) are left out with all they hold.
  bool skip_vaults = false;
  // A folder below the root that cannot be read (or an entry that cannot
  // be looked at) fails the walk when true; when false it is left out.
  bool strict = true;
};

using WalkVisitor = std::function<WalkNext(const WalkEntry& entry)>;

// Visits what is below the folder `root` (a link to a folder is read as
// the folder). A root that cannot be read fails the walk, whatever
// `strict` says: the error wraps the errno's sentinel (kErrNotExist for a
// missing root), so a caller for whom a missing folder means "empty" can
// tell. Entries that vanish between the listing and their look (or
// folders swapped for something else) are left out.
Error WalkTree(const std::string& root, const WalkOptions& options, const WalkVisitor& visit);

}  // namespace qel

#endif  // QEL_COMMON_TREE_WALK_H_
