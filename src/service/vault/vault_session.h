// The session of an open vault: the published snapshot (generation, paths,
// token) together with that vault's own database handle. Work that outlives
// its caller holds the session it started in.
#ifndef QEL_SERVICE_VAULT_VAULT_SESSION_H_
#define QEL_SERVICE_VAULT_VAULT_SESSION_H_

#include <memory>

#include "common/context.h"
#include "common/vault_paths.h"

namespace qel {

class Database;

struct VaultSession {
  std::shared_ptr<const VaultSnapshot> vault;
  std::shared_ptr<Database> db;  // null when no vault is open

  // True while this session is still the current one.
  bool Current() const { return vault && vault->generation == VaultGeneration(); }
};

// The current vault with the database opened for it (db null when none).
VaultSession CurrentSession();

// One background job of the boot pipeline.
struct BootJob {
  Context ctx;
  VaultSession session;
};

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_SESSION_H_
