/*
 * Runs the favourites operations against real files in a test vault. Besides the returned values,
 * the tests compare the raw text of the favourites file before and after a call, which shows
 * whether a call that should change nothing left it alone. Paths are chosen to differ only in
 * separator, case or a shared prefix, so that loose matching would fail.
 */
#include "service/documents/favorite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/fileio.h"
#include "service/documents/document.h"
#include "service/documents/favfile.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class FavoriteTest : public ::testing::Test {
 protected:
  const VaultSession& s() { return vault_.session(); }
  std::string File() { return ReadFile(favoritesFilePath(vault_.paths())).value_or("<none>"); }
  TestVault vault_;
};

TEST_F(FavoriteTest, AddRemoveAskAndList) {
  // Only a.md goes through SaveDoc and gets an indexed title; b.md and c.md are written straight
  // to disk, so their titles must come from the file name. An Error is true on failure, hence
  // ASSERT_FALSE for success.
  ASSERT_FALSE(SaveDoc(s(), "personal/post/a.md", "# Alpha\n"));
  for (const char* f : {"personal/post/b.md", "personal/post/c.md"}) std::ofstream(vault_.Full(f)) << "x";
  EXPECT_TRUE(ListFavorites(s(), 0)->empty());
  // Added with backslashes here and with slashes below: both must come to the same stored path, or
  // the second call would add another entry.
  ASSERT_FALSE(AddFavorite(s(), "personal\\post\\a.md"));
  const std::string once = File();
  EXPECT_NE(once.find("\"assets\": null"), std::string::npos);
  ASSERT_FALSE(AddFavorite(s(), "personal/post/a.md"));
  EXPECT_EQ(File(), once);  // written once, its time kept
  ASSERT_FALSE(AddFavorite(s(), "personal/post/b.md"));
  ASSERT_FALSE(AddFavorite(s(), "personal/post/c.md"));
  EXPECT_TRUE(*IsFavorite(s(), "personal/post/a.md"));
  EXPECT_FALSE(*IsFavorite(s(), "personal/post/A.md"));

  // Three favourites and a limit of 2: c.md was added last, so it comes first.
  Result<std::vector<FavoriteDoc>> two = ListFavorites(s(), 2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].RelPath, "personal/post/c.md");
  EXPECT_EQ((*two)[0].Title, "c");
  // A file removed outside the system is hidden but kept.
  fs::rename(vault_.Full("personal/post/c.md"), vault_.Full("c.md"));
  Result<std::vector<FavoriteDoc>> all = ListFavorites(s(), 0);
  ASSERT_EQ(all->size(), 2u);
  // The oldest favourite, a.md, is last and shows its heading as title.
  EXPECT_EQ(all->back().Title, "Alpha");
  fs::rename(vault_.Full("c.md"), vault_.Full("personal/post/c.md"));
  EXPECT_EQ(ListFavorites(s(), 0)->size(), 3u);

  const std::string before = File();
  ASSERT_FALSE(RemoveFavorite(s(), "personal/post/none.md"));
  EXPECT_EQ(File(), before);
  ASSERT_FALSE(RemoveFavorite(s(), "personal/post/b.md"));
  EXPECT_FALSE(*IsFavorite(s(), "personal/post/b.md"));
}

TEST_F(FavoriteTest, RefusalsAndBrokenFile) {
  fs::create_directories(vault_.Full("personal/post/dir"));
  EXPECT_EQ(AddFavorite(s(), "personal/post/dir").message(), "文档不存在: personal/post/dir");
  EXPECT_EQ(AddFavorite(s(), "personal/post/none.md").message(), "文档不存在: personal/post/none.md");
  EXPECT_EQ(AddFavorite(s(), "../x.md").message(), "非法路径: ../x.md");
  // The file has to exist, so that AddFavorite gets past its own check and reaches the broken
  // favourites file.
  std::ofstream(vault_.Full("personal/post/a.md")) << "x";
  fs::create_directories(vault_.Full("system/.state"));
  std::ofstream(favoritesFilePath(vault_.paths())) << "{broken";
  Error err = AddFavorite(s(), "personal/post/a.md");
  EXPECT_NE(err.message().find("parse state file"), std::string::npos) << err.message();
  EXPECT_EQ(File(), "{broken");
  // The hook returns nothing, so the unchanged file is the only sign that it stopped at the failed
  // read.
  relocateDocFavorites(s(), "personal/post", "personal/x", true);
  EXPECT_EQ(File(), "{broken");
}

TEST_F(FavoriteTest, RelocateRewritesWholeElementsOnly) {
  // "personal/post/a" is a folder and also the start of "personal/post/ab.md", which a plain
  // prefix match would wrongly rewrite.
  for (const char* f : {"personal/post/a/x.md", "personal/post/ab.md"}) {
    fs::create_directories(fs::path(vault_.Full(f)).parent_path());
    std::ofstream(vault_.Full(f)) << "x";
    ASSERT_FALSE(AddFavorite(s(), f));
  }
  relocateDocFavorites(s(), "personal/post/a", "personal/post/b", true);
  Result<favoritesFile> f = readFavoritesFile(favoritesFilePath(vault_.paths()));
  ASSERT_TRUE(f.ok());
  // Indexes 0 and 1 also check that relocating keeps the order of the entries.
  EXPECT_EQ((*f->documents)[0].path, "personal/post/b/x.md");
  EXPECT_EQ((*f->documents)[1].path, "personal/post/ab.md");
  removeDocFavoriteByRelPath(s(), "personal/post/ab.md");
  EXPECT_EQ(readFavoritesFile(favoritesFilePath(vault_.paths()))->documents->size(), 1u);
}

}  // namespace
}  // namespace qel
