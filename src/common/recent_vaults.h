// The vaults this program has opened, newest first, with the names the user
// gave them (vaults.json in the global configuration folder), and the
// start-up resolution of a vault root.
#ifndef QEL_COMMON_RECENT_VAULTS_H_
#define QEL_COMMON_RECENT_VAULTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

struct RecentVault {
  std::string path;         // absolute root, exactly as recorded
  std::string last_opened;  // RFC 3339, local time
  std::string name;         // the user's name; empty when none
};

inline constexpr size_t kMaxRecentVaults = 10;

// The list as stored; a missing file is an empty list.
Result<std::vector<RecentVault>> RecentVaults();
// Puts root in front with last_opened = now, keeping its name; failures are
// logged.
void RecordVaultUse(std::string_view root);
// Names a vault; a name equal to the folder's own name clears it.
Error SetVaultName(std::string_view root, std::string_view name);
// The stored name, else the folder's name; empty for the empty root.
std::string VaultDisplayName(std::string_view root);
// Drops root from the list.
Error ForgetVault(std::string_view root);

// The start-up vault root: the --vault value, else QEL_VAULT (either made
// absolute), else the newest recent vault, else the project's `document`
// folder. No folder is created; a root that does not exist is created when
// it is opened. `named` tells whether the root came from the flag or
// QEL_VAULT, the kind a caller records once the vault has opened.
struct ChosenVault {
  std::string root;
  bool named = false;
};
Result<ChosenVault> ChooseVaultRoot(std::string_view flag_value);

}  // namespace qel

#endif  // QEL_COMMON_RECENT_VAULTS_H_
