/*
 * Tests how the document index is brought back in line with files that were changed behind its
 * back. Each test saves documents through the service or writes, moves and removes files directly
 * on disk, runs a reconcile or a rebuild, and then checks the counts and the rows. The difference
 * matters: Save creates a row, while Put and Move leave the index unaware. The vault is made
 * current before each test, and the metadata work is stopped after it.
 */
#include "service/reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/fileio.h"
#include "common/logger.h"
#include "models/doclink.h"
#include "models/document.h"
#include "service/docmeta.h"
#include "service/docpath.h"
#include "service/document.h"
#include "service/tagfile.h"
#include "service/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_.MakeCurrent(); }
  // Runs before the members are destroyed, so the background work has ended by the time vault_
  // goes away.
  void TearDown() override { stopDocMetaWork(); }

  // Writes the file directly, replacing an existing one, as another program would; no row is
  // created or updated.
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(vault_.Full(rel)).parent_path());
    std::ofstream(vault_.Full(rel)) << text;
  }
  // Renames on disk only, so the index still holds the old path until the next reconcile.
  void Move(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(vault_.Full(to)).parent_path());
    fs::rename(vault_.Full(from), vault_.Full(to));
  }
  // Returns a copy of the row as it is now, which later checks compare with the row after the
  // reconcile.
  Document Save(const std::string& rel, const std::string& text) {
    EXPECT_TRUE(SaveDoc(vault_.session(), rel, text).ok());
    return Row(rel);
  }
  Document Row(const std::string& rel) {
    Result<Document> d = FindDocByPath(vault_.db(), rel);
    EXPECT_TRUE(d.ok()) << rel;
    // A missing row fails the test but does not stop it; the checks that follow then see an empty
    // Document.
    return d.value_or(Document{});
  }
  bool Indexed(const std::string& rel) { return FindDocByPath(vault_.db(), rel).ok(); }
  ReconcileCounts Reconcile() { return reconcileIndex(Context::Background(), vault_.session()); }

  TestVault vault_{"reconcile_test"};
};

// Repaired counts rows that were given the new path of their file, indexed counts new rows, and
// unresolved counts rows whose file is gone and for which no match was found.
void ExpectCounts(const ReconcileCounts& c, int repaired, int indexed, int unresolved) {
  EXPECT_EQ(c.repaired, repaired);
  EXPECT_EQ(c.indexed, indexed);
  EXPECT_EQ(c.unresolved, unresolved);
}

TEST_F(ReconcileTest, AnOutsideMoveKeepsIdSummaryLinksAndTagSidecar) {
  const Document a = Save("personal/post/a.md", "# A\ntext of a");
  const Document b = Save("personal/post/b.md", "see [[a]]");
  // Written straight to the row, so the test can tell a kept row from one that was created afresh.
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), a.ID, "summary a", "ai", a.ContentHash).ok());
  ASSERT_TRUE(SetManualTags(vault_.session(), "personal/post/a.md", {"mine"}).ok());
  // Only the markdown file moves; carrying the tag sidecar along is left to the reconcile.
  Move("personal/post/a.md", "personal/post/x/a.md");
  ScopedLogCapture log;
  ExpectCounts(Reconcile(), 1, 0, 0);
  const Document moved = Row("personal/post/x/a.md");
  EXPECT_EQ(moved.ID, a.ID);
  EXPECT_EQ(moved.Summary, "summary a");
  EXPECT_EQ(moved.Tags, "ai");
  EXPECT_FALSE(Indexed("personal/post/a.md"));
  // The text of b still says [[a]]; the backlink holds because the moved document kept its ID.
  Result<std::vector<BacklinkDoc>> back = ListBacklinks(vault_.db(), a.ID, 10);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].RelPath, b.RelPath);
  Result<std::vector<std::string>> tags = readDocTagsSidecar(vault_.session(), "personal/post/x/a.md");
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(*tags, std::vector<std::string>{"mine"});
  EXPECT_FALSE(FileExists(docTagsSidecarPath(vault_.paths(), "personal/post/a.md")));
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    // The assignment by "or" keeps a hit from an earlier line when later lines do not match.
    logged |= line.find(Sprintf("[reconcile] repaired move drift: id=%d personal/post/a.md -> personal/post/x/a.md",
                                a.ID)) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Nothing left to do: nothing logged.
  ScopedLogCapture quiet;
  ExpectCounts(Reconcile(), 0, 0, 0);
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST_F(ReconcileTest, ARenamePlusEditLeavesAnOrphanAndIndexesANewRow) {
  const Document a = Save("personal/post/a.md", "old text");
  fs::remove(vault_.Full("personal/post/a.md"));
  Put("personal/post/b.md", "new text");
  // Neither the content nor the file name matches the old row, so nothing ties the two together:
  // one new row, one orphan.
  ExpectCounts(Reconcile(), 0, 1, 1);
  EXPECT_EQ(Row("personal/post/a.md").ID, a.ID);
  EXPECT_NE(Row("personal/post/b.md").ID, a.ID);
}

TEST_F(ReconcileTest, AmbiguousHashesFallBackToNamesAndAClaimedFileServesOneOrphan) {
  const Document a = Save("personal/post/a.md", "same");
  const Document n1 = Save("personal/post/one/n.md", "n one");
  const Document n2 = Save("personal/post/two/n.md", "n two");
  fs::remove(vault_.Full("personal/post/a.md"));
  fs::remove(vault_.Full("personal/post/one/n.md"));
  fs::remove(vault_.Full("personal/post/two/n.md"));
  Put("personal/post/c1/a.md", "same");
  Put("personal/post/c2/other.md", "same");  // hash now ambiguous: a matches by name
  Put("personal/post/z/n.md", "n edited");   // one file named n.md for two orphans
  // Three orphans meet three unknown files. The hash of a fits two files, so the name picks
  // c1/a.md; z/n.md goes to one of the two n.md orphans. That makes 2 repaired, other.md as 1
  // indexed, and the other n.md as 1 unresolved.
  ExpectCounts(Reconcile(), 2, 1, 1);
  EXPECT_EQ(Row("personal/post/c1/a.md").ID, a.ID);
  const uint64_t n_id = Row("personal/post/z/n.md").ID;
  // Either orphan may win the file; the test only requires that an existing ID was reused.
  EXPECT_TRUE(n_id == n1.ID || n_id == n2.ID);
  EXPECT_TRUE(Indexed("personal/post/c2/other.md"));
}

TEST_F(ReconcileTest, OnlyVisibleMarkdownOfPostAndSystemIsIndexed) {
  Put("personal/post/new.md", "# New");
  Put("system/guide.md", "# Guide");
  Put("personal/post/.hidden/h.md", "h");
  Put("personal/post/.x.md", "x");
  // The extension is matched with its case, so ".MD" is not taken for markdown.
  Put("personal/post/upper.MD", "u");
  Put("personal/whiteboard/w.md", "w");
  Put("outside.md", "o");
  fs::create_directories(vault_.Full("elsewhere"));
  Put("elsewhere/linked.md", "l");
  // The link targets lie outside the indexed folders, so they could only get in if links to
  // folders or files were followed.
  fs::create_directory_symlink(vault_.Full("elsewhere"), vault_.Full("personal/post/link"));
  fs::create_symlink(vault_.Full("elsewhere/linked.md"), vault_.Full("personal/post/l.md"));
  ExpectCounts(Reconcile(), 0, 2, 0);
  EXPECT_TRUE(Indexed("personal/post/new.md"));
  EXPECT_EQ(Row("system/guide.md").Category, "system");
  for (const char* rel : {"personal/post/.hidden/h.md", "personal/post/.x.md", "personal/post/upper.MD",
                          "personal/whiteboard/w.md", "outside.md", "personal/post/link/linked.md",
                          "personal/post/l.md"}) {
    EXPECT_FALSE(Indexed(rel)) << rel;
  }
}

TEST_F(ReconcileTest, ACancelledContextChangesNothing) {
  Put("personal/post/new.md", "# New");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call; without that, new.md would be counted as indexed.
  cancel();
  ExpectCounts(reconcileIndex(ctx, vault_.session()), 0, 0, 0);
  EXPECT_FALSE(Indexed("personal/post/new.md"));
}

TEST_F(ReconcileTest, RebuildOfOneDocumentReindexesAndHandsItToTheWorker) {
  const Document a = Save("personal/post/a.md", "first");
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), a.ID, "s", "t", a.ContentHash).ok());
  Put("personal/post/a.md", "edited outside");
  // Ends the work the first save may have caused, so the one pending document counted below comes
  // from the rebuild.
  stopDocMetaWork();
  Result<int> n = RebuildIndex(vault_.session(), "personal/post/a.md");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  const Document row = Row("personal/post/a.md");
  EXPECT_EQ(row.ContentHash, HashContent("edited outside"));
  // The edit made the summary and tags outdated, and the cleared hash shows that they must be made
  // again.
  EXPECT_EQ(row.MetaHash, "");
  EXPECT_EQ(DocMetaPendingForTest(), 1u);
  EXPECT_FALSE(RebuildIndex(vault_.session(), "personal/post/missing.md").ok());
  // A path that leads out of the vault is refused just like a missing file.
  EXPECT_FALSE(RebuildIndex(vault_.session(), "../escape.md").ok());
}

TEST_F(ReconcileTest, RebuildOfTheVaultReconcilesAndCountsEveryRow) {
  Save("personal/post/a.md", "a");
  Save("personal/post/b.md", "b");
  Put("personal/post/c.md", "c");  // written by another program
  Result<int> n = RebuildIndex(vault_.session(), "");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Two saved documents plus c.md, which gets its row from the reconcile before the rows are
  // counted.
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(Indexed("personal/post/c.md"));
  EXPECT_EQ(Row("personal/post/a.md").MetaHash, "");
}

}  // namespace
}  // namespace qel
