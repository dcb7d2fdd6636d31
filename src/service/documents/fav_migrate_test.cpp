/*
 * Runs the favourites migration against a real vault database in a temporary folder and checks
 * both what reaches the file and which tables are left. Each migration test builds old tables by
 * hand with SQL, calls MigrateFavoritesToFile and then compares the file's text or parsed form.
 * The cases cover merging and duplicates, the older id-based table, a file that already exists and
 * a write that fails. The last test leaves the migration out and feeds the file reader missing,
 * malformed and null input.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/test_support.h"
#include "models/db.h"
#include "service/documents/favfile.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

class FavMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenVaultAt(tmp_.Sub("v")).ok());
    path_ = favoritesFilePath(CurrentVault()->paths);
  }
  // The ASSERT leaves only this helper, so a failed statement marks the test as failed but the
  // test body carries on.
  void Exec(const std::string& sql) { ASSERT_TRUE(CurrentSession().db->Exec(sql).ok()) << sql; }
  // The query returns an Error that is true on failure, hence EXPECT_FALSE for success here and
  // around the migration calls below.
  bool Table(const std::string& name) {
    int64_t n = 0;
    EXPECT_FALSE(CurrentSession().db->Query("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {name}, [&](const DbRow& row) {
      n = row.Int(0);
      return Error();
    }));
    return n > 0;
  }
  // A missing or unreadable file gives an empty string.
  std::string Text() { return ReadFile(path_).value_or(""); }

  ScopedTempDir tmp_{"qel_favmigrate"};
  // Its initializer uses `tmp_`, so it must stay declared after it.
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  std::string path_;
  StubbedBootVaults vaults_;
};

TEST_F(FavMigrateTest, CopiesAllThreeTablesOnceThenDropsThem) {
  Exec("CREATE TABLE favorites (rel_path TEXT, created_at DATETIME)");
  // Inserted newest first, so the expected order a, b shows the sort by time.
  Exec(
      "INSERT INTO favorites VALUES ('personal/post/b.md', '2024-03-02 10:00:00+08:00'),"
      " ('personal/post/a.md', '2024-03-01 09:00:00.5+08:00')");
  Exec("CREATE TABLE favorites_legacy (rel_path TEXT, created_at DATETIME)");
  // a.md repeats a path from `favorites` with an older time. The file keeps the 2024 time from
  // `favorites`, and c.md comes last despite its 2021 date because this table is read second.
  Exec(
      "INSERT INTO favorites_legacy VALUES ('personal/post/a.md', '2020-01-01 00:00:00+00:00'),"
      " ('personal/post/c.md', '2021-01-01 00:00:00+00:00')");
  Exec("CREATE TABLE asset_favorites (kind TEXT, rel_path TEXT, created_at DATETIME)");
  // The same kind and path twice: only the earlier row, 2024-01-01, is kept.
  Exec(
      "INSERT INTO asset_favorites VALUES ('whiteboard', 'plan', '2024-01-01 00:00:00+00:00'),"
      " ('whiteboard', 'plan', '2024-01-02 00:00:00+00:00')");
  ASSERT_FALSE(MigrateFavoritesToFile());
  // The exact text also pins the time format: a space becomes T, +00:00 becomes Z, and the +08:00
  // offset and the .5 fraction survive.
  EXPECT_EQ(Text(), R"({
  "documents": [
    {
      "path": "personal/post/a.md",
      "created_at": "2024-03-01T09:00:00.5+08:00"
    },
    {
      "path": "personal/post/b.md",
      "created_at": "2024-03-02T10:00:00+08:00"
    },
    {
      "path": "personal/post/c.md",
      "created_at": "2021-01-01T00:00:00Z"
    }
  ],
  "assets": [
    {
      "kind": "whiteboard",
      "path": "plan",
      "created_at": "2024-01-01T00:00:00Z"
    }
  ]
}
)");
  for (const char* t : {"favorites", "favorites_legacy", "asset_favorites"}) EXPECT_FALSE(Table(t)) << t;
  // Idempotent: a second run changes nothing.
  const std::string once = Text();
  ASSERT_FALSE(MigrateFavoritesToFile());
  EXPECT_EQ(Text(), once);
}

TEST_F(FavMigrateTest, OlderDocIdFormJoinsDocumentsAndDropsUnknownRows) {
  Exec("INSERT INTO documents (id, rel_path, title) VALUES (7, 'personal/post/x.md', 'X')");
  Exec("CREATE TABLE favorites (doc_id INTEGER, created_at DATETIME)");
  // Id 7 joins to x.md, while 99 matches no document and drops out, leaving one entry.
  Exec("INSERT INTO favorites VALUES (7, '2024-01-01 00:00:00+00:00'), (99, '2024-01-02 00:00:00+00:00')");
  ASSERT_FALSE(MigrateFavoritesToFile());
  Result<favoritesFile> file = readFavoritesFile(path_);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->documents);
  ASSERT_EQ(file->documents->size(), 1u);
  EXPECT_EQ((*file->documents)[0].path, "personal/post/x.md");
  EXPECT_FALSE(file->assets);  // no rows: written as null
  EXPECT_NE(Text().find("\"assets\": null"), std::string::npos);
}

TEST_F(FavMigrateTest, AnExistingFileWinsAndNoTablesWritesNoFile) {
  // Without old tables the run succeeds and must not leave an empty file behind.
  ASSERT_FALSE(MigrateFavoritesToFile());
  EXPECT_FALSE(FileExists(path_));

  // A run that wrote the file but could not drop the tables: the next open
  // drops them without reading.
  favoritesFile kept;
  kept.documents = std::vector<favoriteEntry>{{"personal/post/kept.md", {}}};
  ASSERT_FALSE(writeFavoritesFile(path_, kept));
  const std::string before = Text();
  Exec("CREATE TABLE favorites (rel_path TEXT, created_at DATETIME)");
  Exec("INSERT INTO favorites VALUES ('personal/post/other.md', '2024-01-01 00:00:00+00:00')");
  ASSERT_FALSE(MigrateFavoritesToFile());
  // other.md must not be merged in: the existing file stays byte for byte the same, yet the table
  // is dropped.
  EXPECT_EQ(Text(), before);
  EXPECT_FALSE(Table("favorites"));
}

TEST_F(FavMigrateTest, AFailedWriteKeepsTheTablesForTheNextOpen) {
  Exec("CREATE TABLE favorites (rel_path TEXT, created_at DATETIME)");
  Exec("INSERT INTO favorites VALUES ('personal/post/a.md', '2024-01-01 00:00:00+00:00')");
  {
    FaultyFileSystem fake;
    // Failing the rename breaks the write at the step that would put the finished file in place,
    // so nothing may appear at `path_`.
    fake.FailAlways(FaultyFileSystem::Op::kRename, EIO);
    // The override lasts only to the end of this block, so the second run below works on the real
    // file system and can succeed.
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_TRUE(MigrateFavoritesToFile());
  }
  EXPECT_FALSE(FileExists(path_));
  EXPECT_TRUE(Table("favorites"));
  ASSERT_FALSE(MigrateFavoritesToFile());
  EXPECT_NE(Text().find("personal/post/a.md"), std::string::npos);
  EXPECT_FALSE(Table("favorites"));
}

TEST_F(FavMigrateTest, FavoritesFileReadsNullsAndRefusesBadText) {
  // A missing file is not an error: it reads as a file with both lists unset.
  Result<favoritesFile> missing = readFavoritesFile(path_);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->documents);
  // No vault file has been written here by the migration, so the folder is made first for the
  // direct writes below.
  ASSERT_FALSE(EnsureDir(std::filesystem::path(path_).parent_path().string()));
  // Broken JSON, a wrong top-level type, a wrong list type, a non-string path and an unparsable
  // time must each be refused.
  for (const char* bad : {"{", "[]", R"({"documents": 5})", R"({"documents": [{"path": 1}]})",
                          R"({"assets": [{"created_at": "yesterday"}]})"}) {
    ASSERT_FALSE(WriteFileAtomic(path_, bad));
    Result<favoritesFile> file = readFavoritesFile(path_);
    ASSERT_FALSE(file.ok()) << bad;
    EXPECT_TRUE(file.error().message().starts_with("parse state file ")) << file.error().message();
  }
  // An empty array stays a set but empty list, null reads as unset, and the unknown key `other` is
  // ignored.
  ASSERT_FALSE(WriteFileAtomic(path_, R"({"documents": [], "assets": null, "other": 1})"));
  Result<favoritesFile> file = readFavoritesFile(path_);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->documents && file->documents->empty());
  EXPECT_FALSE(file->assets);
}

}  // namespace
}  // namespace qel
