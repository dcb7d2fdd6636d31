#include "service/vault/vault.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/free_memory.h"
#include "common/gitignore.h"
#include "common/installed.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/tempsweep.h"
#include "common/timefmt.h"
#include "common/vaultlock.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/vault/boot_steps.h"
#include "service/vault/vault_state.h"
#include "service/vault/vault_test_util.h"

namespace qel {

namespace {

// Free memory the allocator may keep after the boot pipeline.
constexpr size_t kBootKeepFree = size_t{4} << 20;

using Clock = std::chrono::steady_clock;

// The boot pipeline of one open vault, kept by the vault's owner: its
// completion signal and its cancel function, set once by InitVault and read
// by WaitForBootPipeline, under mu.
struct BootPipelineRun {
  std::mutex mu;
  std::shared_future<void> done;
  std::function<void()> cancel;
};

// Tests may replace the pipeline's entries (only while no vault is open).
BootPipelineFn g_pipeline_override;

// The open-time work the command layer installs at start-up. Made on first
// use and never destroyed.
Installed<VaultOpenWork>& OpenWorkSlot() {
  static auto* work = new Installed<VaultOpenWork>;
  return *work;
}

VaultOpenWork OpenWork() { return OpenWorkSlot().Get(); }

std::string Millis(Clock::duration d) {
  return FormatDurationMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// The message id for a vault folder that cannot be made or written, as a
// person reads it (a file where the folder should be, no permission, a
// read-only disk); "" for any other failure.
std::string_view VaultFolderProblem(const Error& err) {
  switch (ErrnoOf(err)) {
    case ENOTDIR:
    case EEXIST:
      return "service.error.the_path_is_a_file_not_a_folder_f79568";
    case EACCES:
    case EPERM:
      return "service.error.no_permission_to_write_to_this_folder_eb06e5";
    case EROFS:
      return "service.error.the_folder_is_on_a_read_only_file_system_610990";
    default:
      return "";
  }
}

// `err` of `action` on the vault's folders: the plain reason when there is
// one (the detail goes to the log), else "<action>: <err>".
Error VaultFolderError(const std::string& action, const Error& err) {
  const std::string_view problem = VaultFolderProblem(err);
  if (problem.empty()) return Errorf("%s: %w", action, err);
  QLOG("vault: %s: %v", action, err);
  return catalog::NewError(problem);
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
  if (BootPipelineFn pipeline = OpenWork().pipeline) pipeline(job);
  // The steps read and freed far more than they keep: what the allocator
  // kept of it goes back, on a task of its own (nothing waits for it, and
  // the trim walks the whole heap).
  BackgroundExecutor().Post([] { GiveBackFreeMemory(kBootKeepFree, "[boot]"); });
}

void SetVaultOpenWork(VaultOpenWork work) { OpenWorkSlot().Set(std::move(work)); }

void SetBootPipelineForTest(BootPipelineFn fn) { g_pipeline_override = std::move(fn); }

Error InitVault() {
  std::shared_ptr<const VaultSnapshot> vault = CurrentVault();
  const VaultPaths& paths = vault->paths;
  for (const std::string* dir : {&paths.DatabaseDir, &paths.PersonalDir, &paths.SystemDir}) {
    if (Error err = EnsureDir(*dir, 0755)) return VaultFolderError("create directory " + *dir, err);
  }
  // Taken here, the lock passes to the vault's owner below; an open that
  // fails before that lets go of it (and of the database) on the way out.
  Result<std::unique_ptr<VaultLock>> lock = LockVault(paths.VaultRoot);
  if (!lock.ok()) return VaultFolderError("lock vault", lock.error());
  // With the lock taken and nothing of the open written yet, no write of
  // ours is under way in this vault: a temporary file of a write is what a
  // write cut short left behind. The database's open writes none (its
  // files never have a temporary name), so the sweep goes on beside it and
  // ends before anything else runs.
  const std::string areas[] = {BaseName(paths.DatabaseDir), BaseName(paths.TrashDir), BaseName(paths.VersionsDir)};
  std::future<int> swept = std::async(std::launch::async | std::launch::deferred, [&paths, &areas] {
    const std::string_view area_names[] = {areas[0], areas[1], areas[2]};
    return RemoveLeftoverTemps(paths.DocumentDir, area_names);
  });
  Result<std::shared_ptr<Database>> db = Database::Open(paths.DatabaseDir + "/" + kDatabaseFileName);
  if (int removed = swept.get(); removed > 0) QLOG("removed %d temporary file(s) of interrupted writes", removed);
  if (!db.ok()) return Errorf("init database: %w", db.error());
  QLOG("database initialized");
  // Git sees the person's files alone: the data folder and the version
  // history (once there is one) ignore themselves.
  LayDownIgnoreAll(paths.DatabaseDir);
  if (IsDir(paths.VersionsDir)) LayDownIgnoreAll(paths.VersionsDir);
  // From here on the vault has its owner, which holds the database and the
  // lock until the close: the migrations below already reach its state
  // through CurrentSession.
  std::shared_ptr<VaultState> state = NewVaultState(std::move(*db), std::move(*lock));
  SetCurrentVaultState(state);

  const VaultOpenWork work = OpenWork();
  for (const auto& migrate : work.migrations) migrate();

  VaultSession session{vault, state->db(), state};
  for (const auto& warm : work.warmups) BackgroundExecutor().Post([warm, session] { warm(session); });

  // No other change of vault can come between SetupVault and here, so the
  // snapshot's generation is the pipeline's.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = std::make_shared<std::promise<void>>();
  {
    BootPipelineRun& run = state->Get<BootPipelineRun>();
    std::lock_guard<std::mutex> lock(run.mu);
    run.done = done->get_future().share();
    run.cancel = cancel;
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

void WaitForBootPipeline(const VaultState& state) {
  BootPipelineRun* run = state.Find<BootPipelineRun>();
  if (run == nullptr) return;
  std::shared_future<void> done;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    done = run->done;
    cancel = run->cancel;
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
  // The snapshot and the owner are swapped one after the other (the open
  // sets the snapshot first, the close clears it first); a session read
  // while a switch ran between the two reads is read again, so that it
  // never pairs one vault's paths with another's database.
  for (;;) {
    s.vault = CurrentVault();
    if (s.vault->paths.VaultRoot.empty()) return s;
    s.state = CurrentVaultState();
    if (CurrentVault()->generation == s.vault->generation) break;
  }
  if (s.state) s.db = s.state->db();
  return s;
}

}  // namespace qel
