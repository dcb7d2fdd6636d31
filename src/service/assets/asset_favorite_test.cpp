/*
 * Tests the asset favourites against a vault of their own: items are saved first, since adding a
 * favourite needs the item's file, and the favourites file is then read back to see what was
 * stored.
 */
#include "service/assets/asset_favorite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "service/assets/asset.h"
#include "service/documents/favfile.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

class AssetFavoriteTest : public ::testing::Test {
 protected:
  const VaultSession& S() const { return vault_.session(); }
  // The assertion leaves this helper alone, so a test goes on after a failed save, with the
  // failure recorded.
  void Item(const AssetKind& kind, const std::string& name) { ASSERT_TRUE(SaveAsset(S(), kind, name, "{}").ok()); }
  TestVault vault_{"asset_fav_test"};
};

TEST_F(AssetFavoriteTest, AddAskRemove) {
  Item(kWhiteboardKind, "plans/q3");
  Item(kSheetKind, "plans/q3");
  // "  plans/q3 " and "plans//q3" both clean to "plans/q3", so the two adds make one entry, and
  // the sheet of the same name makes the second of the two counted below.
  ASSERT_TRUE(AddAssetFavorite(S(), "whiteboard", "  plans/q3 ").ok());
  ASSERT_TRUE(AddAssetFavorite(S(), "whiteboard", "plans//q3").ok());  // the same entry
  ASSERT_TRUE(AddAssetFavorite(S(), "sheet", "plans/q3").ok());
  EXPECT_TRUE(IsAssetFavorite(S(), "whiteboard", "plans/q3").value());
  favoritesFile file = readFavoritesFile(favoritesFilePath(vault_.paths())).value();
  ASSERT_TRUE(file.assets.has_value());
  ASSERT_EQ(file.assets->size(), 2u);
  EXPECT_EQ((*file.assets)[0].path, "plans/q3");

  EXPECT_EQ(AddAssetFavorite(S(), "mindmap", "none").message(), "文件不存在");
  EXPECT_EQ(AddAssetFavorite(S(), "doc", "plans/q3").message(), "未知类型");
  // The kind word is matched with its letter case.
  EXPECT_EQ(IsAssetFavorite(S(), "Whiteboard", "plans/q3").error().message(), "未知类型");
  EXPECT_FALSE(AddAssetFavorite(S(), "whiteboard", "../x").ok());

  std::vector<AssetFavoriteItem> wb = ListAssetFavorites(S(), "whiteboard", 0).value();
  ASSERT_EQ(wb.size(), 1u);
  EXPECT_EQ(wb[0].Name, "q3");
  EXPECT_EQ(wb[0].Path, "plans/q3");

  ASSERT_TRUE(RemoveAssetFavorite(S(), "whiteboard", "plans/q3").ok());
  ASSERT_TRUE(RemoveAssetFavorite(S(), "whiteboard", "plans/q3").ok());  // not a favourite: fine
  EXPECT_FALSE(IsAssetFavorite(S(), "whiteboard", "plans/q3").value());
  EXPECT_TRUE(IsAssetFavorite(S(), "sheet", "plans/q3").value());
}

TEST_F(AssetFavoriteTest, ListNewestFirstSkipsMissingFilesAndHonoursTheLimit) {
  for (const char* name : {"a", "b", "c"}) {
    Item(kMindmapKind, name);
    ASSERT_TRUE(AddAssetFavorite(S(), "mindmap", name).ok());
  }
  // Removed on the disk directly, since DeleteAsset would drop the favourite along with the file.
  std::filesystem::remove(vault_.paths().MindmapDir + "/b.smm.json");
  std::vector<AssetFavoriteItem> all = ListAssetFavorites(S(), "mindmap", 0).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Path, "c");
  EXPECT_EQ(all[1].Path, "a");
  EXPECT_EQ(ListAssetFavorites(S(), "mindmap", 1).value().size(), 1u);
  // The entry of the missing file stays in the file.
  EXPECT_EQ(readFavoritesFile(favoritesFilePath(vault_.paths())).value().assets->size(), 3u);
}

TEST_F(AssetFavoriteTest, Relocate) {
  for (const char* name : {"team/plan", "teamwork/plan", "team"}) {
    Item(kWhiteboardKind, name);
    ASSERT_TRUE(AddAssetFavorite(S(), "whiteboard", name).ok());
  }
  relocateAssetFavorite(S(), "whiteboard", "team", "archive/team", /*is_dir=*/true);
  std::vector<assetFavoriteEntry> list = *readFavoritesFile(favoritesFilePath(vault_.paths())).value().assets;
  ASSERT_EQ(list.size(), 3u);
  // "team/plan" takes the new prefix; in "teamwork/plan" the character after "team" is "w" and not
  // "/", so it stays. The order of the list is kept as well.
  EXPECT_EQ(list[0].path, "archive/team/plan");
  EXPECT_EQ(list[1].path, "teamwork/plan");
  EXPECT_EQ(list[2].path, "archive/team");
  relocateAssetFavorite(S(), "whiteboard", "teamwork/plan", "x", /*is_dir=*/false);
  // The hook trims the blanks and finds the entry renamed to "x" just above, which leaves two of
  // three.
  dropAssetFavorite(S(), "whiteboard", " x ");
  EXPECT_EQ(readFavoritesFile(favoritesFilePath(vault_.paths())).value().assets->size(), 2u);
}

}  // namespace
}  // namespace qel
