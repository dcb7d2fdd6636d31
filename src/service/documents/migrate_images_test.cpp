/*
 * Checks the move of images from personal/images into the attachments, at two levels. The address
 * replacement and the choice of a free name are called directly, while the whole migration runs as
 * a side effect of opening a vault whose old files the fixture has already put on disk. The
 * failure tests open once on a file system told to fail at a chosen rename, then close and open
 * again on the real one, and expect the second run to finish from what the first left in the old
 * folder.
 */
#include "service/documents/migrate_images.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

TEST(ReplaceImageAddressesTest, OnePassLongestMatchWithBoundaries) {
  // "/images/a" is also the start of "/images/a.png", so the short address hits inside the long
  // one and must be turned down because a '.' follows it.
  const ImageAddressMap map = {
      {"/images/a", "/attachments/a-1"},
      {"/images/a.png", "/attachments/a.png"},
      {"/images/2023/b c.png", "/attachments/2023/b c-1.png"},
      {"/images/x.png", "/attachments/images/x.png"},
  };
  // The '?' in "a.png?v=2" ends the address, so the query survives. In "/old/images/a.png" the 'd'
  // before "/images/" makes it part of a longer path, as the 'h' of the host does in the next
  // address.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"![](/images/a.png) and /images/a", "![](/attachments/a.png) and /attachments/a-1"},
      {"/images/2023/b c.png", "/attachments/2023/b c-1.png"},
      {"<img src=\"/images/a.png?v=2\">", "<img src=\"/attachments/a.png?v=2\">"},
      {"/images/a.png.bak /images/a.pngx /images/ab", "/images/a.png.bak /images/a.pngx /images/ab"},
      {"/old/images/a.png http://h/images/a.png", "/old/images/a.png http://h/images/a.png"},
      // A new address that holds an old one is not rewritten again.
      {"/images/x.png", "/attachments/images/x.png"},
      {"/images/none.png", "/images/none.png"},
      {"见/images/a.png。", "见/attachments/a.png。"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceImageAddresses(c.in, map), c.want) << c.in;
}

class MigrateImagesTest : public ::testing::Test {
 protected:
  // The vault is not opened here, because the open runs the migration: each test first sets up its
  // log capture or failing file system. a.png already exists among the attachments, which forces
  // the name a-1.png. other.md names an address that no image has, so it must stay as it is.
  void SetUp() override {
    root_ = tmp_.Sub("v");
    Put("personal/images/a.png", "A");
    Put("personal/images/2023/Big Pic.JPG", "B");
    Put("personal/images/c.gif", "C");
    Put("personal/attachments/a.png", "existing");
    Put("personal/post/n.md", "# N\n![](/images/a.png) ![](/images/2023/Big Pic.JPG) ![](/images/c.gif)\n");
    Put("personal/post/other.md", "see /images/unknown.png\n");
  }
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    ASSERT_FALSE(WriteFileAtomic(root_ + "/" + rel, text));
  }
  std::string Read(const std::string& rel) { return ReadFile(root_ + "/" + rel).value_or("<none>"); }
  // The close comes first so that the open starts afresh and runs the migration again. A failed
  // ASSERT leaves this helper but not the test that called it.
  void Reopen() {
    CloseVault();
    ASSERT_TRUE(OpenVaultAt(root_).ok());
  }
  static constexpr char kDone[] =
      "# N\n![](/attachments/a-1.png) ![](/attachments/2023/Big Pic.JPG) ![](/attachments/c.gif)\n";

  // config_ is built from tmp_, and members are initialised in the order they are declared, so
  // tmp_ must stay above it.
  ScopedTempDir tmp_{"qel_migimages"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  std::string root_;
  StubbedBootVaults vaults_;
};

TEST_F(MigrateImagesTest, MovesImagesRewritesLinksAndRemovesTheOldFolder) {
  ScopedLogCapture cap;
  ASSERT_TRUE(OpenVaultAt(root_).ok());  // the open runs the migration
  EXPECT_EQ(Read("personal/attachments/a-1.png"), "A");
  EXPECT_EQ(Read("personal/attachments/a.png"), "existing");
  EXPECT_EQ(Read("personal/attachments/2023/Big Pic.JPG"), "B");
  EXPECT_EQ(Read("personal/post/n.md"), kDone);
  EXPECT_EQ(Read("personal/post/other.md"), "see /images/unknown.png\n");
  EXPECT_FALSE(fs::exists(root_ + "/personal/images"));
  bool summary = false;
  for (const std::string& l : cap.Lines()) {
    // One document is counted, not two: the replacement leaves the text of other.md equal, and an
    // equal text is not saved.
    summary |= l.find("[migrate] legacy images → attachments: 3 moved, 0 failed, 1 docs + 0 messages rewritten") !=
               std::string::npos;
  }
  EXPECT_TRUE(summary);
  // Nothing left to do at the next open.
  Reopen();
  EXPECT_EQ(Read("personal/post/n.md"), kDone);
}

TEST_F(MigrateImagesTest, AFailedMoveKeepsTheFolderAndTheNextOpenFinishes) {
  {
    FaultyFileSystem fake;
    // One of the three planned moves fails and the loop goes on with the others. That one failure
    // keeps the old folder, and the saved map is cut down to the two pairs that moved.
    fake.FailNth(FaultyFileSystem::Op::kRenameNoReplace, 2, EIO);
    ScopedFileSystemOverride use(fake.fs());
    ASSERT_TRUE(OpenVaultAt(root_).ok());
  }
  int left = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_ + "/personal/images")) {
    // The count does not name the image left behind, so the test does not lean on the order of the
    // walk. The address map lies in the same folder and is no image, so it is left out.
    left += e.is_regular_file() && e.path().filename() != ".qel-image-map.json";
  }
  EXPECT_EQ(left, 1);
  Reopen();
  EXPECT_FALSE(fs::exists(root_ + "/personal/images"));
  EXPECT_EQ(Read("personal/post/n.md"), kDone);
}

TEST_F(MigrateImagesTest, AFailedRewriteKeepsTheAddressMapForTheNextOpen) {
  {
    // The document's save fails; the images have moved by then.
    FaultyFileSystem fake;
    fake.FailRenamesTo("/personal/post/n.md", EIO);
    ScopedFileSystemOverride use(fake.fs());
    ASSERT_TRUE(OpenVaultAt(root_).ok());
  }
  EXPECT_EQ(Read("personal/attachments/a-1.png"), "A");
  EXPECT_NE(Read("personal/post/n.md"), kDone);
  // With the images gone from the old folder, this map is the one record tying the old links to
  // their new places. The next open has nothing to move and rewrites n.md from it alone.
  EXPECT_TRUE(fs::exists(root_ + "/personal/images/.qel-image-map.json"));
  Reopen();
  EXPECT_EQ(Read("personal/post/n.md"), kDone);
  EXPECT_FALSE(fs::exists(root_ + "/personal/images"));
}

TEST_F(MigrateImagesTest, UniqueDestNameSkipsTakenAndPromisedNames) {
  const std::string dir = root_ + "/personal/attachments";
  EXPECT_EQ(uniqueDestName(dir, "b", ".png"), "b.png");
  EXPECT_EQ(uniqueDestName(dir, "a", ".png"), "a-1.png");
  // The set holds full paths, not bare names. a-1.png is not on disk, so it is passed over purely
  // because it was promised.
  std::set<std::string> taken{dir + "/a-1.png"};
  EXPECT_EQ(uniqueDestName(dir, "a", ".png", &taken), "a-2.png");
}

}  // namespace
}  // namespace qel
