// The session of an open vault: the published snapshot (generation, paths,
// token) together with that vault's own database handle and the owner of
// its state (service/vault/vault_state.h). Work that outlives its caller
// holds the session it started in, which keeps that vault's state alive
// (never the next vault's) until the work ends.
#ifndef QEL_SERVICE_VAULT_VAULT_SESSION_H_
#define QEL_SERVICE_VAULT_VAULT_SESSION_H_

#include <memory>

#include "common/context.h"
#include "common/vault_paths.h"

namespace qel {

class Database;
class VaultState;

struct VaultSession {
  std::shared_ptr<const VaultSnapshot> vault;
  // The database of the vault, that of its owner (VaultState::db); null
  // when no vault is open.
  std::shared_ptr<Database> db;
  // The vault's caches, locks and pending work; null when no vault is open,
  // and in sessions made by hand without one (features then keep nothing).
  std::shared_ptr<VaultState> state;

  // True while this session is still the current one.
  bool Current() const { return vault && vault->generation == VaultGeneration(); }
};

// The current vault with its owner and the owner's database (both null
// when none).
VaultSession CurrentSession();

// One background job of the boot pipeline.
struct BootJob {
  Context ctx;
  VaultSession session;
};

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_SESSION_H_
