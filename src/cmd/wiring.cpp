/*
 * Connects the services by handing functions of one to the hooks of another. WireServices
 * registers the migrations, warm-ups and boot pipeline for a vault open, then the hooks for AI and
 * documents. The pipeline runs later, once per open, and passes what its first step gathers on to
 * later steps, so their order matters. One sweep is put off by two minutes and checks that its
 * vault is still the current one.
 */
#include "cmd/wiring.h"

#include <chrono>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/executor.h"
#include "common/logger.h"
#include "common/vault_paths.h"
#include "service/ai/hooks.h"
#include "service/assistant/conv_meta.h"
#include "service/assistant/conversation.h"
#include "service/documents/doclink.h"
#include "service/documents/docmeta.h"
#include "service/documents/favfile.h"
#include "service/documents/hooks.h"
#include "service/documents/migrate_images.h"
#include "service/documents/recent.h"
#include "service/documents/reconcile.h"
#include "service/documents/tagfile.h"
#include "service/report/report_schedule.h"
#include "service/search/chunkindex.h"
#include "service/search/graphcache.h"
#include "service/search/reembed.h"
#include "service/search/synonymmap.h"
#include "service/search/topicvectors.h"
#include "service/search/vectorcache.h"
#include "service/vault/boot_steps.h"
#include "service/vault/configmigrate.h"
#include "service/vault/vault.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

// The boot pipeline of every vault open, in order.
void BootPipeline(const BootJob& job) {
  // The tag step reads the sidecars the reconciliation's walk saw instead
  // of listing every folder again, and the recent list is what the walk
  // saw of the post folder.
  SidecarListing sidecars;
  std::optional<std::vector<RecentDoc>> recent;
  // Read before the walk and handed over with its result, so that a change to the recent list made
  // during the walk can be noticed. Read afterwards, the count would already include that change.
  const uint64_t recent_count = RecentChangeCount(job.session);
  BootStep(job, "ReconcileIndex", [&] { ReconcileIndexStep(job, &sidecars, &recent); });
  // Needs the reconciliation to have finished, since that step fills `recent` through its pointer.
  // The list is moved away here and must not be used further down.
  SeedRecentCache(job.session, recent_count, std::move(recent));
  BootStep(job, "FillSubstringIndex", [&] { FillSubstringIndexStep(job); });
  BootStep(job, "ReconcileConversations", [&] { ReconcileConversations(job); });
  BootStep(job, "ReconcileDocTags", [&] { ReconcileDocTags(job, &sidecars); });
  BootStep(job, "SweepDocLinks", [&] { SweepDocLinks(job); });
  BootStep(job, "SweepStaleDocMeta", [&] { SweepStaleDocMeta(job); });
  StartDocMetaHourly();
  StartMonthlyReport();
  // A failed repair is only logged, and the steps after it still run.
  BootStep(job, "RepairInflatedConvUpdatedAt", [&] {
    RepairResult r = RepairInflatedConvUpdatedAt(job);
    if (r.err) {
      QLOG("conv updated_at repair failed: %v", r.err);
    } else if (r.corrected > 0) {
      QLOG("conv updated_at repair: corrected %d inflated timestamp(s)", r.corrected);
    }
  });
  BootStep(job, "SweepStaleConvTopics", [&] { SweepStaleConvTopics(job); });
  const uint64_t generation = job.session.vault->generation;
  VaultSession session = job.session;
  // Copies the generation and the session because `job` is a reference that may be gone when the
  // timer fires. It builds a job with a background context of its own for the same reason.
  auto sweep = [generation, session] {
    // After a switch the generation differs, and the sweep for the earlier vault does nothing.
    if (VaultGeneration() != generation) return;
    SweepMissingTopicTokens(BootJob{Context::Background(), session});
  };
  // The vault's own timer: its close cancels it.
  if (job.session.state) {
    job.session.state->PostDelayed(std::chrono::seconds(120), std::move(sweep));
  } else {
    // Without a vault state there is no timer that a close would cancel, so the generation check
    // alone stops a late sweep.
    BackgroundExecutor().PostDelayed(std::chrono::seconds(120), std::move(sweep));
  }
  BootStep(job, "SweepTopicVectors", [&] { SweepTopicVectors(job); });
  BootStep(job, "SweepSynonymMap", [&] { SweepSynonymMap(job, false); });
  BootStep(job, "WarmGraphCache", [&] { WarmGraphCache(job); });
  // Last: a merge that is due (once after a bulk load) delays nothing above.
  BootStep(job, "MergeFullText", [&] { MergeFullTextStep(job); });
}

}  // namespace

void WireServices() {
  VaultOpenWork open;
  open.migrations = {
      MigrateLegacyImages,
      MigrateConfigToGlobal,
      MigrateConversationsToFiles,
      [] {
        // These two migrations return an Error, so they are wrapped to log it; a failure does not
        // reach the caller of the list.
        if (Error err = MigrateFavoritesToFile()) QLOG("favorites migrate: %v", err);
      },
      [] {
        if (Error err = MigrateDocTagsToFiles()) QLOG("doc tags migrate: %v", err);
      },
  };
  open.warmups = {WarmVectorCache};
  open.pipeline = BootPipeline;
  SetVaultOpenWork(std::move(open));

  SetAIHooks(AIHooks{.start_reembedding = StartReembedding});

  SetDocumentsHooks(DocumentsHooks{
      .sync_chunks = SyncDocChunks,
      .rebuild_synonyms =
          [](const VaultSession& session) {
            // The hook receives only a session, so a job is made around it. It passes true, where
            // the boot step passes false.
            SweepSynonymMap(BootJob{Context::Background(), session}, true);
          },
      .reindex_conversation = reconcileOneConversationFile,
  });
}

}  // namespace qel
