/*
 * Tests the seeding of sample vaults against a small packed tree and a temporary configuration
 * folder. The fixture builds both for each test; the tests then check a normal seeding, the states
 * the target folder can be in, and a copy that fails midway. The skip rules are tested apart, on
 * path strings alone.
 */
#include "common/samplevault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/file_tree_pack.h"
#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Member order matters: dir_ and config_home_ are built from tmp_, so it comes first. FromBlob is
// given pointers into blob_, which is declared before tree_ and so outlives it.
class SampleVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of these eight entries three should arrive: the two Markdown files outside .trash, and
    // .qel/qel.db.
    blob_ = PackTree({{"README.md", "# Sample\n"},
                      {"personal/post/Start/Hello.md", "# Hello\n"},
                      {".qel/qel.db", "db"},
                      {".qel/qel.db-wal", "wal"},
                      {".qel/qel.lock", ""},
                      {".qel/ui_config.yml", "locale: en-US\n"},
                      {".trash/1_old.md", "gone"},
                      {".versions/x/1.md.gz", "v"}});
    tree_ = *FileTree::FromBlob(blob_.data(), blob_.data() + blob_.size());
  }
  ScopedTempDir tmp_{"qel_sample"};
  fs::path dir_{tmp_.path()};
  ScopedEnv config_home_{"QEL_CONFIG_HOME", tmp_.path()};
  std::string blob_;
  FileTree tree_;
};

TEST_F(SampleVaultTest, LaysTheTreeDownWithoutTheSkippedEntries) {
  Result<EnsuredSample> sample = EnsureSampleVaultForLocale("en-US", tree_);
  ASSERT_TRUE(sample.ok()) << sample.error().message();
  EXPECT_TRUE(sample->seeded);
  const std::string& root = sample->root;
  EXPECT_EQ(root, (dir_ / "qel" / "sample_vault_en").string());
  EXPECT_EQ(SampleVaultLocale(root), "en-US");
  EXPECT_TRUE(fs::is_regular_file(root + "/README.md"));
  EXPECT_TRUE(fs::is_regular_file(root + "/personal/post/Start/Hello.md"));
  EXPECT_TRUE(fs::is_regular_file(root + "/.qel/qel.db"));
  // The last two are folders: parents are made only for files that are copied, so a fully skipped
  // folder must not even appear empty.
  for (const char* skipped : {"/.qel/qel.db-wal", "/.qel/qel.lock", "/.qel/ui_config.yml", "/.trash", "/.versions"}) {
    EXPECT_FALSE(fs::exists(root + skipped)) << skipped;
  }
  // The rename moves the temporary folder away, so its old name must be gone.
  EXPECT_FALSE(fs::exists(root + ".tmp-" + std::to_string(::getpid())));
}

// The cases share one vault path, so each clears what the one before left there; otherwise the
// next call would stop at the existing entry.
TEST_F(SampleVaultTest, EnsureCases) {
  const std::string zh = SampleVaultRootForLocale("zh-CN");
  // The configuration folder must exist first, since opening the stream below creates a file but
  // no parent folders.
  fs::create_directories(dir_ / "qel");
  // A file where the folder should be.
  std::ofstream(zh) << "x";
  auto file = EnsureSampleVaultForLocale("zh-CN", tree_);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "sample vault path " + zh + " exists but is not a directory");
  fs::remove(zh);
  // An existing empty folder is used unchanged.
  fs::create_directories(zh);
  auto empty = EnsureSampleVaultForLocale("zh-CN", tree_);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->seeded);
  EXPECT_TRUE(fs::is_empty(zh));
  fs::remove(zh);
  // A leftover temporary folder of this process id is replaced.
  const std::string tmp = zh + ".tmp-" + std::to_string(::getpid());
  // If the leftover were not cleared before the copy, junk would be renamed into the vault along
  // with the sample; the check on zh + "/junk" would catch that.
  fs::create_directories(tmp + "/junk");
  auto seeded = EnsureSampleVaultForLocale("fr-FR", tree_);  // any other locale is the Chinese one
  ASSERT_TRUE(seeded.ok());
  EXPECT_TRUE(seeded->seeded);
  EXPECT_EQ(seeded->root, zh);
  EXPECT_FALSE(fs::exists(zh + "/junk"));
  EXPECT_FALSE(fs::exists(tmp));
  // Without a tree there is nothing to lay down.
  fs::remove_all(zh);
  // A default FileTree holds no sample. The vault had to be removed first, because an existing
  // folder is returned before the tree is looked at.
  auto none = EnsureSampleVaultForLocale("zh-CN", FileTree());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsError(none.error(), ErrNoSampleVault));
}

TEST_F(SampleVaultTest, AFailedCopyLeavesNothingBehind) {
  const std::string root = SampleVaultRootForLocale("en-US");
  FaultyFileSystem fake;
  fake.FailWritesAfter(4);  // the disk fills during the second file
  {
    // The override lasts for this block only, so the second seeding further down runs on the real
    // file system.
    ScopedFileSystemOverride use(fake.fs());
    Result<EnsuredSample> sample = EnsureSampleVaultForLocale("en-US", tree_);
    ASSERT_FALSE(sample.ok());
    // The cause is still found inside the "copy sample vault" message because the error is wrapped
    // with %w.
    EXPECT_TRUE(IsError(sample.error(), kErrNoSpace)) << sample.error().message();
  }
  EXPECT_GE(fake.calls(FaultyFileSystem::Op::kRemoveTree), 1);  // the half-made copy, through the seam
  EXPECT_FALSE(fs::exists(root));
  // An empty listing rules out the temporary folder as well as the vault; the qel folder itself
  // stays, as the parent of both.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "qel"), fs::directory_iterator()), 0);
  // The next start lays it down.
  ASSERT_TRUE(EnsureSampleVaultForLocale("en-US", tree_).ok());
  EXPECT_TRUE(fs::is_regular_file(root + "/README.md"));
}

TEST(SampleVaultSkipTest, Entries) {
  // The false cases are near misses: ".trashcan/x" only shares a beginning with ".trash", and
  // "personal/.trash/x" is not at the top of the tree, where the two folder rules apply.
  struct Case {
    const char* rel;
    bool skip;
  } cases[] = {
      {".qel/qel.lock", true},      {".qel/qel.lock.addr", true}, {".qel\\ui_config.yml", true},
      {".qel/ai_config.yml", true}, {"a/b.db-wal", true},         {".qel/qel.db-shm", true},
      {".versions", true},          {".versions/a/b", true},      {".trash/x", true},
      {".qel/qel.db", false},       {".trashcan/x", false},       {"personal/.trash/x", false},
      {"README.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipSampleEntry(c.rel), c.skip) << c.rel;
}

}  // namespace
}  // namespace qel
