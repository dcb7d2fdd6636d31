/*
 * Checks the derived folders, the token and the publishing of snapshots against fixed root texts.
 * The current vault is shared by the whole process, so the publishing test compares generations
 * with the value it found at its start and leaves no vault current at its end.
 */
#include "common/vault_paths.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(VaultPathsTest, DerivedFoldersOfARoot) {
  VaultPaths p = DeriveVaultPaths("/home/u/vault");
  EXPECT_EQ(p.VaultRoot, "/home/u/vault");
  EXPECT_EQ(p.DatabaseDir, "/home/u/vault/.qel");
  EXPECT_EQ(p.DocumentDir, "/home/u/vault");
  EXPECT_EQ(p.PostDir, "/home/u/vault/personal/post");
  EXPECT_EQ(p.AttachmentFilesDir, "/home/u/vault/personal/attachments/files");
  EXPECT_EQ(p.SystemDir, "/home/u/vault/system");
  EXPECT_EQ(p.ChatDir, "/home/u/vault/personal/chat");
  EXPECT_EQ(p.TrashDir, "/home/u/vault/.trash");
  EXPECT_EQ(p.VersionsDir, "/home/u/vault/.versions");
  // The root keeps its exact text; the derived folders are cleaned.
  VaultPaths q = DeriveVaultPaths("/home/u/vault/");
  EXPECT_EQ(q.VaultRoot, "/home/u/vault/");
  EXPECT_EQ(q.DatabaseDir, "/home/u/vault/.qel");
}

TEST(VaultPathsTest, TokenIsSixteenHexDigitsAndFollowsTheExactText) {
  EXPECT_EQ(VaultTokenFor(""), "");
  std::string t = VaultTokenFor("/v");
  ASSERT_EQ(t.size(), 16u);
  // No character outside the set is found, which also rules out upper-case digits.
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(VaultTokenFor("/v"), t);
  EXPECT_NE(VaultTokenFor("/v/"), t);
  // Neither letter case nor a trailing slash is evened out before hashing, so another spelling of
  // a root has another token.
  EXPECT_NE(VaultTokenFor("/V"), t);
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(VaultTokenFor("abc"), "ba7816bf8f01cfea");
}

TEST(VaultPathsTest, SetupVaultPublishesOneSnapshotAndCountsEveryCall) {
  uint64_t g0 = VaultGeneration();
  SetupVault("/tmp/qel-vault-a");
  // Held through both later switches, so the last check can show that publishing replaces the
  // snapshot and does not alter it.
  auto a = CurrentVault();
  EXPECT_EQ(a->generation, g0 + 1);
  EXPECT_EQ(a->paths.VaultRoot, "/tmp/qel-vault-a");
  EXPECT_EQ(a->token, VaultTokenFor("/tmp/qel-vault-a"));
  EXPECT_EQ(VaultUIConfigPath(), "/tmp/qel-vault-a/.qel/ui_config.yml");
  EXPECT_EQ(StickyPath(a->paths), "/tmp/qel-vault-a/personal/便签.md");

  // The same root again still counts as a new generation, while the token depends on the root text
  // alone and stays the same.
  SetupVault("/tmp/qel-vault-a");
  EXPECT_EQ(VaultGeneration(), g0 + 2);
  EXPECT_EQ(VaultToken(), a->token);

  SetupVault("");
  auto none = CurrentVault();
  // Clearing the vault raises the count as well, the third call since g0, and does not set it back
  // to 0.
  EXPECT_EQ(none->generation, g0 + 3);
  EXPECT_TRUE(none->paths.VaultRoot.empty());
  EXPECT_TRUE(none->paths.DatabaseDir.empty());
  EXPECT_TRUE(none->token.empty());
  // With no vault, vault files are empty paths, never bare relative names.
  EXPECT_EQ(VaultUIConfigPath(), "");
  EXPECT_EQ(VaultAIConfigPath(), "");
  EXPECT_EQ(StickyDir(none->paths), "");
  EXPECT_EQ(LegacyStickyDir(none->paths), "");
  // The old snapshot stays valid for whoever still holds it.
  EXPECT_EQ(a->paths.VaultRoot, "/tmp/qel-vault-a");
}

}  // namespace
}  // namespace qel
