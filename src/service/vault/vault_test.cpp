/*
 * Opens real vaults in temporary folders and checks what an open leaves on disk, whom it refuses,
 * and how its boot pipeline runs, skips and stops. A test names a root with SetupVault, then calls
 * InitVault; the pipeline runs on after that call returns, so tests follow it through captured log
 * lines and hold a step in place with an atomic flag. The log texts are therefore part of what is
 * tested. The open vault is process-wide state, so the fixture closes it after each test.
 */
#include "service/vault/vault.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/logger.h"
#include "common/test_support.h"
#include "common/vaultlock.h"
#include "models/db.h"
#include "service/vault/vault_state.h"
#include "service/vault/vault_test_util.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool AnyLineHas(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Rereads all captured lines every 2 ms, so a line logged before the call counts too. Returns
// false once the limit has passed, which callers assert on.
bool WaitForLine(const ScopedLogCapture& cap, std::string_view text, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (AnyLineHas(cap.Lines(), text)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// What the vault close does after InitVault: the pipeline stops, and the
// owner closes the database and lets go of the lock.
void CloseOpenedVault() {
  // Naming no vault comes first, so that pipeline steps not yet begun are skipped and the wait
  // below is short.
  SetupVault("");
  // There is no owner after a refused open or an earlier close, and then nothing is left to do.
  // The wait precedes Close() so that a running step keeps its database while it is waited for.
  if (std::shared_ptr<VaultState> state = TakeCurrentVaultState()) {
    WaitForBootPipeline(*state);
    state->Close();
  }
}

class VaultOpenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs while tmp_ still exists, so the database and lock are let go before their folder is
    // removed.
    CloseOpenedVault();
    SetBootPipelineForTest(nullptr);
  }
  ScopedTempDir tmp_{"qel_open"};
  // Declared after tmp_ because it is initialised from its path.
  fs::path dir_{tmp_.path()};
};

TEST_F(VaultOpenTest, OpensAMissingRootAndRunsTheStepsInOrder) {
  ScopedLogCapture cap;
  const std::string root = (dir_ / "new vault").string();
  SetupVault(root);
  ASSERT_TRUE(InitVault().ok());
  for (const char* d : {".qel", "personal", "system"}) EXPECT_TRUE(fs::is_directory(root + "/" + d)) << d;
  EXPECT_TRUE(fs::is_regular_file(root + "/.qel/qel.db"));
  EXPECT_TRUE(VaultLocked(root));
  ASSERT_TRUE(WaitForLine(cap, "[boot] pipeline: WarmGraphCache: done in "));
  std::vector<std::string> started;
  for (const auto& l : cap.Lines()) {
    const std::string prefix = "[boot] pipeline: ";
    if (l.rfind(prefix, 0) == 0 && l.ends_with(": start")) {
      // Cuts the step name out from between the prefix and ": start", which is 7 characters.
      // "[boot] pipeline: WarmGraphCache: start" has 38, less 17 for the prefix and 7, which
      // leaves the 14 of the name.
      started.push_back(l.substr(prefix.size(), l.size() - prefix.size() - 7));
    }
  }
  // Compares the whole list, so a step added, removed or moved must be changed here too.
  EXPECT_EQ(started, (std::vector<std::string>{"ReconcileIndex", "FillSubstringIndex", "ReconcileConversations",
                                               "ReconcileDocTags", "SweepDocLinks", "SweepStaleDocMeta",
                                               "RepairInflatedConvUpdatedAt", "SweepStaleConvTopics",
                                               "SweepTopicVectors", "SweepSynonymMap", "WarmGraphCache", "MergeFullText"}));
  EXPECT_TRUE(AnyLineHas(cap.Lines(), "database initialized"));
  // A session handed to background work keeps its own handle.
  VaultSession s = CurrentSession();
  ASSERT_TRUE(s.db);
  EXPECT_TRUE(s.Current());
}

// A vault kept in git shows none of the program's own folders: each holds
// a .gitignore of "*" from the open on (the history's once it exists); one
// a person changed is kept.
TEST_F(VaultOpenTest, TheDataFolderAndTheHistoryKeepThemselvesOutOfGit) {
  // With an empty pipeline, what appears in the folders comes from the open itself.
  SetBootPipelineForTest([](const BootJob&) {});
  const std::string root = (dir_ / "v").string();
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The marker tells a file that is absent from one that is empty.
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<missing>");
  };
  auto reopen = [&] {
    CloseOpenedVault();
    SetupVault(root);
    ASSERT_TRUE(InitVault().ok());
  };
  SetupVault(root);
  ASSERT_TRUE(InitVault().ok());
  EXPECT_EQ(read(root + "/.qel/.gitignore"), "*\n");
  EXPECT_FALSE(fs::exists(root + "/.versions"));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // reopen.
  std::ofstream(root + "/.qel/.gitignore", std::ios::trunc) << "# kept\n";
  // The first open made no history folder, so the test makes one for the second open to find.
  fs::create_directories(root + "/.versions/personal/post/a.md");
  reopen();
  EXPECT_EQ(read(root + "/.qel/.gitignore"), "# kept\n");
  EXPECT_EQ(read(root + "/.versions/.gitignore"), "*\n");
  // Nothing else of the open's own is left beside them.
  std::vector<std::string> qel;
  for (const auto& e : fs::directory_iterator(root + "/.qel")) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) qel.push_back(e.path().filename());
  }
  EXPECT_TRUE(qel.empty());
}

TEST_F(VaultOpenTest, AVaultHeldByAnotherProcessIsNotOpened) {
  const std::string root = dir_.string();
  fs::create_directories(dir_ / ".qel");
  // The child reports through this pipe once it has tried the lock, so the parent cannot open the
  // vault too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    Result<std::unique_ptr<VaultLock>> lock = LockVault(root);  // held until the child is killed
    char ok = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so a child that dies before reporting makes the read
  // return 0 instead of blocking.
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  SetupVault(root);
  Error err = InitVault();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  // Checked only after the child is killed and reaped, so a failure here leaves no process behind.
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "lock vault: vault already open in another process");
  // The cause can still be matched beneath the "lock vault: " prefix.
  EXPECT_TRUE(IsError(err, ErrVaultAlreadyOpen));
}

TEST_F(VaultOpenTest, ASwitchDuringAStepMakesTheRestSkip) {
  ScopedLogCapture cap;
  std::atomic<bool> release{false};
  SetBootPipelineForTest([&](const BootJob& job) {
    BootStep(job, "First", [&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    BootStep(job, "Second", [] {});
  });
  SetupVault(dir_.string());
  ASSERT_TRUE(InitVault().ok());
  ASSERT_TRUE(WaitForLine(cap, "[boot] pipeline: First: start"));
  // Only the name changes: the first vault's owner stays current and open until TearDown closes
  // it.
  SetupVault((dir_ / "other").string());  // the vault changes under the running step
  release = true;
  ASSERT_TRUE(WaitForLine(cap, "[boot] pipeline: Second: skipped (vault switched)"));
  // A step already running is not cut off by the change; it finishes and logs so.
  EXPECT_TRUE(AnyLineHas(cap.Lines(), "[boot] pipeline: First: done in "));
}

TEST_F(VaultOpenTest, StoppingWaitsAtMostFiveSecondsForAStubbornStep) {
  ScopedLogCapture cap;
  std::atomic<bool> release{false};
  SetBootPipelineForTest([&](const BootJob& job) {
    BootStep(job, "Stubborn", [&] {
      while (!release) std::this_thread::sleep_for(5ms);  // never looks at the context
    });
    BootStep(job, "After", [] {});
  });
  SetupVault(dir_.string());
  ASSERT_TRUE(InitVault().ok());
  ASSERT_TRUE(WaitForLine(cap, "[boot] pipeline: Stubborn: start"));
  auto start = std::chrono::steady_clock::now();
  // Called directly, with the vault still named, to time the stop by itself.
  WaitForBootPipeline(*CurrentVaultState());
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound allows 100 ms of timer slack under the five seconds; the upper one leaves room
  // for a slow machine.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
  EXPECT_TRUE(AnyLineHas(cap.Lines(), "[boot] pipeline: still inside a step after 5s; closing the index anyway"));
  EXPECT_TRUE(AnyLineHas(cap.Lines(), "[boot] pipeline: stop waited "));
  release = true;
  // The root was not changed in this test: the stop alone makes the remaining step skip, under the
  // same log text.
  ASSERT_TRUE(WaitForLine(cap, "[boot] pipeline: After: skipped (vault switched)"));
  // A pipeline that has ended is waited for without a word.
  size_t before = cap.Lines().size();
  WaitForBootPipeline(*CurrentVaultState());
  EXPECT_EQ(cap.Lines().size(), before);
}

}  // namespace
}  // namespace qel
