#include "service/documents/fts_due.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/content_hash.h"
#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

// The disk's flushes are not what is looked at here.
FileSystem Unflushed() {
  FileSystem fs = DefaultFileSystem();
  fs.fsync = [](int) { return 0; };
  fs.fsync_dir = [](const std::string&) { return 0; };
  return fs;
}

class FtsDueTest : public ::testing::Test {
 protected:
  ~FtsDueTest() override { stopDocMetaWork(vault_.session()); }

  // The text of the full-text row of `rel` as the table holds it now,
  // without waiting for anything due; nullopt when it has none.
  std::optional<std::string> Stored(const std::string& rel) {
    Result<Document> row = FindDocByPath(vault_.db(), rel);
    EXPECT_TRUE(row.ok()) << rel;
    std::optional<std::string> out;
    EXPECT_FALSE(vault_.db().Query("SELECT content FROM documents_fts WHERE rowid = ?", {row.value_or(Document{}).ID},
                                   [&](const DbRow& r) {
                                     out = r.Text(0);
                                     return Error();
                                   }));
    return out;
  }
  int64_t Marks() {
    int64_t n = -1;
    EXPECT_FALSE(vault_.db().Query("SELECT count(*) FROM doc_fts_due", {}, [&](const DbRow& r) {
      n = r.Int(0);
      return Error();
    }));
    return n;
  }

  ScopedFileSystemOverride quick_{Unflushed()};
  TestVault vault_{"fts_due_test"};
};

// A person typing saves one document every second or so: a burst of its
// saves writes the full-text row once or a few times, from the last text,
// and the row of the document (its hash, its title) follows every save.
TEST_F(FtsDueTest, ABurstOfSavesOfOneDocumentWritesItsFullTextRowOnce) {
  // Each row written by a flush takes its mark away once.
  ASSERT_TRUE(vault_.db().Exec("CREATE TEMP TABLE written (doc_id integer)").ok());
  ASSERT_TRUE(vault_.db()
                  .Exec("CREATE TEMP TRIGGER count_written AFTER DELETE ON main.doc_fts_due "
                        "BEGIN INSERT INTO written VALUES (OLD.doc_id); END")
                  .ok());
  const std::string rel = "personal/post/typing.md";
  std::string text = "# Notes\n\nthe quarterly review";
  std::optional<std::string> revision;
  for (int i = 0; i < 50; ++i) {
    text += i % 6 == 5 ? ' ' : static_cast<char>('a' + i % 26);
    std::optional<std::string_view> base;
    if (revision) base = *revision;
    SavedRevision saved = SaveDocRevision(vault_.session(), rel, text, base);
    ASSERT_TRUE(saved.err.ok()) << saved.err.message();
    revision = saved.revision;
    ASSERT_EQ(FindDocByPath(vault_.db(), rel).value().ContentHash, HashContent(text)) << "save " << i;
  }
  AwaitDueFullText(vault_.session());
  EXPECT_EQ(Stored(rel), text);
  EXPECT_EQ(Marks(), 0);
  int64_t written = 0;
  ASSERT_FALSE(vault_.db().Query("SELECT count(*) FROM written", {}, [&](const DbRow& r) {
    written = r.Int(0);
    return Error();
  }));
  EXPECT_GE(written, 1);
  EXPECT_LE(written, 5) << "50 saves wrote the full-text row " << written << " times";
}

// The vault closes with rows due: they are written while its database is
// still open, so the index the next open finds holds every saved text.
TEST_F(FtsDueTest, TheCloseWritesWhatIsDue) {
  ASSERT_FALSE(SaveDoc(vault_.session(), "personal/post/a.md", "# A\nthe first words"));
  ASSERT_FALSE(SaveDoc(vault_.session(), "personal/post/a.md", "# A\nthe second words"));
  ASSERT_FALSE(SaveDoc(vault_.session(), "personal/post/b.md", "# B\nanother one"));
  const VaultSession closed = vault_.session();
  vault_.Reopen();  // the close writes them, then closes the database
  EXPECT_EQ(Stored("personal/post/a.md"), "# A\nthe second words");
  EXPECT_EQ(Stored("personal/post/b.md"), "# B\nanother one");
  EXPECT_EQ(Marks(), 0);
  // A save on the closed vault is refused and leaves no mark.
  EXPECT_TRUE(SaveDoc(closed, "personal/post/a.md", "# A\nafter the close"));
  EXPECT_EQ(Marks(), 0);
}

// What a flush finds changed since the save wrote the row: a file edited
// outside the app is indexed as a whole (row and full-text row), a file
// gone leaves nothing to write, and a document renamed meanwhile is written
// under its new path.
TEST_F(FtsDueTest, AFlushWritesWhatTheFileHoldsThen) {
  for (const char* rel : {"personal/post/edited.md", "personal/post/gone.md", "personal/post/moved.md"}) {
    ASSERT_FALSE(SaveDoc(vault_.session(), rel, std::string("# Saved\nsaved text of ") + rel));
  }
  std::ofstream(vault_.Full("personal/post/edited.md"), std::ios::trunc) << "# Edited\nchanged outside";
  ASSERT_EQ(::unlink(vault_.Full("personal/post/gone.md").c_str()), 0);
  ASSERT_EQ(::rename(vault_.Full("personal/post/moved.md").c_str(), vault_.Full("personal/post/there.md").c_str()), 0);
  ASSERT_FALSE(UpdateDocPath(vault_.db(), "personal/post/moved.md", "personal/post/there.md"));
  AwaitDueFullText(vault_.session());
  EXPECT_EQ(Stored("personal/post/edited.md"), "# Edited\nchanged outside");
  EXPECT_EQ(FindDocByPath(vault_.db(), "personal/post/edited.md").value().Title, "Edited");
  EXPECT_EQ(Stored("personal/post/there.md"), "# Saved\nsaved text of personal/post/moved.md");
  EXPECT_EQ(Marks(), 0);
}

}  // namespace
}  // namespace qel
