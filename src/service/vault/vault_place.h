// Where a folder may be opened as a vault. A vault inside the open one (in
// its .qel or personal/post folder, say) would show up in the open vault's
// tree with its own folders and have its notes indexed by both; a folder
// that holds the open vault would take it in the same way. Folders under
// /proc (/proc/self/cwd is the server's working folder) are nobody's
// vault. Both spellings are compared as the file system resolves them, so
// a symbolic link does not hide either.
#ifndef QEL_SERVICE_VAULT_VAULT_PLACE_H_
#define QEL_SERVICE_VAULT_VAULT_PLACE_H_

#include <string>
#include <string_view>

namespace qel {

enum class VaultPlace {
  kFree,        // may be opened
  kOpenVault,   // the open vault itself, by another spelling
  kInsideOpen,  // inside the open vault
  kHoldsOpen,   // holds the open vault
  kUnderProc,   // under /proc, or reached through it
};

// The place of the absolute, cleaned `root` beside the open vault's root
// (empty when none is open). Reads only the file system's links.
VaultPlace CheckVaultPlace(std::string_view root, std::string_view open_root);

// `path` (absolute) with every symbolic link on it resolved, as far as it
// exists; the rest is joined as written. *through_proc, when given, tells
// whether the path or a link on the way lies under /proc.
std::string ResolveVaultPath(std::string_view path, bool* through_proc = nullptr);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_PLACE_H_
