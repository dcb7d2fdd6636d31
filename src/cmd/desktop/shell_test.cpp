/*
 * Drives the shell's vault-dependent logic without a display, through a window system whose `run`
 * calls straight through and whose `set_title` records what it was given. The vault tests open,
 * switch and close vaults under a temporary folder, then compare titles, contact files and profile
 * folders with the vault open at that point. Edge names and the render node check need no shell,
 * so they are plain tests without the fixture.
 */
#include "cmd/desktop/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Holds a shell of its own, separate from the process-wide one, with only `run` and `set_title`
// filled in. The other members of the window system are empty functions that throw when called, so
// a test reaching one, such as `set_tray_title` once `tray_ready` is set, must supply it first.
class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBootPipelineForTest([](const BootJob&) {});
    shell_.system.run = [](const std::function<void()>& fn) {
      fn();
      return true;
    };
    shell_.system.set_title = [this](NativeWindow*, const std::string& title) { titles_.push_back(title); };
  }
  void TearDown() override {
    // The vault is closed while the empty boot function is still installed; only then is that
    // reset.
    CloseVault();
    SetBootPipelineForTest(nullptr);
  }

  ScopedTempDir tmp_{"qel_desktop_shell"};
  FakeLocalSecrets secrets_;
  DesktopShell shell_;
  std::vector<std::string> titles_;
};

TEST_F(DesktopShellTest, TitleNamesTheOpenVault) {
  EXPECT_EQ(DesktopWindowTitle(), "Orvel Razo");
  EXPECT_EQ(DesktopVaultDisplayName(), "");
  ASSERT_TRUE(OpenVaultAt(tmp_.Sub("notes")).ok());
  EXPECT_EQ(DesktopWindowTitle(), "Orvel Razo — notes");
  CloseVault();
  EXPECT_EQ(DesktopWindowTitle(), "Orvel Razo");
}

TEST_F(DesktopShellTest, ContactFileAndTitleFollowTheOpenVault) {
  const std::string a = tmp_.Sub("a");
  ASSERT_TRUE(OpenVaultAt(a).ok());
  // Nothing is written before this process's address is known.
  RefreshNativeVaultIdentity(shell_);
  EXPECT_FALSE(fs::exists(a + "/.qel/qel.lock.addr"));
  EXPECT_TRUE(titles_.empty());  // no window either

  const std::string token(64, 'e');
  VaultContactInfo contact{8123, token};
  // The shell keeps just this address, so `contact` has to outlive the last refresh in the test.
  shell_.contact = &contact;
  // Stands for a window: the recorder ignores the pointer, so it only has to be non-null and is
  // never read through.
  alignas(8) char window[8] = {};
  shell_.main_window = reinterpret_cast<NativeWindow*>(window);
  RefreshNativeVaultIdentity(shell_);
  // Exactly one title: the first refresh had no window, and the tray branch is skipped while
  // `tray_ready` is false.
  EXPECT_EQ(titles_, std::vector<std::string>{"Orvel Razo — a"});
  Result<VaultLockAddr> addr = ReadVaultLockAddr(a);
  ASSERT_TRUE(addr.ok()) << addr.error().message();
  EXPECT_EQ(addr->port, 8123);
  EXPECT_EQ(addr->token, token);
  EXPECT_EQ(ReadFile(a + "/.qel/qel.lock.addr")->find(token), std::string::npos);  // sealed

  // After a switch: the new vault's file, the old one trimmed by its close.
  const std::string b = tmp_.Sub("b");
  ASSERT_TRUE(SwitchVault(b).ok());
  RefreshNativeVaultIdentity(shell_);
  EXPECT_EQ(titles_.back(), "Orvel Razo — b");
  EXPECT_TRUE(ReadVaultLockAddr(b).ok());
  EXPECT_EQ(*ReadFile(a + "/.qel/qel.lock.addr"), "8123\n");

  // No vault open: nothing written.
  CloseVault();
  // A closed vault can leave its trimmed file behind, as `a` did above. With the file removed
  // first, its presence afterwards could only mean that the refresh wrote it.
  fs::remove(b + "/.qel/qel.lock.addr");
  RefreshNativeVaultIdentity(shell_);
  EXPECT_EQ(titles_.back(), "Orvel Razo");
  EXPECT_FALSE(fs::exists(b + "/.qel/qel.lock.addr"));
}

TEST_F(DesktopShellTest, ProfilesKeepVaultsApart) {
  // Points temporary files at an empty folder, so that a profile folder made there would show up
  // in the is_empty check.
  ScopedEnv tmpdir("TMPDIR", tmp_.Sub("tmp"));
  fs::create_directories(tmp_.path() + "/tmp");

  // No vault: a private profile in memory, nothing written anywhere.
  Result<WebviewProfile> first = WebviewUserDataPath();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->temporary);
  EXPECT_EQ(first->dir, "");
  EXPECT_TRUE(fs::is_empty(tmp_.path() + "/tmp"));

  const std::string a = tmp_.Sub("a"), b = tmp_.Sub("b");
  ASSERT_TRUE(OpenVaultAt(a).ok());
  Result<WebviewProfile> pa = WebviewUserDataPath();
  // Asked twice for the same vault, since the folder must stay the same between calls and differ
  // only after the switch.
  Result<WebviewProfile> pa2 = WebviewUserDataPath();
  ASSERT_TRUE(SwitchVault(b).ok());
  Result<WebviewProfile> pb = WebviewUserDataPath();
  ASSERT_TRUE(pa.ok() && pa2.ok() && pb.ok());
  EXPECT_FALSE(pa->temporary);
  EXPECT_EQ(pa->dir, secrets_.ConfigDir() + "/webview2-profiles/" + VaultTokenFor(a));
  EXPECT_EQ(pa->dir, pa2->dir);
  EXPECT_NE(pa->dir, pb->dir);
  EXPECT_TRUE(fs::is_directory(pb->dir));
}

TEST(DesktopEdgesTest, EdgeNames) {
  EXPECT_EQ(ParseWindowEdge("n-resize"), WindowEdge::kNorth);
  EXPECT_EQ(ParseWindowEdge("sw-resize"), WindowEdge::kSouthWest);
  EXPECT_EQ(ParseWindowEdge("nw-resize"), WindowEdge::kNorthWest);
  EXPECT_EQ(ParseWindowEdge("n"), std::nullopt);
  EXPECT_EQ(ParseWindowEdge(""), std::nullopt);
}

TEST(DesktopRenderingTest, SoftwareWhereNoRenderNode) {
  ScopedTempDir tmp("qel_desktop_dri");
  const std::string with_node = tmp.Sub("gpu"), card_only = tmp.Sub("card");
  fs::create_directories(with_node);
  fs::create_directories(card_only);
  ASSERT_TRUE(WriteFileAtomic(with_node + "/card0", "").ok());
  // Both nodes are present because folder order is unspecified: meeting card0 first must not end
  // the scan before renderD128 is found.
  ASSERT_TRUE(WriteFileAtomic(with_node + "/renderD128", "").ok());
  ASSERT_TRUE(WriteFileAtomic(card_only + "/card0", "").ok());
  EXPECT_FALSE(NeedsSoftwareRendering(with_node));
  EXPECT_TRUE(NeedsSoftwareRendering(card_only));
  // This path is only named, never created, so it covers the case where the folder cannot be
  // opened.
  EXPECT_TRUE(NeedsSoftwareRendering(tmp.Sub("missing")));
}

}  // namespace
}  // namespace qel
