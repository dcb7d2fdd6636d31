/*
 * Runs moves, renames, folder operations and deletes on a test vault's real files and database,
 * then checks the stores that name an entry by its path. Documents made with Save go through
 * SaveDoc and so have rows, while those written with std::ofstream are bare files. Failures come
 * from a file system swapped in for an inner block only, so the setup before it and the checks
 * after it see the normal one. Where a test loops over cases, the later cases work on what the
 * earlier ones left on disk.
 */
#include "service/documents/docmove.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "models/doclink.h"
#include "models/document.h"
#include "models/trash.h"
#include "service/documents/document.h"
#include "service/documents/favfile.h"
#include "service/documents/favorite.h"
#include "service/documents/orderfile.h"
#include "service/documents/recent.h"
#include "service/documents/revision.h"
#include "service/documents/tagfile.h"
#include "service/documents/trash.h"
#include "service/documents/version.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class DocMoveTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_.MakeCurrent(); }
  const VaultSession& s() { return vault_.session(); }
  // An ASSERT in a helper ends the helper only: a failed save marks the test as failed, but the
  // calling test runs on.
  void Save(const std::string& rel, const std::string& text) { ASSERT_FALSE(SaveDoc(s(), rel, text)) << rel; }
  // 0 stands for "no row", and a failed lookup gives 0 too. Tests use it to show that a path has
  // no document.
  uint64_t Id(const std::string& rel) {
    Result<Document> d = FindDocByPath(vault_.db(), rel);
    return d.ok() ? d->ID : 0;
  }
  // Reads the favourites file itself and keeps its order, so a test can see whether an entry kept
  // its place. A file that cannot be read, or has no document list, gives an empty result.
  std::vector<std::string> FavPaths() {
    std::vector<std::string> out;
    Result<favoritesFile> f = readFavoritesFile(favoritesFilePath(vault_.paths()));
    if (f.ok() && f->documents) {
      for (const favoriteEntry& e : *f->documents) out.push_back(e.path);
    }
    return out;
  }
  std::vector<std::string> RecentPaths() {
    std::vector<std::string> out;
    Result<std::vector<RecentDoc>> r = ListRecentDocs(s(), 50);
    if (r.ok()) {
      for (const RecentDoc& d : *r) out.push_back(d.RelPath);
    }
    return out;
  }
  TestVault vault_;
};

// One refusal per row. The expected text is compared as a prefix, so a row may leave out the
// variable tail, as the missing-source row does after its colon.
TEST_F(DocMoveTest, MoveChecksComeBeforeAnyChange) {
  Save("personal/post/a.md", "a");
  Save("personal/post/ab.md", "ab");
  Save("personal/post/a/b/x.md", "x");
  Save("personal/post/d/a.md", "other");
  struct Case {
    std::string src, dst, want_err;
  } cases[] = {
      {"personal/post/a.md", "personal/post", "已在目标目录中，无需移动"},
      {"personal/post/a", "personal/post/a/b", "不能移动到自身或其子目录"},
      {"personal/post/a", "personal/post/a", "不能移动到自身或其子目录"},
      {"personal/x.md", "personal/post", "仅支持移动 personal/post 下的内容"},
      {"personal/post/a.md", "system", "目标目录必须位于 personal/post 下"},
      {"personal/post/none.md", "personal/post/a", "源路径不存在: "},
      {"personal/post/a.md", "personal/post/none", "目标目录不存在: personal/post/none"},
      {"personal/post/a.md", "personal/post/d", "目标位置已存在同名项: personal/post/d/a.md"},
  };
  for (const Case& c : cases) {
    MoveResult r = MoveEntry(s(), c.src, c.dst);
    // MoveResult sets path as soon as the entry has its new place, so an empty path shows that the
    // refusal came before the rename.
    EXPECT_TRUE(r.path.empty()) << c.src;
    EXPECT_TRUE(r.err.message().starts_with(c.want_err)) << c.src << " -> " << r.err.message();
  }
  EXPECT_EQ(ReadFile(vault_.Full("personal/post/d/a.md")).value_or(""), "other");
  // The source begins with the text of the target folder, "personal/post/a", yet lies beside that
  // folder and not in it. A plain prefix comparison could take it for already being there. The
  // backslashes come back as "/" in the resulting path.
  MoveResult r = MoveEntry(s(), "personal\\post\\ab.md", "personal/post/a");  // whole elements compared
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.path, "personal/post/a/ab.md");
}

// The sibling a2.md shares the text "personal/post/a" with the moved folder. A rewrite that
// matched on that text without the following "/" would turn "personal/post/a2.md" into
// "personal/post/b/a2.md", so each store is checked for the sibling as well where it has an entry.
TEST_F(DocMoveTest, FolderMoveCarriesEveryStoreButNotASibling) {
  Save("personal/post/a/x.md", "x one");
  Save("personal/post/a/x.md", "x two");  // the first text goes to the history
  Save("personal/post/a/sub/y.md", "y");
  Save("personal/post/a2.md", "sibling");
  // The target folder has to exist beforehand; MoveEntry refuses a missing one and does not create
  // it.
  fs::create_directories(vault_.Full("personal/post/b"));
  ASSERT_FALSE(SetManualTags(s(), "personal/post/a/x.md", {"t1"}));
  ASSERT_FALSE(AddFavorite(s(), "personal/post/a/x.md"));
  ASSERT_FALSE(AddFavorite(s(), "personal/post/a2.md"));
  ASSERT_FALSE(writeDirOrderFile(vault_.paths(), "personal/post", {"a2.md", "a", "b"}));
  ASSERT_FALSE(writeDirOrderFile(vault_.paths(), "personal/post/a", {"x.md", "sub"}));
  // The ids are taken before the move. Finding the same id under the new path shows that the row
  // was updated in place, not deleted and inserted again, which would cut off whatever refers to
  // it by id.
  const uint64_t x = Id("personal/post/a/x.md"), y = Id("personal/post/a/sub/y.md"), sib = Id("personal/post/a2.md");

  MoveResult r = MoveEntry(s(), "personal/post/a", "personal/post/b");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.path, "personal/post/b/a");
  EXPECT_EQ(Id("personal/post/b/a/x.md"), x);
  EXPECT_EQ(Id("personal/post/b/a/sub/y.md"), y);
  EXPECT_EQ(Id("personal/post/a2.md"), sib);
  // The moved favourite is rewritten where it stands, so it still comes before the sibling.
  EXPECT_EQ(FavPaths(), (std::vector<std::string>{"personal/post/b/a/x.md", "personal/post/a2.md"}));
  std::vector<std::string> recent = RecentPaths();
  EXPECT_NE(std::find(recent.begin(), recent.end(), "personal/post/b/a/x.md"), recent.end());
  EXPECT_NE(std::find(recent.begin(), recent.end(), "personal/post/a2.md"), recent.end());
  EXPECT_EQ(std::find(recent.begin(), recent.end(), "personal/post/a/x.md"), recent.end());
  // The parent's order file loses "a" and keeps the rest in order. The folder's own order file
  // lists bare child names, so it stays right after travelling along inside the folder.
  EXPECT_EQ(*readDirOrderFile(vault_.paths(), "personal/post"), (std::vector<std::string>{"a2.md", "b"}));
  EXPECT_EQ(*readDirOrderFile(vault_.paths(), "personal/post/b/a"), (std::vector<std::string>{"x.md", "sub"}));
  // Two saves make one older version. The old path must have no history left, or a new document
  // created there would start with the versions of another one.
  EXPECT_EQ(readIndex(s(), "personal/post/b/a/x.md")->versions.size(), 1u);
  EXPECT_TRUE(readIndex(s(), "personal/post/a/x.md")->versions.empty());
  EXPECT_EQ(*readDocTagsSidecar(s(), "personal/post/b/a/x.md"), (std::vector<std::string>{"t1"}));
}

TEST_F(DocMoveTest, RenameAppendsMdAndNeverReplacesAnotherFile) {
  // SaveDoc accepts a second name that differs only in case, which SaveDocRevision refuses for a
  // new document, so the pair can be set up here.
  Save("personal/post/Plan.md", "no heading");
  Save("personal/post/plan.md", "the other plan");
  Save("personal/post/Head.md", "# Kept\n");
  ASSERT_FALSE(SetManualTags(s(), "personal/post/Head.md", {"h"}));
  ASSERT_FALSE(writeDirOrderFile(vault_.paths(), "personal/post", {"Head.md", "Plan.md"}));
  // A case-only rename onto a different file is refused on this
  // case-sensitive file system: nothing is overwritten.
  MoveResult r = RenameEntry(s(), "personal/post/Plan.md", "plan");
  // "plan" becomes "plan.md", which is a different file from Plan.md, so the allowance for
  // changing only the case of an entry's own name does not apply.
  EXPECT_EQ(r.err.message(), "目标位置已存在同名项: personal/post/plan.md");
  EXPECT_EQ(ReadFile(vault_.Full("personal/post/plan.md")).value_or(""), "the other plan");
  EXPECT_EQ(RenameEntry(s(), "personal/post/Plan.md", "Plan.md").err.message(), "名称未变化");
  // Blank names, a path separator and a leading dot are refused. Only the presence of an error is
  // checked, not which one it is.
  for (const char* bad : {"", "  ", "a/b", ".hidden"}) {
    EXPECT_TRUE(RenameEntry(s(), "personal/post/Plan.md", bad).err) << bad;
  }
  r = RenameEntry(s(), "personal/post/Plan.md", "  Draft");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.path, "personal/post/Draft.md");
  // The text has no "# " heading, so the title comes from the file name without ".md" and has to
  // change with the rename. Head.md below has a heading, and its title "Kept" survives.
  EXPECT_EQ(FindDocByPath(vault_.db(), "personal/post/Draft.md")->Title, "Draft");
  // The renamed entry takes over the old one's slot in the order, here the second, and is not
  // appended or dropped.
  EXPECT_EQ(*readDirOrderFile(vault_.paths(), "personal/post"), (std::vector<std::string>{"Head.md", "Draft.md"}));
  // The extension counts in any letter case: "Top.MD" stays as typed and does not become
  // "Top.MD.md".
  r = RenameEntry(s(), "personal/post/Head.md", "Top.MD");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.path, "personal/post/Top.MD");
  EXPECT_EQ(FindDocByPath(vault_.db(), "personal/post/Top.MD")->Title, "Kept");
  // A sidecar is named "." plus the full file name plus ".tags.json", so a rename of the document
  // must rename it too.
  EXPECT_TRUE(FileExists(vault_.Full("personal/post/.Top.MD.tags.json")));
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/.Head.md.tags.json")));
  fs::create_directories(vault_.Full("personal/post/dir"));
  // A folder gets no ".md" appended.
  r = RenameEntry(s(), "personal/post/dir", "folder");
  EXPECT_EQ(r.path, "personal/post/folder");
}

// A new name, by a rename, a move, a new folder or a new document, may
// not join another case of a name in its folder, nor be one Windows
// cannot hold; entries already so named are read, kept and left alone,
// and another case of an entry's own name is the entry.
TEST_F(DocMoveTest, NewNamesNeitherJoinAnotherCaseNorAreWindowsDevices) {
  const std::string kTwin = "service.error.this_folder_already_holds_s_names_may_not_diff_c4a8bc";
  const std::string kDevice = "service.error.s_is_a_device_name_windows_reserves_eec3ad";
  Save("personal/post/Weekly Review.md", "weekly");
  Save("personal/post/other.md", "other");
  Save("personal/post/Projects/a.md", "a");
  Save("personal/post/inbox/weekly review.md", "from elsewhere");
  Save("personal/post/inbox/con.md", "a device name");

  // The name becomes "weekly REVIEW.md", and both it and "Weekly Review.md" fold to "weekly
  // review.md". The message then quotes the entry already there in its own spelling, not the
  // requested one.
  MoveResult r = RenameEntry(s(), "personal/post/other.md", "weekly REVIEW");
  EXPECT_EQ(r.err.id(), kTwin);
  EXPECT_EQ(r.err.message(), "此文件夹中已有“Weekly Review.md”，名称不能仅大小写不同");
  // The device check looks at the part before the first dot, in lower case: "Aux.md" gives "aux".
  EXPECT_EQ(RenameEntry(s(), "personal/post/other.md", "Aux").err.id(), kDevice);
  r = MoveEntry(s(), "personal/post/inbox/weekly review.md", "personal/post");
  EXPECT_EQ(r.err.id(), kTwin);
  // A move keeps the name, but the name is new to the target folder and so is checked again there.
  // A device name tolerated in the inbox cannot spread.
  EXPECT_EQ(MoveEntry(s(), "personal/post/inbox/con.md", "personal/post/Projects").err.id(), kDevice);
  EXPECT_EQ(CreateDir(s(), "personal/post/PROJECTS").id(), kTwin);
  // The elements are checked from the top down. PROJECTS is the first one missing and clashes with
  // Projects, so "deeper" is never reached. In the next call Projects exists and passes, and lpt1
  // is the one refused.
  EXPECT_EQ(CreateDir(s(), "personal/post/PROJECTS/deeper").id(), kTwin);
  EXPECT_EQ(CreateDir(s(), "personal/post/Projects/lpt1").id(), kDevice);
  SavedRevision made = SaveDocRevision(s(), "personal/post/WEEKLY REVIEW.md", "new", kNoRevision);
  EXPECT_EQ(made.err.id(), kTwin);
  // Here the clash is in the parent folder, not in the file name: saving would have to create
  // "projects" beside "Projects".
  EXPECT_EQ(SaveDocRevision(s(), "personal/post/projects/new.md", "new", kNoRevision).err.id(), kTwin);
  EXPECT_EQ(SaveDocRevision(s(), "personal/post/nul.md", "new", kNoRevision).err.id(), kDevice);
  for (const char* left : {"personal/post/other.md", "personal/post/inbox/weekly review.md",
                           "personal/post/inbox/con.md"}) {
    EXPECT_TRUE(FileExists(vault_.Full(left))) << left;
  }
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/PROJECTS")));
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/WEEKLY REVIEW.md")));
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/projects")));
  // Names already there stay usable: read, saved over, renamed away.
  EXPECT_EQ(GetDoc(s(), "personal/post/inbox/con.md")->content, "a device name");
  // Saving over an existing entry creates no name, so the device check does not stand in the way.
  // The rename further down is likewise judged by its new name only, which lets a bad name be left
  // behind.
  Save("personal/post/inbox/con.md", "still here");
  ASSERT_FALSE(CreateDir(s(), "personal/post/Projects"));  // exists: nothing new
  r = RenameEntry(s(), "personal/post/inbox/con.md", "console");
  ASSERT_FALSE(r.err) << r.err.message();
  // Another case of its own name: the entry itself.
  r = RenameEntry(s(), "personal/post/Projects", "projects");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.path, "personal/post/projects");
  EXPECT_EQ(ReadFile(vault_.Full("personal/post/projects/a.md")).value_or(""), "a");
  // Other names are taken as they come.
  for (const char* fine : {"con tent", "COM10", "a.b", "周报"}) {
    // Near misses of the device rule: "con tent" has its space inside the stem, where only
    // trailing spaces are cut, and "COM10" has two digits where one is matched. Each round renames
    // back to "other", so the next finds its source again.
    r = RenameEntry(s(), "personal/post/other.md", fine);
    ASSERT_FALSE(r.err) << fine << ": " << r.err.message();
    ASSERT_FALSE(RenameEntry(s(), r.path, "other").err);
  }
}

// A move or rename whose rename of the file fails leaves the document, its
// row, its tags and its folder's order as they were, and the target free.
TEST_F(DocMoveTest, AMoveOrRenameWhoseFileRenameFailsChangesNothing) {
  Save("personal/post/a.md", "a text");
  Save("personal/post/d/keep.md", "k");
  ASSERT_FALSE(SetManualTags(s(), "personal/post/a.md", {"t"}));
  ASSERT_FALSE(writeDirOrderFile(vault_.paths(), "personal/post", {"a.md", "d"}));
  const uint64_t id = Id("personal/post/a.md");
  struct Case {
    const char* name;
    std::function<MoveResult()> run;
    const char* target;
  };
  const Case cases[] = {
      {"move", [&] { return MoveEntry(s(), "personal/post/a.md", "personal/post/d"); }, "personal/post/d/a.md"},
      {"rename", [&] { return RenameEntry(s(), "personal/post/a.md", "b"); }, "personal/post/b.md"},
  };
  // Both cases use the same document, so the second one also depends on the first having changed
  // nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem fake;
    // Every call that could give the file a new name fails, so a fallback from one to another
    // cannot let the operation succeed.
    fake.FailAlways(FaultyFileSystem::Op::kRenameNoReplace, EIO);
    fake.FailAlways(FaultyFileSystem::Op::kLink, EIO);
    fake.FailAlways(FaultyFileSystem::Op::kRename, EIO);
    MoveResult r;
    {
      ScopedFileSystemOverride use(fake.fs());
      r = c.run();
    }
    EXPECT_TRUE(r.err) << r.path;
    EXPECT_EQ(ReadFile(vault_.Full("personal/post/a.md")).value_or(""), "a text");
    EXPECT_FALSE(FileExists(vault_.Full(c.target)));
    EXPECT_EQ(Id("personal/post/a.md"), id);
    // No row at the target means that the database does not run ahead of the disk when the rename
    // fails.
    EXPECT_EQ(Id(c.target), 0u);
    EXPECT_EQ(*readDocTagsSidecar(s(), "personal/post/a.md"), (std::vector<std::string>{"t"}));
    EXPECT_EQ(*readDirOrderFile(vault_.paths(), "personal/post"), (std::vector<std::string>{"a.md", "d"}));
    EXPECT_EQ(ReadFile(vault_.Full("personal/post/d/keep.md")).value_or(""), "k");
  }
}

TEST_F(DocMoveTest, DeleteTrashesFileAndRowAndRestoreBringsTagsBack) {
  Save("personal/post/t.md", "# Target\n");
  // The link names the document by its title, which gives the deletion an incoming link to drop.
  Save("personal/post/src.md", "see [[Target]]");
  ASSERT_FALSE(SetManualTags(s(), "personal/post/t.md", {"keep", "me"}));
  ASSERT_FALSE(AddFavorite(s(), "personal/post/t.md"));
  const uint64_t t = Id("personal/post/t.md");
  ASSERT_FALSE(DeleteDoc(s(), "personal\\post\\t.md"));
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/t.md")));
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/.t.md.tags.json")));
  EXPECT_EQ(Id("personal/post/t.md"), 0u);
  EXPECT_TRUE(FavPaths().empty());
  Result<std::vector<TrashDoc>> rows = ListTrashDocs(vault_.db());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const TrashDoc row = (*rows)[0];
  EXPECT_EQ(row.Kind, "doc");
  EXPECT_EQ(row.Title, "Target");
  // The tags are kept in the trash row as one comma-separated string, since the sidecar is deleted
  // with the document. The restore below has to split that string to write the sidecar anew.
  EXPECT_EQ(row.ManualTags, "keep,me");
  EXPECT_TRUE(FileExists(vault_.paths().TrashDir + "/" + row.TrashName));
  // The query uses the id noted before the deletion, because the path no longer leads to a row.
  Result<std::vector<BacklinkDoc>> back = ListBacklinks(vault_.db(), t, 10);
  EXPECT_TRUE(back.ok() && back->empty());

  RestoreResult restored = RestoreTrashDoc(s(), row.ID);
  ASSERT_FALSE(restored.err) << restored.err.message();
  EXPECT_EQ(*readDocTagsSidecar(s(), "personal/post/t.md"), (std::vector<std::string>{"keep", "me"}));

  // No row: the title is the file name and the size 0. Gone already: no trash row.
  std::ofstream(vault_.Full("personal/post/loose.md")) << "loose text";
  ASSERT_FALSE(DeleteDoc(s(), "personal/post/loose.md"));
  ASSERT_FALSE(DeleteDoc(s(), "personal/post/never.md"));
  rows = ListTrashDocs(vault_.db());
  // The single row belongs to loose.md: the restore took away the row of t.md, and never.md, which
  // was not on disk, added none although its deletion succeeded.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Title, "loose");
  EXPECT_EQ((*rows)[0].FileSize, 0);
}

TEST_F(DocMoveTest, DeleteWhoseMoveFailsLeavesNoTrashRow) {
  Save("personal/post/f.md", "f");
  FileSystem failing = DefaultFileSystem();
  // The file system functions report failure as a negative errno value. With both the no-replace
  // rename and the link failing, the file cannot reach the trash.
  failing.rename_noreplace = [](const std::string&, const std::string&) { return -EIO; };
  failing.link = [](const std::string&, const std::string&) { return -EIO; };
  {
    ScopedFileSystemOverride use(failing);
    Error err = DeleteDoc(s(), "personal/post/f.md");
    EXPECT_TRUE(err.message().starts_with("移入回收站失败: ")) << err.message();
  }
  EXPECT_TRUE(FileExists(vault_.Full("personal/post/f.md")));
  // A trash row without a file behind it would offer a restore that cannot work, and the
  // document's own row must stay as long as its file does.
  EXPECT_TRUE(ListTrashDocs(vault_.db())->empty());
  EXPECT_NE(Id("personal/post/f.md"), 0u);
}

// The manual tags are never lost without a word: a sidecar that cannot go
// along with its document is the operation's error (the move stands and
// names its new path), and the sidecar stays where it was.
TEST_F(DocMoveTest, ASidecarThatCannotFollowItsDocumentIsReported) {
  fs::create_directories(vault_.Full("personal/post/dest"));
  const struct {
    const char* name;
    std::function<MoveResult()> run;
    const char* target;
  } cases[] = {
      {"move", [&] { return MoveEntry(s(), "personal/post/m.md", "personal/post/dest"); }, "personal/post/dest/m.md"},
      {"rename", [&] { return RenameEntry(s(), "personal/post/m.md", "n"); }, "personal/post/n.md"},
  };
  for (const auto& c : cases) {
    Save("personal/post/m.md", "# M\n");
    ASSERT_FALSE(SetManualTags(s(), "personal/post/m.md", {"keep"}));
    FaultyFileSystem fake;
    // Only renames onto a sidecar name fail, so the document itself moves and the operation ends
    // half done. That is why the result carries both a path and an error.
    fake.FailRenamesTo(".tags.json", EIO);
    MoveResult r;
    {
      ScopedFileSystemOverride use(fake.fs());
      r = c.run();
    }
    EXPECT_EQ(r.path, c.target) << c.name;
    EXPECT_TRUE(r.err.message().starts_with("已移动，但手动标签未能随之移动: ")) << c.name << ": " << r.err.message();
    EXPECT_TRUE(FileExists(vault_.Full("personal/post/.m.md.tags.json"))) << c.name;
    ASSERT_FALSE(DeleteDoc(s(), c.target)) << c.name;
    // The stranded sidecar lies at the old path, which deleting the document at its new path does
    // not touch, so it is removed by hand before the next round.
    fs::remove(vault_.Full("personal/post/.m.md.tags.json"));
  }

  Save("personal/post/d.md", "d");
  ASSERT_FALSE(SetManualTags(s(), "personal/post/d.md", {"keep"}));
  FaultyFileSystem fake;
  // The document reaches the trash without an unlink, so this failure hits the sidecar alone: the
  // deletion stands and the error reports what was left.
  fake.FailAlways(FaultyFileSystem::Op::kUnlink, EIO);
  Error err;
  {
    ScopedFileSystemOverride use(fake.fs());
    err = DeleteDoc(s(), "personal/post/d.md");
  }
  EXPECT_TRUE(err.message().starts_with("已删除，但标签文件未能删除: ")) << err.message();
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/d.md")));
  // A document without a sidecar is deleted without complaint.
  Save("personal/post/plain.md", "p");
  EXPECT_FALSE(DeleteDoc(s(), "personal/post/plain.md"));
}

TEST_F(DocMoveTest, FoldersAndDeletesStayInTheDocumentArea) {
  const VaultSession& v = s();
  EXPECT_FALSE(CreateDir(v, "personal/post/n/m"));
  // Repeating the call succeeds, since the whole path exists by then and nothing new has to be
  // checked or made.
  EXPECT_FALSE(CreateDir(v, "personal/post/n/m"));
  EXPECT_TRUE(CreateDir(v, "../x"));
  EXPECT_TRUE(CreateDir(v, ".qel/x"));
  std::ofstream(vault_.Full("personal/post/n/.qelorder.json")) << "[]";
  // The folder still holds "m" besides the order file, so it counts as not empty.
  EXPECT_EQ(DeleteDir(v, "personal/post/n").message(), "目录不为空，请先删除目录中的文件");
  EXPECT_EQ(DeleteDir(v, "personal").message(), "不允许删除根目录");
  EXPECT_EQ(DeleteDir(v, "system").message(), "不允许删除根目录");
  EXPECT_TRUE(DeleteDir(v, ".qel"));
  EXPECT_TRUE(FileExists(vault_.Full(".qel")));
  EXPECT_FALSE(DeleteDir(v, "personal/post/n/m"));
  // A missing folder is an error here, while DeleteDoc accepts a missing document.
  EXPECT_EQ(DeleteDir(v, "personal/post/gone").message(), "文件夹不存在");
  // Takes away what this test put into personal/post, so the refusal that follows rests on the
  // rule for the area's root and not on leftover content.
  fs::remove_all(vault_.Full("personal/post/n"));
  // The area's own folder stays, empty or not.
  EXPECT_EQ(DeleteDir(v, "personal/post").message(), "不允许删除根目录");
  EXPECT_TRUE(FileExists(vault_.Full("personal/post")));
  // The database file lies in a hidden folder outside the document area; the check that it still
  // exists shows that the refusal came before anything was moved.
  EXPECT_TRUE(DeleteDoc(v, ".qel/qel.db"));
  EXPECT_TRUE(FileExists(vault_.Full(".qel/qel.db")));
}

}  // namespace
}  // namespace qel
