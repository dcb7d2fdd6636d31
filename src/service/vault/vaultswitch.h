// Closing the current vault, opening one when none is open, and switching
// the open vault in place (with rollback to the old one on failure).
#ifndef QEL_SERVICE_VAULT_VAULTSWITCH_H_
#define QEL_SERVICE_VAULT_VAULTSWITCH_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

// "another vault is already open in this process"
extern const Error ErrAnotherVaultOpen;

// Closes whatever vault is current; with none it finds nothing to do. It
// takes the switch lock, as opens and switches do, so a close at shut-down
// waits for a switch still running in a handler instead of racing it for the
// vault's lock file and database. The close moves the generation on, waits
// for the boot pipeline and closes the vault's owner
// (service/vault/vault_state.h): its timers and queued work stop, then its
// database closes and its lock is let go. The owner and its caches go when
// the last session that holds it ends.
void CloseVault();
// Opens root when no vault is open (success when it is the open one).
Error OpenVaultAt(const std::string& root);
// Replaces the open vault by root; on failure the old one is opened again.
Error SwitchVault(const std::string& root);

// True while an open or a switch has named its vault but not finished
// opening it (nor, after a failure, reopening the old one): the named
// vault's database may not be open yet.
bool VaultOpening();

// The start-up vault that another process held; empty otherwise.
std::string BlockedVault();
void SetBlockedVault(std::string_view root);

// The start-up vault that could not be opened for any other reason, and
// that reason (an error text, Chinese as the service's are); both empty
// otherwise. Like the blocked vault, cleared once a vault opens.
struct FailedVault {
  std::string root;
  std::string reason;
};
FailedVault FailedStartupVault();
void SetFailedStartupVault(std::string_view root, std::string_view reason);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULTSWITCH_H_
