// The work that opening a vault runs: the open-time migrations and the steps
// of the boot pipeline. Each is owned by its feature; a feature that has not
// landed yet leaves its entry doing nothing.
#ifndef QEL_SERVICE_VAULT_BOOT_STEPS_H_
#define QEL_SERVICE_VAULT_BOOT_STEPS_H_

#include "common/context.h"
#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// Open-time migrations, in the order InitVault runs them. Each finds for
// itself what is left to migrate and logs its own failures.
void MigrateLegacyImages();
void MigrateConfigToGlobal();
void MigrateConversationsToFiles();
Error MigrateFavoritesToFile();
Error MigrateDocTagsToFiles();

// Started on a task of its own at every open.
void WarmRecentCache(const VaultSession& session);
// Reads the chunk vectors into the semantic search's cache when semantic
// features are on, so that the first search or related-documents list
// finds them there (or waits only for the rest of the read).
void WarmVectorCache(const VaultSession& session);

// Boot pipeline entries. Each gets the pipeline's job: its context and the
// vault session it was started for, whose database handle it must use (a
// closed handle only returns errors, so a step that outlives its vault fails
// softly instead of writing into the next one).
void ReconcileIndexStep(const BootJob& job);
// Takes the documents the substring index lacks (a vault indexed before it
// existed) into it, a batch at a time.
void FillSubstringIndexStep(const BootJob& job);
void ReconcileConversations(const BootJob& job);
void ReconcileDocTags(const BootJob& job);
void SweepDocLinks(const BootJob& job);
void SweepStaleDocMeta(const BootJob& job);
void StartDocMetaHourly();
void StartMonthlyReport();
struct RepairResult {
  int corrected = 0;
  Error err;
};
RepairResult RepairInflatedConvUpdatedAt(const BootJob& job);
void SweepStaleConvTopics(const BootJob& job);
void SweepMissingTopicTokens(const BootJob& job);
void SweepTopicVectors(const BootJob& job);
void SweepSynonymMap(const BootJob& job, bool force_full);
void WarmGraphCache(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_BOOT_STEPS_H_
