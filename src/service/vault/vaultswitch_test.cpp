#include "service/vault/vaultswitch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/recent_vaults.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "service/vault/vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

bool HasLine(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class VaultSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBootPipelineForTest([](const BootJob&) {});
    a_ = tmp_.Sub("a");
    b_ = tmp_.Sub("b");
    ASSERT_TRUE(OpenVaultAt(a_).ok());
  }
  void TearDown() override {
    // A test's hooks capture its locals: drop them before the last close.
    for (int i = 0; i < static_cast<int>(VaultResetSlot::kCount); ++i) {
      SetVaultResetHook(static_cast<VaultResetSlot>(i), nullptr);
    }
    CloseVault();
    SetBootPipelineForTest(nullptr);
  }
  ScopedTempDir tmp_{"qel_switch"};
  FakeLocalSecrets secrets_;  // its own configuration folder
  std::string a_, b_;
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

TEST_F(VaultSwitchTest, ASwitchClosesResetsInOrderAndRecords) {
  ASSERT_TRUE(WriteVaultLockAddr(a_, 8123, "t").ok());
  std::vector<int> order;
  for (int i = static_cast<int>(VaultResetSlot::kCount) - 1; i >= 0; --i) {
    SetVaultResetHook(static_cast<VaultResetSlot>(i), [&order, i] { order.push_back(i); });
  }
  SetBlockedVault("/somewhere");
  uint64_t g = VaultGeneration();
  ScopedLogCapture cap;
  ASSERT_TRUE(SwitchVault(b_).ok());
  EXPECT_EQ(VaultRoot(), b_);
  EXPECT_EQ(VaultGeneration(), g + 2);
  std::vector<int> in_slot_order;
  for (int i = 0; i < static_cast<int>(VaultResetSlot::kCount); ++i) in_slot_order.push_back(i);
  EXPECT_EQ(order, in_slot_order);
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
    char ok = LockVault(b_).ok() ? 'y' : 'n';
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
