/*
 * Drives the open-time reconcile pass against a real vault on disk and checks that its rows,
 * full-text index, links and tag sidecars end up matching the files. A typical test builds rows
 * through Save, then changes files behind the program's back with Put, Move or WriteOutside, runs
 * Reconcile, and compares the returned counts and the rows read back. Faults and races come from
 * file system overrides that last for one pass, and from hooks called as the bulk fill goes from
 * document to document. The later tests index the same notes in a second vault one at a time and
 * require both databases to hold the same contents. The bulk threshold and the commit hook are not
 * tied to a vault, so a test that sets them puts them back to zero itself.
 */
#include "service/documents/reconcile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/format.h"
#include "common/logger.h"
#include "models/doclink.h"
#include "models/document.h"
#include "models/fts_grams.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/document_test_support.h"
#include "service/documents/fts_due.h"
#include "service/documents/recent.h"
#include "service/documents/reconcile_test_util.h"
#include "service/documents/tagfile.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so the result can be hashed and measured against the row's ContentHash and
// FileSize byte for byte. A file that cannot be opened gives an empty string, not a failure.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes straight to the file and leaves the row untouched, which is what makes the row stale. The
// folder must exist already, unlike with Put. The temporary stream closes at the end of the
// statement, so the bytes are on the file before a caller reads or sets its modification time.
void WriteOutside(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each test gets a fixture of its own and with it a new vault object. Paths handed to the helpers
// are vault-relative; vault_.Full turns them into real ones.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_.MakeCurrent(); }
  // Runs before the fixture's members are destroyed, so the metadata worker is stopped while the
  // session and database it was started on still exist.
  void TearDown() override { stopDocMetaWork(vault_.session()); }

  // Makes a file without a row when the path is new, and an outside edit when a row exists, since
  // nothing here touches the database. Missing parent folders are created first, because opening
  // the stream would not create them.
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(vault_.Full(rel)).parent_path());
    std::ofstream(vault_.Full(rel)) << text;
  }
  // A rename keeps the bytes, so the content hash still matches the row left at the old path. That
  // is what lets the pass pair the two.
  void Move(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(vault_.Full(to)).parent_path());
    fs::rename(vault_.Full(from), vault_.Full(to));
  }
  Document Save(const std::string& rel, const std::string& text) { return SavedDoc(vault_.session(), rel, text); }
  Document Row(const std::string& rel) { return DocRow(vault_.db(), rel); }
  bool Indexed(const std::string& rel) { return FindDocByPath(vault_.db(), rel).ok(); }
  // Looks the text up by rowid, which is the document's id. An id without a full-text row gives an
  // empty string, so a comparison with the expected text catches a missing row as well as a wrong
  // one.
  std::string FtsText(uint64_t id) {
    AwaitDueFullText(vault_.session());  // as every reader of the index does
    std::string out;
    EXPECT_FALSE(vault_.db().Query("SELECT content FROM documents_fts WHERE rowid = ?", {id}, [&](const DbRow& row) {
      out = row.Text(0);
      return Error();
    }));
    return out;
  }
  ReconcileCounts Reconcile() { return reconcileIndex(Context::Background(), vault_.session()); }
  // Each of `fresh` (in walk order, with the text "new <rel>") indexed after
  // the one before it.
  void ExpectNewInWalkOrder(const std::vector<std::string>& fresh) {
    // Ids stand in for the order of indexing: a row inserted later has a higher id. Starting from
    // 0 makes the first comparison also require a real id.
    uint64_t last = 0;
    for (const std::string& rel : fresh) {
      const Document row = Row(rel);
      EXPECT_GT(row.ID, last) << rel << " is indexed out of the walk's order";
      last = row.ID;
      EXPECT_EQ(FtsText(row.ID), "new " + rel);
    }
  }

  TestVault vault_{"reconcile_test"};
};

// Leaves `reindexed` out, so a test in which files were edited outside has to check that count
// separately.
void ExpectCounts(const ReconcileCounts& c, int repaired, int indexed, int unresolved) {
  EXPECT_EQ(c.repaired, repaired);
  EXPECT_EQ(c.indexed, indexed);
  EXPECT_EQ(c.unresolved, unresolved);
}

// The file's text is unchanged and no other file shares its hash, so the row follows it: one
// repaired, none indexed, none unresolved. Since the id survives, the link from b.md, the summary
// and the tags need no rebuilding, and the sidecar has to be moved, not copied, which the check on
// the old sidecar path shows.
TEST_F(ReconcileTest, AnOutsideMoveKeepsIdSummaryLinksAndTagSidecar) {
  const Document a = Save("personal/post/a.md", "# A\ntext of a");
  const Document b = Save("personal/post/b.md", "see [[a]]");
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), a.ID, "summary a", "ai", a.ContentHash).ok());
  ASSERT_TRUE(SetManualTags(vault_.session(), "personal/post/a.md", {"mine"}).ok());
  Move("personal/post/a.md", "personal/post/x/a.md");
  ScopedLogCapture log;
  ExpectCounts(Reconcile(), 1, 0, 0);
  const Document moved = Row("personal/post/x/a.md");
  EXPECT_EQ(moved.ID, a.ID);
  EXPECT_EQ(moved.Summary, "summary a");
  EXPECT_EQ(moved.Tags, "ai");
  EXPECT_FALSE(Indexed("personal/post/a.md"));
  // Its one full-text row holds the text and both kinds of tags.
  Result<std::vector<FtsHit>> hits = SearchFTS(vault_.db(), "", {"mine", "text"}, 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].rel_path, "personal/post/x/a.md");
  Result<std::vector<Document>> tagged = ListDocsReferencing(vault_.db(), "text of a");
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->size(), 1u);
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
    logged |= line.find(Sprintf("[reconcile] repaired move drift: id=%d personal/post/a.md -> personal/post/x/a.md",
                                a.ID)) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Nothing left to do: nothing logged.
  ScopedLogCapture quiet;
  // The row now carries the new path and that file exists, so a second pass finds neither an
  // orphan nor a file without a row.
  ExpectCounts(Reconcile(), 0, 0, 0);
  EXPECT_TRUE(quiet.Lines().empty());
}

// Neither way of matching applies: the hashes differ, and so do the names a.md and b.md. The old
// row therefore stays as the one unresolved orphan and b.md gets a new id, so the counts are 0, 1,
// 1.
TEST_F(ReconcileTest, ARenamePlusEditLeavesAnOrphanAndIndexesANewRow) {
  const Document a = Save("personal/post/a.md", "old text");
  fs::remove(vault_.Full("personal/post/a.md"));
  Put("personal/post/b.md", "new text");
  ExpectCounts(Reconcile(), 0, 1, 1);
  EXPECT_EQ(Row("personal/post/a.md").ID, a.ID);
  EXPECT_NE(Row("personal/post/b.md").ID, a.ID);
}

// Only a file that is not there is an orphan: one that cannot be looked at
// keeps its row where it is, never moved onto a file of the same content.
TEST_F(ReconcileTest, AFileThatCannotBeLookedAtIsNoOrphan) {
  // Each error gets folders of its own, so the second round starts with files that have no part in
  // the first round's rows.
  for (int err : {EACCES, EIO}) {
    SCOPED_TRACE(err);
    const std::string rel = Sprintf("personal/post/e%d/a.md", err);
    const std::string copy = Sprintf("personal/post/c%d/a.md", err);
    const Document a = Save(rel, "# A\nthe same text");
    Put(copy, "# A\nthe same text");
    const std::string full = vault_.Full(rel);
    FileSystem failing = DefaultFileSystem();
    // Fails for the one path and passes other calls on. Errors are returned as negative errno
    // values. `real` is a copy taken before the assignment; calling failing.stat from inside the
    // lambda would call the lambda itself.
    failing.stat = [&, real = failing.stat](const std::string& p, struct stat* st) {
      return p == full ? -err : real(p, st);
    };
    ScopedLogCapture log;
    ReconcileCounts counts;
    {
      ScopedFileSystemOverride use(failing);
      counts = Reconcile();
    }
    // The copy has the same hash as the row, so treating the failed look as a missing file would
    // show up as one repaired. Instead the copy is indexed under its own id, and the row counts
    // neither as repaired nor as unresolved.
    ExpectCounts(counts, 0, 1, 0);
    EXPECT_EQ(Row(rel).ID, a.ID);
    EXPECT_NE(Row(copy).ID, a.ID);
    EXPECT_NE(Row(copy).ID, 0u);
    bool logged = false;
    for (const std::string& line : log.Lines()) {
      logged |=
          line.find(Sprintf("[reconcile] stat failed, row kept (id=%d): stat %s: ", a.ID, full)) != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

// Two files hold the text "same", so the hash cannot decide for a.md and its name does: c1/a.md is
// the one file so called. Both n.md orphans then point by name at z/n.md, which can be claimed
// once, leaving the other orphan unresolved. With c2/other.md left over for indexing, the counts
// are 2 repaired, 1 indexed, 1 unresolved.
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
  ExpectCounts(Reconcile(), 2, 1, 1);
  EXPECT_EQ(Row("personal/post/c1/a.md").ID, a.ID);
  const uint64_t n_id = Row("personal/post/z/n.md").ID;
  // Which of the two orphans gets the file is left open on purpose; the rule checked is that
  // exactly one of them does.
  EXPECT_TRUE(n_id == n1.ID || n_id == n2.ID);
  EXPECT_TRUE(Indexed("personal/post/c2/other.md"));
}

// Three files qualify: new.md, plain/p.md and system/guide.md. The others each break one rule: a
// dot name or a dot folder, an extension that is not lower-case .md, a place outside the two
// walked trees, a symbolic link, or a nested vault.
TEST_F(ReconcileTest, OnlyVisibleMarkdownOfPostAndSystemIsIndexed) {
  Put("personal/post/new.md", "# New");
  Put("system/guide.md", "# Guide");
  Put("personal/post/.hidden/h.md", "h");
  Put("personal/post/.x.md", "x");
  Put("personal/post/upper.MD", "u");
  Put("personal/whiteboard/w.md", "w");
  Put("outside.md", "o");
  fs::create_directories(vault_.Full("elsewhere"));
  Put("elsewhere/linked.md", "l");
  // The targets are ordinary Markdown that would be indexed if links were followed, so a row at
  // either link's path means the walk went through it.
  fs::create_directory_symlink(vault_.Full("elsewhere"), vault_.Full("personal/post/link"));
  fs::create_symlink(vault_.Full("elsewhere/linked.md"), vault_.Full("personal/post/l.md"));
  // A vault at rest inside this one (it holds a .qel folder of its own) is
  // not walked; a file that is merely named .qel does not make one.
  Put("personal/post/inner/.qel/qel.db", "db");
  Put("personal/post/inner/personal/post/n.md", "n");
  Put("personal/post/inner/top.md", "t");
  Put("personal/post/plain/.qel", "not a folder");
  Put("personal/post/plain/p.md", "p");
  ExpectCounts(Reconcile(), 0, 3, 0);
  EXPECT_TRUE(Indexed("personal/post/new.md"));
  EXPECT_TRUE(Indexed("personal/post/plain/p.md"));
  EXPECT_FALSE(Indexed("personal/post/inner/top.md"));
  EXPECT_FALSE(Indexed("personal/post/inner/personal/post/n.md"));
  EXPECT_EQ(Row("system/guide.md").Category, "system");
  for (const char* rel :
       {"personal/post/.hidden/h.md", "personal/post/.x.md", "personal/post/upper.MD", "personal/whiteboard/w.md",
        "outside.md", "personal/post/link/linked.md", "personal/post/l.md"}) {
    EXPECT_FALSE(Indexed(rel)) << rel;
  }
}

// Covers the gap between looking at an entry and opening it. A walk that relied on the earlier
// look would open "swap" through the link and index e.md under a path where no such file belongs.
TEST_F(ReconcileTest, AFolderSwappedForALinkDuringTheWalkIsNotWalkedInto) {
  Put("elsewhere/e.md", "e");
  Put("personal/post/swap/s.md", "s");
  Put("personal/post/n.md", "n");
  // Once the walk has seen "swap" as a folder, it is moved out and a link
  // to another folder put in its place.
  std::atomic<bool> swapped{false};
  FileSystem swapping = DefaultFileSystem();
  // The real call comes first, so the walk is told "swap" is a folder, and the exchange follows
  // before it can open it. Top folders may be walked on several threads, so the atomic exchange
  // makes sure the swap is done once.
  swapping.fstatat = [&, real = swapping.fstatat](int dir, const std::string& name, struct stat* st, int flags) {
    const int r = real(dir, name, st, flags);
    if (name == "swap" && !swapped.exchange(true)) {
      fs::rename(vault_.Full("personal/post/swap"), vault_.Full("moved"));
      fs::create_directory_symlink(vault_.Full("elsewhere"), vault_.Full("personal/post/swap"));
    }
    return r;
  };
  ReconcileCounts counts;
  {
    ScopedFileSystemOverride use(swapping);
    counts = Reconcile();
  }
  ASSERT_TRUE(swapped.load());
  // Just n.md counts. The original folder now lies at "moved" in the vault's root and "elsewhere"
  // lies beside it, both outside the walked trees.
  ExpectCounts(counts, 0, 1, 0);
  EXPECT_TRUE(Indexed("personal/post/n.md"));
  EXPECT_FALSE(Indexed("personal/post/swap/e.md"));
  EXPECT_FALSE(Indexed("personal/post/swap/s.md"));
}

// An unreadable folder says nothing about its files, so their rows must not be taken for orphans:
// unresolved stays 0 and kept.md keeps its id. The new file in it is missed for this pass and
// picked up by the next one that can read the folder, while the readable neighbour is indexed at
// once.
TEST_F(ReconcileTest, AFolderThatCannotBeReadIsLeftOutAndItsRowsKept) {
  const Document kept = Save("personal/post/bad/kept.md", "# Kept");
  Put("personal/post/bad/new.md", "new in the unreadable folder");
  Put("personal/post/good/new.md", "new in a readable one");
  FaultyFileSystem fake;
  fake.FailPath(FaultyFileSystem::Op::kReadDir, vault_.Full("personal/post/bad"), EIO);
  ReconcileCounts counts;
  {
    ScopedFileSystemOverride use(fake.fs());
    counts = Reconcile();
  }
  // Shows that the walk did read folders through the replaced file system; otherwise the counts
  // below could hold without the fault having been met.
  EXPECT_GT(fake.calls(FaultyFileSystem::Op::kReadDirFd), 0);
  ExpectCounts(counts, 0, 1, 0);
  EXPECT_TRUE(Indexed("personal/post/good/new.md"));
  EXPECT_FALSE(Indexed("personal/post/bad/new.md"));
  EXPECT_EQ(Row("personal/post/bad/kept.md").ID, kept.ID);
  // Readable again, the folder's new file is found.
  ExpectCounts(Reconcile(), 0, 1, 0);
  EXPECT_TRUE(Indexed("personal/post/bad/new.md"));
  EXPECT_EQ(Row("personal/post/bad/kept.md").ID, kept.ID);
}

// Joins seconds and nanoseconds into one count, the form FileMtime is compared in. The widening to
// 64 bits comes before the multiplication, since seconds times 1000000000 would not fit in 32. A
// failed stat leaves the zeroed struct, so the result is 0 along with a test failure.
int64_t MtimeNs(const std::string& full) {
  struct stat st {};
  EXPECT_EQ(::stat(full.c_str(), &st), 0) << full;
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// UTIME_OMIT leaves the access time alone. The count is split back into its parts, so 1500000000
// becomes 1 second and 500000000 nanoseconds; it must not be negative, as the remainder would be
// too. A failed assertion returns from this helper but does not end the calling test.
void SetMtimeNs(const std::string& full, int64_t ns) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, 0), 0) << full;
}

// The cases differ in what gives the change away. longer.md has another size; same-size.md has the
// old size and time, so its text has to be read; touched.md and unstamped.md have stamps that do
// not fit but the same text. Each row must end with the file's hash, size and time while keeping
// its id.
TEST_F(ReconcileTest, EveryRowEndsDescribingItsFile) {
  constexpr int64_t kHour = int64_t{3600} * 1000000000;
  struct Case {
    const char* rel;
    const char* saved;
    std::function<void(const std::string& full)> change;
    bool reindexed;
  };
  const Case cases[] = {
      // Another program's edit, or a save killed after its file was in
      // place and before its row was written.
      {"personal/post/longer.md", "first", [&](const std::string& f) { WriteOutside(f, "first, and more"); }, true},
      // The same size and its time put back: the row was written too soon
      // after its file for the time to tell, so the text decides.
      {"personal/post/same-size.md", "abcd",
       [&](const std::string& f) {
         // The time is taken before the write and put back after it. Both texts are four bytes
         // long, so size and time match the row and just the content differs.
         const int64_t m = MtimeNs(f);
         WriteOutside(f, "wxyz");
         SetMtimeNs(f, m);
       },
       true},
      {"personal/post/touched.md", "same", [&](const std::string& f) { SetMtimeNs(f, MtimeNs(f) - kHour); }, false},
      {"personal/post/unstamped.md", "from before the stamps",
       [&](const std::string&) {
         ASSERT_TRUE(vault_.db()
                         .Exec("UPDATE documents SET file_mtime = 0, file_checked = 0 WHERE rel_path = ?",
                               {std::string("personal/post/unstamped.md")})
                         .ok());
       },
       false},
      {"system/kept.md", "kept", nullptr, false},
  };
  std::map<std::string, uint64_t> ids;
  for (const Case& c : cases) {
    ids[c.rel] = Save(c.rel, c.saved).ID;
    if (c.change) c.change(vault_.Full(c.rel));
  }
  ReconcileCounts counts = Reconcile();
  // Two rows, longer.md and same-size.md, held another text. touched.md and unstamped.md had their
  // text read and found equal, so they take new stamps without counting here.
  EXPECT_EQ(counts.reindexed, 2);
  ExpectCounts(counts, 0, 0, 0);
  for (const Case& c : cases) {
    const std::string text = Slurp(vault_.Full(c.rel));
    const Document row = Row(c.rel);
    EXPECT_EQ(row.ID, ids[c.rel]) << c.rel;
    EXPECT_EQ(row.ContentHash, HashContent(text)) << c.rel;
    EXPECT_EQ(FtsText(row.ID), text) << c.rel;
    EXPECT_EQ(row.FileSize, static_cast<int64_t>(text.size())) << c.rel;
    EXPECT_EQ(row.FileMtime, MtimeNs(vault_.Full(c.rel))) << c.rel;
  }
  // A row checked well after its file's last change is taken on its size
  // and time alone: the next open reads nothing of it.
  const std::string touched = vault_.Full("personal/post/touched.md");
  // The pass above recorded a time an hour older than its own look at the file, far enough apart
  // to be relied on. "SAME" is as long as "same" and the time is put back, so the change goes
  // unseen; the old hash staying in the row proves that the text was not read.
  const int64_t m = MtimeNs(touched);
  WriteOutside(touched, "SAME");
  SetMtimeNs(touched, m);
  EXPECT_EQ(Reconcile().reindexed, 0);
  EXPECT_EQ(Row("personal/post/touched.md").ContentHash, HashContent("same"));
}

// Seven folders give seven edited files. All but "h" add two new ones and two more lie between the
// folders, which makes 14 to index. The threads may finish in any order, yet the new ids must
// follow the names.
TEST_F(ReconcileTest, FoldersWalkedAtOnceFindEveryNewAndChangedFileInNameOrder) {
  // Top folders are walked on several threads: files beside and between
  // them, nested folders, and a folder with nothing new.
  std::vector<std::string> fresh, edited;
  for (const char* dir : {"a", "b/deep", "c", "d", "e/f/g", "h", "i"}) {
    const std::string base = std::string("personal/post/") + dir;
    Save(base + "/old.md", "old " + base);
    edited.push_back(base + "/old.md");
    if (std::string(dir) == "h") continue;
    fresh.push_back(base + "/new.md");
    fresh.push_back(base + "/zz.md");
  }
  fresh.push_back("personal/post/b0.md");
  fresh.push_back("personal/post/zzz.md");
  // Sorting whole paths gives the order expected of the walk: "b/deep/new.md" comes before "b0.md"
  // because "/" sorts before "0".
  std::sort(fresh.begin(), fresh.end());
  for (const std::string& rel : fresh) Put(rel, "new " + rel);
  for (const std::string& rel : edited) WriteOutside(vault_.Full(rel), "edited " + rel);
  const ReconcileCounts counts = Reconcile();
  ExpectCounts(counts, 0, static_cast<int>(fresh.size()), 0);
  EXPECT_EQ(counts.reindexed, static_cast<int>(edited.size()));
  ExpectNewInWalkOrder(fresh);
  for (const std::string& rel : edited) EXPECT_EQ(FtsText(Row(rel).ID), "edited " + rel);
}

// Of 700 numbered files, the 100 with i % 7 == 3 are held back as new. Two subfolders add a file
// each, so the first pass indexes 702 - 100 = 602. Of the 14 multiples of 50, 150 and 500 are
// among the new ones, which leaves 12 edited files.
TEST_F(ReconcileTest, ALargeFolderLookedAtOnSeveralThreadsKeepsTheWalkOrder) {
  // More entries than one thread looks at: rows, new files, files edited
  // outside, subfolders between them, and what the walk passes by.
  auto name = [](int i) {
    // Padding to four digits makes name order equal to number order; without it "10" would sort
    // before "9" and walk_order would be wrong.
    std::string n = std::to_string(i);
    return "personal/post/big/" + std::string(4 - n.size(), '0') + n;
  };
  std::vector<std::string> walk_order, fresh, edited;
  for (int i = 0; i < 700; ++i) {
    const std::string rel = name(i) + ".md";
    walk_order.push_back(rel);
    if (i % 7 == 3) {
      fresh.push_back(rel);
    } else {
      Put(rel, "old " + rel);
      if (i % 50 == 0) edited.push_back(rel);
    }
    if (i == 100 || i == 500) {
      walk_order.push_back(name(i) + "x/in.md");  // "0100x" comes after "0100.md"
      Put(walk_order.back(), "old in");
    }
  }
  Put("personal/post/big/.hidden.md", "hidden");
  Put("personal/post/big/notes.txt", "not markdown");
  ExpectCounts(Reconcile(), 0, static_cast<int>(walk_order.size() - fresh.size()), 0);
  for (const std::string& rel : fresh) Put(rel, "new " + rel);
  for (const std::string& rel : edited) WriteOutside(vault_.Full(rel), "edited outside " + rel);
  std::optional<std::vector<RecentDoc>> recent;
  const ReconcileCounts counts = reconcileIndex(Context::Background(), vault_.session(), nullptr, &recent);
  ExpectCounts(counts, 0, static_cast<int>(fresh.size()), 0);
  EXPECT_EQ(counts.reindexed, static_cast<int>(edited.size()));
  ExpectNewInWalkOrder(fresh);
  for (const std::string& rel : edited) EXPECT_EQ(FtsText(Row(rel).ID), "edited outside " + rel);
  EXPECT_FALSE(Indexed("personal/post/big/.hidden.md"));
  ASSERT_TRUE(recent.has_value());
  std::vector<std::string> listed;
  for (const RecentDoc& d : *recent) listed.push_back(d.RelPath);
  // The recent list covers old, new and edited files alike, 702 in all, and keeps the walk's order
  // although several threads looked at the entries.
  EXPECT_EQ(listed, walk_order);
}

// The walk of an unchanged vault hands the tag sidecars it saw to the tag
// step, which makes the rows follow them without listing the folders again;
// a pass that changed something hands over nothing, and the step lists the
// folders itself.
TEST_F(ReconcileTest, TheWalkOfAnUnchangedVaultListsTheTagSidecarsForTheTagStep) {
  // The documents are saved in the order the paths are listed, so their ids rise in that order,
  // which the expected list of rows to look at relies on.
  const std::vector<std::string> docs = {"personal/post/a.md", "personal/post/b.md", "personal/post/sub/c.md",
                                         "system/d.md"};
  for (const std::string& rel : docs) {
    Save(rel, "text of " + rel);
    // Long unchanged, so that the pass below only looks at it.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, vault_.Full(rel).c_str(), past, 0), 0);
  }
  // Writing the new times is itself a change to the rows. Doing it here leaves the next pass with
  // nothing to write, the condition for the listing to be filled.
  Reconcile();  // the rows take the files' times
  // Sidecars written outside the program, which the rows do not know yet,
  // and a column whose sidecar is gone.
  WriteOutside(docTagsSidecarPath(vault_.paths(), "personal/post/a.md"), R"(["x"])");
  WriteOutside(docTagsSidecarPath(vault_.paths(), "personal/post/sub/c.md"), R"(["y","z"])");
  // This row has a tag but no sidecar. The walk cannot name it from a sidecar, so it is absent
  // from the rows expected below; the tag step has to find it through its filled column and clear
  // it.
  ASSERT_FALSE(UpdateManualTags(vault_.db(), Row("system/d.md").ID, "q"));
  SidecarListing listing;
  ExpectCounts(reconcileIndex(Context::Background(), vault_.session(), &listing), 0, 0, 0);
  ASSERT_NE(listing.RowsToLookAt(), nullptr);
  EXPECT_EQ(*listing.RowsToLookAt(),
            (std::vector<uint64_t>{Row("personal/post/a.md").ID, Row("personal/post/sub/c.md").ID}));
  struct Folder {
    const char* rel;
    std::vector<std::string> sidecars;
  };
  for (const Folder& f : {Folder{"personal/post", {".a.md.tags.json"}},
                          Folder{"personal/post/sub", {".c.md.tags.json"}}, Folder{"system", {}}}) {
    // A folder that was read but holds no sidecar, such as "system", gives an empty set, while a
    // folder that was not listed gives null. The two must stay apart: the first says the tags are
    // gone, the second that the folder still has to be read.
    const std::unordered_set<std::string>* names = listing.Find(f.rel);
    ASSERT_NE(names, nullptr) << f.rel;
    EXPECT_EQ(*names, std::unordered_set<std::string>(f.sidecars.begin(), f.sidecars.end())) << f.rel;
  }
  ReconcileDocTags(BootJob{Context::Background(), vault_.session()}, &listing);
  EXPECT_EQ(Row("personal/post/a.md").ManualTags, "x");
  EXPECT_EQ(Row("personal/post/sub/c.md").ManualTags, "y,z");
  EXPECT_EQ(Row("personal/post/b.md").ManualTags, "");
  EXPECT_EQ(Row("system/d.md").ManualTags, "");  // a tagged row is looked at too

  // A file edited outside: the pass indexes it again, and lists nothing.
  WriteOutside(vault_.Full("personal/post/b.md"), "edited");
  WriteOutside(docTagsSidecarPath(vault_.paths(), "personal/post/b.md"), R"(["w"])");
  SidecarListing after_change;
  EXPECT_EQ(reconcileIndex(Context::Background(), vault_.session(), &after_change).reindexed, 1);
  EXPECT_EQ(after_change.Find("personal/post"), nullptr);
  EXPECT_EQ(after_change.RowsToLookAt(), nullptr);
  ReconcileDocTags(BootJob{Context::Background(), vault_.session()}, &after_change);
  EXPECT_EQ(Row("personal/post/b.md").ManualTags, "w");
}

// The context is cancelled before the call, so the pass ends ahead of its matching and returns
// zeros, and the waiting file stays without a row.
TEST_F(ReconcileTest, ACancelledContextChangesNothing) {
  Put("personal/post/new.md", "# New");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  ExpectCounts(reconcileIndex(ctx, vault_.session()), 0, 0, 0);
  EXPECT_FALSE(Indexed("personal/post/new.md"));
}

// One document's rebuild returns 1, takes the text from disk and empties MetaHash so that the
// metadata is due again. A path with no file, or one climbing out of the vault, gives an error
// instead of a count.
TEST_F(ReconcileTest, RebuildOfOneDocumentReindexesAndHandsItToTheWorker) {
  const Document a = Save("personal/post/a.md", "first");
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), a.ID, "s", "t", a.ContentHash).ok());
  Put("personal/post/a.md", "edited outside");
  stopDocMetaWork(vault_.session());
  Result<int> n = RebuildIndex(vault_.session(), "personal/post/a.md");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  const Document row = Row("personal/post/a.md");
  EXPECT_EQ(row.ContentHash, HashContent("edited outside"));
  EXPECT_EQ(row.MetaHash, "");
  EXPECT_EQ(DocMetaPendingForTest(vault_.session()), 1u);
  EXPECT_FALSE(RebuildIndex(vault_.session(), "personal/post/missing.md").ok());
  EXPECT_FALSE(RebuildIndex(vault_.session(), "../escape.md").ok());
}

// The count of 3 includes c.md, which has no row until the reconcile inside the rebuild indexes
// it, so the rows must be counted after that step.
TEST_F(ReconcileTest, RebuildOfTheVaultReconcilesAndCountsEveryRow) {
  Save("personal/post/a.md", "a");
  Save("personal/post/b.md", "b");
  Put("personal/post/c.md", "c");  // written by another program
  Result<int> n = RebuildIndex(vault_.session(), "");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(Indexed("personal/post/c.md"));
  EXPECT_EQ(Row("personal/post/a.md").MetaHash, "");
}

// Everything the index holds of the documents, in a comparable form.
std::vector<std::string> IndexContents(Database& db) {
  // Ids are compared, so two vaults are equal just when their documents were indexed in the same
  // order. File times are left out, because the two sets of files are written at different
  // moments. A link's own id serves for ordering but is not printed.
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT id, title, rel_path, category, file_size, tags, manual_tags, content_hash, meta_hash, vec_hash "
        "FROM documents ORDER BY id",
        "SELECT rowid, title, content, tags FROM documents_fts ORDER BY rowid",
        "SELECT src_doc_id, target_doc_id, target_raw FROM doc_links ORDER BY src_doc_id, id"}) {
    EXPECT_FALSE(db.Query(sql, {}, [&](const DbRow& row) {
      std::string line;
      for (int c = 0; c < row.ColumnCount(); ++c) line += row.Text(c) + "|";
      out.push_back(std::move(line));
      return Error();
    }));
  }
  return out;
}

// The terms of both full-text tables with the number of rows holding each,
// and the rows the substring index names for a few texts.
std::vector<std::string> TermsAndGrams(Database& db) {
  // Catches what comparing the stored columns cannot: a term or gram missing from an index
  // although the text is there. The vocabulary tables live in the temp schema, so they are not
  // written to the vault's database file, and IF NOT EXISTS allows a second call on one
  // connection.
  std::vector<std::string> out;
  for (const char* table : {"documents_fts", "documents_grams"}) {
    const std::string vocab = std::string("temp.vocab_") + table;
    EXPECT_TRUE(
        db.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + vocab + " USING fts5vocab(main, " + table + ", 'row')").ok());
    EXPECT_FALSE(db.Query("SELECT term, doc FROM " + vocab + " ORDER BY term", {}, [&](const DbRow& row) {
      out.push_back(std::string(table) + ":" + row.Text(0) + "|" + row.Text(1));
      return Error();
    }));
  }
  // The texts cross or cut words, such as "lish te" in "English text" and "ord4" in "word4", so
  // they exercise the substring index and not whole-word terms.
  for (const char* text : {"lish te", "索引", "ord4", "note 1"}) {
    std::string rows = std::string(text) + ":";
    EXPECT_FALSE(db.Query("SELECT rowid FROM documents_grams WHERE documents_grams MATCH ? ORDER BY rowid",
                          {GramMatch(text).value_or("")}, [&](const DbRow& row) {
                            rows += row.Text(0) + ",";
                            return Error();
                          }));
    out.push_back(rows);
  }
  return out;
}

// Writes the vault of ABulkBuild... below into `vaults`: 150 new files in
// mixed English and Chinese, linking forwards, backwards and to nothing.
std::vector<std::string> PutMixedNotes(int n, const std::vector<TestVault*>& vaults) {
  // The paths come back in name order, which is the walk's order, so indexing them one at a time
  // gives the same ids. Note i links seven ahead and seven back, wrapping round: with n = 700,
  // note 0 links to n0007 and n0693. Adding n before subtracting keeps the number from going
  // negative, which needs n to be at least 7.
  std::vector<std::string> rels;
  for (int i = 0; i < n; ++i) {
    const std::string name = Sprintf("n%04d", i);
    const std::string text = Sprintf("# Note %d\n%s 知识库 第%d篇 word%d shared\n[[n%04d]] [x](n%04d.md) [[gone%d]]\n",
                                     i, i % 3 == 0 ? "搜索引擎的索引" : "plain English text", i % 7, i % 50,
                                     (i + 7) % n, (i + n - 7) % n, i % 5);
    rels.push_back("personal/post/" + name + ".md");
    for (TestVault* v : vaults) {
      fs::create_directories(fs::path(v->Full(rels.back())).parent_path());
      std::ofstream(v->Full(rels.back())) << text;
    }
  }
  return rels;
}

// 700 files pass the threshold of 100, so the bulk path runs, and a commit interval of one
// millisecond splits it into many transactions. The second vault gets the same files through
// EnsureDocIndexed, and neither the threads nor the commit borders may show in the result.
TEST_F(ReconcileTest, AFillOnSeveralThreadsHoldsTheTermsAndGramsOfOneByOneIndexing) {
  // Several pieces read ahead, and commits of a few documents each.
  SetBulkIndexThresholdForTest(100);
  SetFillCommitsForTest(std::chrono::milliseconds(1), nullptr);
  TestVault single("reconcile_single");
  const std::vector<std::string> rels = PutMixedNotes(700, {&vault_, &single});
  ExpectCounts(Reconcile(), 0, 700, 0);
  SetFillCommitsForTest(std::chrono::milliseconds(0), nullptr);
  SetBulkIndexThresholdForTest(0);
  for (const std::string& rel : rels) ASSERT_TRUE(EnsureDocIndexed(single.session(), rel).ok()) << rel;
  EXPECT_EQ(IndexContents(vault_.db()), IndexContents(single.db()));
  EXPECT_EQ(TermsAndGrams(vault_.db()), TermsAndGrams(single.db()));
  // The merge settings are the defaults again, and the merges held
  // during the fill are due.
  const std::map<std::string, std::string> defaults = {
      {"automerge", "4"}, {"crisismerge", "16"}, {"hashsize", "1048576"}};
  // The config table holds settings that were written at some time. A key the map lacks makes `at`
  // throw, so an unexpected setting left behind cannot pass unnoticed.
  EXPECT_FALSE(
      vault_.db().Query("SELECT k, v FROM documents_fts_config WHERE k != 'version'", {}, [&](const DbRow& row) {
        EXPECT_EQ(row.Text(1), defaults.at(row.Text(0))) << row.Text(0);
        return Error();
      }));
  Result<bool> merged = MergeFtsSegments(vault_.db(), 500);
  ASSERT_TRUE(merged.ok());
  EXPECT_FALSE(*merged);
}

// The fill may have read a file's old text ahead of time when the save replaces it. The saved text
// must win in the row, the full-text index and on disk, and the save must get in before the fill
// is over.
TEST_F(ReconcileTest, ASaveDuringTheFillIsKeptAndWaitsForOneCommit) {
  SetBulkIndexThresholdForTest(100);
  const std::vector<std::string> rels = PutMixedNotes(600, {&vault_});
  // Without a save to let in, the whole fill is one transaction. The save
  // starts after the fill's first document and waits for the database.
  std::atomic<bool> saved{false};
  int documents = 0, documents_after_save = 0;
  std::thread saver;
  // With an interval of an hour, elapsed time cannot cause a commit, so a save that gets through
  // shows that the fill gave way to a waiter. The hook holds the fill at its first document until
  // the saver is waiting or done, which keeps the outcome from depending on thread timing.
  SetFillCommitsForTest(std::chrono::hours(1), [&] {
    if (saved) ++documents_after_save;
    if (++documents != 1) return;
    saver = std::thread([&] {
      EXPECT_TRUE(SaveDoc(vault_.session(), rels.back(), "saved while filling").ok());
      EXPECT_TRUE(SaveDoc(vault_.session(), rels[1], "saved too").ok());
      saved = true;
    });
    while (!vault_.db().OthersWaiting() && !saved) std::this_thread::yield();
  });
  const ReconcileCounts counts = Reconcile();
  SetFillCommitsForTest(std::chrono::milliseconds(0), nullptr);
  SetBulkIndexThresholdForTest(0);
  saver.join();
  EXPECT_EQ(counts.indexed, 600);
  // Stays 0 if the save got the database after the last document, since `saved` would then still
  // be false at each call of the hook.
  EXPECT_GT(documents_after_save, 0) << "the save waited for the whole fill";
  for (const auto& [rel, text] :
       std::vector<std::pair<std::string, std::string>>{{rels.back(), "saved while filling"}, {rels[1], "saved too"}}) {
    const Document row = Row(rel);
    EXPECT_EQ(row.ContentHash, HashContent(text)) << rel;
    EXPECT_EQ(FtsText(row.ID), text) << rel;
    EXPECT_EQ(Slurp(vault_.Full(rel)), text);
  }
  EXPECT_EQ(Reconcile().reindexed, 0);
}

// Cancelling at the 250th document keeps what was written: rels[249] is the last one indexed and
// rels[250] the first one left. The next pass takes the other 350, and the vault must then equal
// one indexed without a break.
TEST_F(ReconcileTest, ACloseDuringTheFillStopsItAndTheNextOpenIndexesTheRest) {
  SetBulkIndexThresholdForTest(100);
  TestVault single("reconcile_single");
  const std::vector<std::string> rels = PutMixedNotes(600, {&vault_, &single});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int documents = 0;
  // A structured binding cannot be captured by name before C++20, so `cancel` is copied into the
  // lambda explicitly.
  SetFillCommitsForTest(std::chrono::milliseconds(1), [&, cancel = cancel] {
    if (++documents == 250) cancel();
  });
  const ReconcileCounts stopped = reconcileIndex(ctx, vault_.session());
  SetFillCommitsForTest(std::chrono::milliseconds(0), nullptr);
  EXPECT_EQ(documents, 250);
  EXPECT_EQ(stopped.indexed, 250);
  EXPECT_FALSE(Indexed(rels[250]));
  // The merge settings are put back on the way out.
  EXPECT_EQ(FtsAutomerge(vault_.db()).value_or(0), 4);
  ExpectCounts(Reconcile(), 0, 350, 0);
  SetBulkIndexThresholdForTest(0);
  // The links of what was written before the close are made by the open's
  // link sweep.
  sweepDocLinks(vault_.session());
  for (const std::string& rel : rels) ASSERT_TRUE(EnsureDocIndexed(single.session(), rel).ok()) << rel;
  EXPECT_EQ(IndexContents(vault_.db()), IndexContents(single.db()));
  EXPECT_EQ(TermsAndGrams(vault_.db()), TermsAndGrams(single.db()));
}

// The 150 files meet the threshold of 150 exactly. Besides equal contents, searches in both vaults
// must return the same documents in the same order with the same snippets.
TEST_F(ReconcileTest, ABulkBuildIndexesAsOneByOneIndexingDoesAndPutsItsSettingsBack) {
  // Enough new files for the bulk settings and two batches, in mixed
  // English and Chinese, linking forwards, backwards and to nothing.
  SetBulkIndexThresholdForTest(150);
  TestVault single("reconcile_single");
  std::vector<std::string> rels;
  for (int i = 0; i < 150; ++i) {
    const std::string name = Sprintf("n%04d", i);
    const std::string text = Sprintf("# Note %d\n%s 知识库 第%d篇 word%d shared\n[[n%04d]] [x](n%04d.md) [[gone%d]]\n",
                                     i, i % 3 == 0 ? "搜索引擎的索引" : "plain English text", i % 7, i % 50,
                                     (i + 7) % 150, (i + 143) % 150, i % 5);
    rels.push_back("personal/post/" + name + ".md");
    Put(rels.back(), text);
    fs::create_directories(fs::path(single.Full(rels.back())).parent_path());
    std::ofstream(single.Full(rels.back())) << text;
  }
  // Stands for a setting left by a build that did not finish. The pass must end at the default of
  // 4, so putting back the value it found would fail.
  ASSERT_TRUE(vault_.db().Exec("INSERT INTO documents_fts(documents_fts, rank) VALUES('automerge', 16)").ok());
  ExpectCounts(Reconcile(), 0, 150, 0);
  SetBulkIndexThresholdForTest(0);
  for (const std::string& rel : rels) ASSERT_TRUE(EnsureDocIndexed(single.session(), rel).ok()) << rel;

  EXPECT_EQ(IndexContents(vault_.db()), IndexContents(single.db()));
  for (const std::vector<std::string>& terms : std::vector<std::vector<std::string>>{
           {"shared"}, {"word7"}, {"索引"}, {"知识"}, {"第3篇"}, {"Note 12"}, {"english", "搜索"}, {"gone"}}) {
    Result<std::vector<FtsHit>> bulk = SearchFTS(vault_.db(), "", terms, 20);
    Result<std::vector<FtsHit>> one = SearchFTS(single.db(), "", terms, 20);
    ASSERT_TRUE(bulk.ok() && one.ok());
    // Without this, two empty results would count as equal and the comparison would prove nothing.
    ASSERT_FALSE(bulk->empty()) << terms[0];
    ASSERT_EQ(bulk->size(), one->size()) << terms[0];
    for (size_t i = 0; i < bulk->size(); ++i) {
      EXPECT_EQ((*bulk)[i].id, (*one)[i].id) << terms[0];
      EXPECT_EQ((*bulk)[i].snippet, (*one)[i].snippet) << terms[0];
    }
  }
  // The merge setting left behind before the build is the default again,
  // as is the checkpoint interval.
  EXPECT_EQ(FtsAutomerge(vault_.db()).value_or(0), 4);
  int64_t checkpoint = 0;
  EXPECT_FALSE(vault_.db().Query("PRAGMA wal_autocheckpoint", {}, [&](const DbRow& row) {
    checkpoint = row.Int(0);
    return Error();
  }));
  EXPECT_EQ(checkpoint, 1000);
}

}  // namespace
}  // namespace qel
