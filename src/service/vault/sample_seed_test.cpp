/*
 * Runs the first-run path against a temporary configuration folder and checks the files, the
 * recent list and the shown names, then runs it again over the folder it made.
 */
#include "service/vault/sample_seed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_tree_pack.h"
#include "common/recent_vaults.h"
#include "common/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

TEST(SampleSeedTest, FirstRunInEnglishLaysDownNamesAndRecords) {
  ScopedTempDir tmp{"qel_sample"};
  // The expected path below lies under this folder, so it has to be set before the first run.
  ScopedEnv config_home{"QEL_CONFIG_HOME", tmp.path()};
  const std::string blob = PackTree({{"README.md", "# Sample\n"}});
  const FileTree tree = *FileTree::FromBlob(blob.data(), blob.data() + blob.size());

  Result<std::string> root = FirstRunSampleVaultForLocale("en-US", tree);
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(*root, (fs::path(tmp.path()) / "qel" / "sample_vault_en").string());
  EXPECT_TRUE(fs::is_regular_file(*root + "/README.md"));
  auto list = RecentVaults();
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->front().path, *root);
  EXPECT_EQ(list->front().name, "Sample Vault");
  // The stored "Sample Vault" counts as unnamed, so the catalogue's name appears.
  EXPECT_EQ(VaultLocalizedDisplayName(*root, "en-US"), "English Sample");
  EXPECT_EQ(VaultLocalizedDisplayName(*root, "zh-CN"), "英文示例");

  ASSERT_TRUE(SetVaultName(*root, "Notes").ok());
  EXPECT_EQ(VaultLocalizedDisplayName(*root, "en-US"), "Notes");
  // A name equal to the folder's own counts as no name, which brings the catalogue's back.
  ASSERT_TRUE(SetVaultName(*root, "sample_vault_en").ok());
  EXPECT_EQ(VaultLocalizedDisplayName(*root, "en-US"), "English Sample");

  // A second first run reuses the folder and copies nothing.
  fs::remove(*root + "/README.md");
  ASSERT_TRUE(FirstRunSampleVaultForLocale("en-US", tree).ok());
  EXPECT_FALSE(fs::exists(*root + "/README.md"));
}

}  // namespace
}  // namespace qel
