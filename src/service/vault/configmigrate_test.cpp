/*
 * Runs the migration against temporary vaults on disk and checks the files it leaves. The fixture
 * writes the legacy files and makes their folder the current vault; the migration cases then call
 * MigrateConfigToGlobal themselves and read the global files back, as raw text where sealing or
 * unchanged bytes matter and as decoded preferences elsewhere. Global files last from one vault to
 * the next within a test, which is how a second vault is shown not to override the first.
 */
#include "service/vault/configmigrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/fileio.h"
#include "common/localsecret.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/uiconfig.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class ConfigMigrateTest : public ::testing::Test {
 protected:
  // Makes `name` the current vault with these legacy files in its .qel.
  std::string Vault(const std::string& name, const std::string& ai, const std::string& ui) {
    const std::string root = tmp_.Sub(name);
    fs::create_directories(root + "/.qel");
    // An empty text leaves the file out altogether, so a test can give a vault only the legacy
    // file it is about.
    if (!ai.empty()) {
      EXPECT_FALSE(WriteFileAtomic(root + "/.qel/ai_config.yml", ai));
    }
    if (!ui.empty()) {
      EXPECT_FALSE(WriteFileAtomic(root + "/.qel/ui_config.yml", ui));
    }
    SetupVault(root);
    return root;
  }
  static std::string Read(const std::string& path) { return ReadFile(path).value_or(""); }

  // Members are destroyed in reverse order, so vaults_ goes first, while the temporary folder and
  // the fake secrets still exist.
  FakeLocalSecrets secrets_;
  ScopedTempDir tmp_{"qel_cfgmigrate"};
  StubbedBootVaults vaults_;
};

TEST_F(ConfigMigrateTest, SeedsTheGlobalAIFileOnceAndSealed) {
  Vault("a", "api_key: sk-a\nmodel: ma\n", "");
  ScopedLogCapture cap;
  MigrateConfigToGlobal();
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "[boot] config migrate: seeded global ai_config from"));
  const std::string global = Read(AIConfigPath());
  // Only the key is sealed; the model name stays readable in the file.
  EXPECT_NE(global.find("model: ma"), std::string::npos) << global;
  EXPECT_EQ(global.find("sk-a"), std::string::npos);
  // The vault copy was rewritten sealed where it lies.
  EXPECT_EQ(Read(VaultAIConfigPath()).find("sk-a"), std::string::npos);
  EXPECT_FALSE(FileExists(UIConfigPath()));  // no vault ui file: nothing to seed

  // A second vault's newer copy never replaces it.
  Vault("b", "api_key: sk-b\nmodel: mb\n", "");
  MigrateConfigToGlobal();
  // Comparing the whole text also shows that loading an already sealed global file leaves its
  // bytes alone.
  EXPECT_EQ(Read(AIConfigPath()), global);
}

TEST_F(ConfigMigrateTest, ForeignKeysSeedNothingAndPlainGlobalKeysAreSealed) {
  std::string foreign;
  {
    // Seals the key under another device's identity. The scope ends this fake before the vault is
    // set up, so the migration meets a key it cannot open.
    FakeLocalSecrets other("another-machine");
    foreign = SealLocalSecret("sk-x", kAIKeySecretPurpose).value();
  }
  Vault("a", "api_key: " + foreign + "\n", "");
  // Run twice because a refused seed must leave no global file: the second run has to reach the
  // same check and log the same line.
  for (int open = 0; open < 2; ++open) {
    ScopedLogCapture cap;
    MigrateConfigToGlobal();
    EXPECT_TRUE(AnyLineContains(cap.Lines(), "[boot] config migrate: local credentials unavailable on this device"));
    EXPECT_FALSE(FileExists(AIConfigPath()));
  }
  // Step 1: a global file with a plain key is sealed in place.
  ASSERT_FALSE(EnsureDir(secrets_.ConfigDir(), 0700));
  // The vault still holds the foreign key, so nothing can be seeded from it and only the handling
  // of the global file itself can change this text.
  ASSERT_FALSE(WriteFileAtomic(AIConfigPath(), "api_key: sk-global\n"));
  MigrateConfigToGlobal();
  EXPECT_EQ(Read(AIConfigPath()).find("sk-global"), std::string::npos);
  EXPECT_NE(Read(AIConfigPath()).find("enc:v2:"), std::string::npos);
}

TEST_F(ConfigMigrateTest, UIAppearanceSeedsOrRepairsTheGlobalFile) {
  // No global file: the first vault's appearance, default graph, no panes.
  Vault("a", "", "appearance:\n    theme: dark\npanes:\n    sidebar: 300\nlocale: en-US\n");
  MigrateConfigToGlobal();
  UIConfig global = LoadUIConfig(UIConfigPath());
  EXPECT_EQ(global.Appearance.Theme, "dark");
  // The vault's 300 and its en-US stay behind, because only the look is copied onto the defaults.
  EXPECT_EQ(global.Panes.Sidebar, 0);
  EXPECT_EQ(global.Locale, "");
  EXPECT_EQ(global.Graph, DefaultGraphPrefs());

  // A global file that only holds a language takes the first vault's look,
  // and a later vault does not change it.
  fs::remove(UIConfigPath());
  UIConfig only_locale = DefaultUIConfig();
  only_locale.Locale = "en-US";
  ASSERT_FALSE(SaveUIConfig(UIConfigPath(), only_locale));
  Vault("b", "", "appearance:\n    theme: sepia\n");
  MigrateConfigToGlobal();
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Appearance.Theme, "sepia");
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Locale, "en-US");
  Vault("c", "", "appearance:\n    theme: dark\n");
  // The global look is sepia by now and no longer the default, so dark from vault c must not be
  // merged.
  const std::string before = Read(UIConfigPath());
  MigrateConfigToGlobal();
  EXPECT_EQ(Read(UIConfigPath()), before);
}

TEST_F(ConfigMigrateTest, UISeedWaitsForThePreferencesLock) {
  Vault("a", "", "appearance:\n    theme: dark\n");
  // Held before the thread starts, so the migration has to block ahead of its first look at the
  // global preferences.
  std::unique_lock<std::shared_mutex> held(UIConfigMutex());
  std::thread migrate([] { MigrateConfigToGlobal(); });
  // Gives the thread time to reach the lock. A migration that ignored the lock could have written
  // the file by then, while one that waits passes however slow the thread is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(FileExists(UIConfigPath()));
  // Must come before the join, or this thread would wait for one that is itself waiting for the
  // lock.
  held.unlock();
  migrate.join();
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Appearance.Theme, "dark");
}

TEST_F(ConfigMigrateTest, FileExistsTellsAbsenceFromFailure) {
  EXPECT_TRUE(*fileExists(tmp_.path()));
  EXPECT_FALSE(*fileExists(tmp_.Sub("missing")));
  ASSERT_FALSE(WriteFileAtomic(tmp_.Sub("file"), "x"));
  // The parent here is a regular file, so stat fails with something other than ENOENT, and that
  // must surface as an error rather than as false.
  Result<bool> through_file = fileExists(tmp_.Sub("file/below"));
  EXPECT_FALSE(through_file.ok());
}

}  // namespace
}  // namespace qel
