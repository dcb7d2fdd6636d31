#include "service/vault/vaultswitch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/recent_vaults.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "models/db.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"
#include "service/vault/vault_test_util.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

bool HasLine(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// What the feature state below went through, in order. Guarded by
// g_events_mu: the last holder of an owner may be on another thread.
std::mutex g_events_mu;
std::vector<std::string> g_events;

void Record(std::string event) {
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_events.push_back(std::move(event));
}
std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> lock(g_events_mu);
  return std::exchange(g_events, {});
}

// A feature's cache and a feature's work, as they keep them in the owner.
struct SwitchedCache {
  ~SwitchedCache() { Record("cache destroyed"); }
};
struct SwitchedWork {
  void OnVaultClose() { Record("work stopped"); }
  ~SwitchedWork() { Record("work destroyed"); }
};

class VaultSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = tmp_.Sub("a");
    b_ = tmp_.Sub("b");
    ASSERT_TRUE(OpenVaultAt(a_).ok());
  }
  ScopedTempDir tmp_{"qel_switch"};
  FakeLocalSecrets secrets_;  // its own configuration folder
  std::string a_, b_;
  StubbedBootVaults vaults_;
};

TEST_F(VaultSwitchTest, SwitchingToTheOpenVaultDoesNothing) {
  ScopedLogCapture cap;
  uint64_t g = VaultGeneration();
  ASSERT_TRUE(SwitchVault(a_).ok());
  EXPECT_EQ(VaultGeneration(), g);
  EXPECT_TRUE(cap.Lines().empty());
  EXPECT_TRUE(OpenVaultAt(a_).ok());
  EXPECT_TRUE(IsError(OpenVaultAt(b_), ErrAnotherVaultOpen));
  EXPECT_EQ(VaultRoot(), a_);
}

// The old vault's owner is closed by the switch (its work stops, its timers
// are cancelled) and destroyed, its caches with it, as soon as the last
// session that held it ends; the new vault has an owner of its own.
TEST_F(VaultSwitchTest, ASwitchClosesTheOldOwnerAndRecords) {
  ASSERT_TRUE(WriteVaultLockAddr(a_, 8123, "t").ok());
  VaultSession held = CurrentSession();  // a request still running on a
  ASSERT_TRUE(held.state);
  ASSERT_EQ(held.state->db(), held.db);
  held.state->Get<SwitchedCache>();
  held.state->Get<SwitchedWork>();
  const TaskHandle timer = held.state->PostDelayed(std::chrono::hours(1), [held] { Record("timer ran"); });
  std::weak_ptr<VaultState> old = held.state;
  SetBlockedVault("/somewhere");
  uint64_t g = VaultGeneration();
  ScopedLogCapture cap;
  ASSERT_TRUE(SwitchVault(b_).ok());
  EXPECT_EQ(VaultRoot(), b_);
  EXPECT_EQ(VaultGeneration(), g + 2);
  EXPECT_TRUE(timer.cancelled());
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"work stopped"}));
  ASSERT_FALSE(old.expired());  // `held` still has it
  EXPECT_TRUE(old.lock()->closed());
  const VaultSession now = CurrentSession();
  ASSERT_TRUE(now.state);
  EXPECT_NE(now.state, held.state);
  EXPECT_FALSE(now.state->closed());
  EXPECT_EQ(now.state->Find<SwitchedCache>(), nullptr);
  held = VaultSession{};
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"work destroyed", "cache destroyed"}));
  EXPECT_EQ(BlockedVault(), "");
  EXPECT_EQ(RecentVaults()->front().path, b_);
  EXPECT_EQ(*ReadFile(a_ + "/.qel/qel.lock.addr"), "8123\n");
  EXPECT_FALSE(VaultLocked(a_));
  EXPECT_TRUE(HasLine(cap.Lines(), "[vault] switching from " + a_ + " to " + b_));
  EXPECT_TRUE(HasLine(cap.Lines(), "[vault] closed " + a_));
  EXPECT_TRUE(HasLine(cap.Lines(), "[vault] switched to " + b_ + " (generation "));
}

TEST_F(VaultSwitchTest, AVaultHeldElsewhereIsRefusedBeforeAnythingCloses) {
  fs::create_directories(b_ + "/.qel");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    Result<std::unique_ptr<VaultLock>> lock = LockVault(b_);  // held until the child is killed
    char ok = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  uint64_t g = VaultGeneration();
  Error err = SwitchVault(b_);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(IsError(err, ErrVaultAlreadyOpen));
  EXPECT_EQ(VaultRoot(), a_);
  EXPECT_EQ(VaultGeneration(), g);
}

TEST_F(VaultSwitchTest, AFailedSwitchReopensTheOldVault) {
  const std::string file = tmp_.Sub("plain-file");
  std::ofstream(file) << "x";
  Error err = SwitchVault(file);
  ASSERT_FALSE(err.ok());
  // The reason as the page and the command line name it (the cause is logged).
  EXPECT_EQ(err.message(), "open vault " + file + ": 这个路径是一个文件，不是文件夹");
  EXPECT_EQ(VaultRoot(), a_);
  EXPECT_TRUE(VaultLocked(a_));  // held again, by us
}

// A close (the one at shut-down) and switches running at once: each waits
// for the other, so whatever is left is one whole state, never a vault
// named current without its lock and database or a lock held for none.
TEST_F(VaultSwitchTest, ACloseRacingSwitchesLeavesOneWholeState) {
  for (int round = 0; round < 20; ++round) {
    if (VaultRoot().empty()) {
      ASSERT_TRUE(OpenVaultAt(a_).ok());
    }
    std::thread switcher([&] {
      for (int i = 0; i < 4; ++i) (void)SwitchVault(i % 2 == 0 ? b_ : a_);
    });
    std::thread closer([&] { CloseVault(); });
    switcher.join();
    closer.join();
    const std::string root = VaultRoot();
    const VaultSession now = CurrentSession();
    if (root.empty()) {
      EXPECT_FALSE(VaultLocked(a_)) << round;
      EXPECT_FALSE(VaultLocked(b_)) << round;
      EXPECT_EQ(CurrentVaultState(), nullptr) << round;
    } else {
      EXPECT_TRUE(VaultLocked(root)) << round;
      EXPECT_FALSE(VaultLocked(root == a_ ? b_ : a_)) << round;
      ASSERT_NE(now.db, nullptr) << round;
      EXPECT_TRUE(now.db->IsOpen()) << round;
    }
  }
}

TEST_F(VaultSwitchTest, ClosingTwiceLogsOnce) {
  ScopedLogCapture cap;
  CloseVault();
  CloseVault();
  auto lines = cap.Lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[vault] closed") == 0; }), 1);
  EXPECT_EQ(VaultRoot(), "");
}

}  // namespace
}  // namespace qel
