// The current vault: its folders, its vault token and the vault generation,
// published together as one immutable snapshot.
//
// Every subsystem reads the current vault through these accessors; only
// SetupVault changes it. Making a vault current does not open it.
#ifndef QEL_COMMON_VAULT_PATHS_H_
#define QEL_COMMON_VAULT_PATHS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel {

// The folders derived from a vault root. Every field is empty when there is
// no current vault.
struct VaultPaths {
  std::string VaultRoot;
  std::string DatabaseDir;         // R/.qel
  std::string DocumentDir;         // R
  std::string PersonalDir;         // R/personal
  std::string PostDir;             // R/personal/post
  std::string AttachmentsDir;      // R/personal/attachments
  std::string AttachmentFilesDir;  // R/personal/attachments/files
  std::string SystemDir;           // R/system
  std::string WhiteboardDir;       // R/personal/whiteboard
  std::string MindmapDir;          // R/personal/mindmap
  std::string SheetDir;            // R/personal/sheet
  std::string ChatDir;             // R/personal/chat
  std::string TrashDir;            // R/.trash
  std::string VersionsDir;         // R/.versions
};

// One published state of the current vault. Never changed after it is
// published, so a holder keeps a consistent view across a switch.
struct VaultSnapshot {
  uint64_t generation = 0;
  VaultPaths paths;
  std::string token;
};

// The paths for a root; the empty root gives the all-empty record.
VaultPaths DeriveVaultPaths(std::string_view root);

// True for a folder that holds a ".qel" folder of its own: another vault,
// at rest inside the open one. Walks of the open vault's files (the index,
// the tree, the recent list, text search) do not go into it, so its notes
// are not taken for this vault's.
bool HoldsVaultData(const std::string& dir);
// First 8 bytes of SHA-256 of the root text, as 16 lower-case hex digits;
// empty for the empty root.
std::string VaultTokenFor(std::string_view root);

// Makes root the current vault (the empty root clears it) and increments
// the generation, also when the root is empty or unchanged.
void SetupVault(std::string_view root);

// The snapshot as of now; never null.
std::shared_ptr<const VaultSnapshot> CurrentVault();
uint64_t VaultGeneration();
std::string VaultRoot();
std::string VaultToken();

// Files of the global configuration folder.
std::string AIConfigPath();
std::string UIConfigPath();
std::string RecentVaultsPath();

// Files inside the current vault; empty when no vault is current (never a
// bare relative name that would resolve against the working directory).
std::string VaultAIConfigPath();
std::string VaultUIConfigPath();

// The sticky wall's folder in a vault, the folder it had before, and the
// single file before that; empty for the paths of no vault.
std::string StickyDir(const VaultPaths& paths);
std::string LegacyStickyDir(const VaultPaths& paths);
std::string StickyPath(const VaultPaths& paths);

}  // namespace qel

#endif  // QEL_COMMON_VAULT_PATHS_H_
