#include "service/vault/vault.h"

#include <chrono>
#include <future>
#include <mutex>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/tempsweep.h"
#include "common/timefmt.h"
#include "common/vaultlock.h"
#include "models/db.h"
#include "service/vault/boot_steps.h"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;

// The most recent pipeline's completion signal and cancel function. Guarded
// by g_boot_pipeline_mu, held only while they are read or replaced.
std::mutex g_boot_pipeline_mu;
std::shared_future<void> g_boot_done;
std::function<void()> g_boot_cancel;

// Tests may replace the pipeline's entries (only while no vault is open).
BootPipelineFn g_pipeline_override;

std::string Millis(Clock::duration d) {
  return FormatDurationMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

void BootStep(const BootJob& job, std::string_view name, const std::function<void()>& step) {
  if (job.ctx.Done() || !job.session.Current()) {
    QLOG("[boot] pipeline: %s: skipped (vault switched)", name);
    return;
  }
  QLOG("[boot] pipeline: %s: start", name);
  auto start = Clock::now();
  step();
  QLOG("[boot] pipeline: %s: done in %s", name, Millis(Clock::now() - start));
}

void RunBootPipeline(const BootJob& job) {
  BootStep(job, "ReconcileIndex", [&] { ReconcileIndexStep(job); });
  BootStep(job, "FillSubstringIndex", [&] { FillSubstringIndexStep(job); });
  BootStep(job, "ReconcileConversations", [&] { ReconcileConversations(job); });
  BootStep(job, "ReconcileDocTags", [&] { ReconcileDocTags(job); });
  BootStep(job, "SweepDocLinks", [&] { SweepDocLinks(job); });
  BootStep(job, "SweepStaleDocMeta", [&] { SweepStaleDocMeta(job); });
  StartDocMetaHourly();
  StartMonthlyReport();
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
  BackgroundExecutor().PostDelayed(std::chrono::seconds(120), [generation, session] {
    if (VaultGeneration() != generation) return;
    SweepMissingTopicTokens(BootJob{Context::Background(), session});
  });
  BootStep(job, "SweepTopicVectors", [&] { SweepTopicVectors(job); });
  BootStep(job, "SweepSynonymMap", [&] { SweepSynonymMap(job, false); });
  BootStep(job, "WarmGraphCache", [&] { WarmGraphCache(job); });
}

void SetBootPipelineForTest(BootPipelineFn fn) { g_pipeline_override = std::move(fn); }

Error InitVault() {
  std::shared_ptr<const VaultSnapshot> vault = CurrentVault();
  const VaultPaths& paths = vault->paths;
  for (const std::string* dir : {&paths.DatabaseDir, &paths.PersonalDir, &paths.SystemDir}) {
    if (Error err = EnsureDir(*dir, 0755)) return Errorf("create directory %s: %w", *dir, err);
  }
  if (Error err = LockVault(paths.VaultRoot)) return Errorf("lock vault: %w", err);
  // With the lock taken and the database not open yet, no write of ours is
  // under way in this vault: a temporary file of a write is what a write
  // cut short left behind.
  const std::string areas[] = {BaseName(paths.DatabaseDir), BaseName(paths.TrashDir), BaseName(paths.VersionsDir)};
  const std::string_view area_names[] = {areas[0], areas[1], areas[2]};
  if (int removed = RemoveLeftoverTemps(paths.DocumentDir, area_names); removed > 0) {
    QLOG("removed %d temporary file(s) of interrupted writes", removed);
  }
  if (Error err = InitDB(paths.DatabaseDir)) return Errorf("init database: %w", err);
  QLOG("database initialized");

  MigrateLegacyImages();
  MigrateConfigToGlobal();
  MigrateConversationsToFiles();
  if (Error err = MigrateFavoritesToFile()) QLOG("favorites migrate: %v", err);
  if (Error err = MigrateDocTagsToFiles()) QLOG("doc tags migrate: %v", err);

  VaultSession session{vault, DB()};
  BackgroundExecutor().Post([session] { WarmRecentCache(session); });
  BackgroundExecutor().Post([session] { WarmVectorCache(session); });

  // No other change of vault can come between SetupVault and here, so the
  // snapshot's generation is the pipeline's.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard<std::mutex> lock(g_boot_pipeline_mu);
    g_boot_done = done->get_future().share();
    g_boot_cancel = cancel;
  }
  BootJob job{ctx, session};
  BootPipelineFn pipeline = g_pipeline_override ? g_pipeline_override : RunBootPipeline;
  BackgroundExecutor().Post([job, pipeline, done, cancel] {
    pipeline(job);
    done->set_value();
    cancel();  // releases the context
  });
  return Error();
}

void WaitForBootPipeline() {
  std::shared_future<void> done;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(g_boot_pipeline_mu);
    done = g_boot_done;
    cancel = g_boot_cancel;
  }
  if (cancel) cancel();
  if (!done.valid()) return;
  auto start = Clock::now();
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    QLOG("[boot] pipeline: still inside a step after %s; closing the index anyway",
         FormatDuration(std::chrono::seconds(5)));
  }
  auto waited = Clock::now() - start;
  if (waited >= std::chrono::milliseconds(100)) QLOG("[boot] pipeline: stop waited %s", Millis(waited));
}

VaultSession CurrentSession() {
  VaultSession s;
  s.vault = CurrentVault();
  if (!s.vault->paths.VaultRoot.empty()) s.db = DB();
  return s;
}

}  // namespace qel
