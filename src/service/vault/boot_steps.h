// The work that opening a vault runs besides its folders, lock and
// database: the open-time migrations, the warm-ups and the boot pipeline.
//
// Every entry belongs to a feature in a wing above this one (documents,
// search, assistant, report), which this wing does not name. The command
// layer fills the table once at start-up, before any vault opens
// (cmd/wiring.cpp); InitVault reads it at every open. Until then an open
// runs nothing of it.
#ifndef QEL_SERVICE_VAULT_BOOT_STEPS_H_
#define QEL_SERVICE_VAULT_BOOT_STEPS_H_

#include <functional>
#include <vector>

#include "service/vault/vault_session.h"

namespace qel {

// Filled by WireServices() (cmd/wiring.cpp), member by member as said
// below; read by InitVault and RunBootPipeline (vault.cpp). The calls go
// up because every feature they start reads or writes a vault through this
// wing's session: this wing naming them would make a circle.
struct VaultOpenWork {
  // In order, on the opening thread, once the database is open and before
  // anything else runs. Each finds for itself what is left to migrate and
  // logs its own failures. Filled with MigrateLegacyImages,
  // MigrateConfigToGlobal (this wing's own, listed there so that the order
  // stands in one place), MigrateConversationsToFiles,
  // MigrateFavoritesToFile and MigrateDocTagsToFiles.
  std::vector<std::function<void()>> migrations;
  // Each posted on a task of its own, with the session of the open.
  // Filled with WarmVectorCache (service/search/vectorcache.h).
  std::vector<std::function<void(const VaultSession&)>> warmups;
  // The boot pipeline: its steps in order (BootStep, service/vault/vault.h),
  // on one background task. Each step gets the pipeline's job: its context
  // and the vault session it was started for, whose database handle it must
  // use (a closed handle only returns errors, so a step that outlives its
  // vault fails softly instead of writing into the next one). Filled with
  // BootPipeline (cmd/wiring.cpp), which lists the steps.
  std::function<void(const BootJob& job)> pipeline;
};

// Installs the table; the command layer calls it once at start-up.
void SetVaultOpenWork(VaultOpenWork work);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_BOOT_STEPS_H_
