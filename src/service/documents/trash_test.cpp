/*
 * Runs the trash against a real temporary vault, with its database and files on disk. The
 * fixture's Trash imitates a delete by moving the file, dropping the document's row and adding a
 * trash row; ForgedRow adds a row alone, for entries no delete would have made. The tests then
 * restore or purge by id and check three things together: the files, the rows and the error id.
 * Failures of the file system are staged by overriding it with a faulty one for the rest of a
 * test.
 */
#include "service/documents/trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "models/doclink.h"
#include "models/document.h"
#include "models/trash.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/version.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A bad original path and a bad trash name are both refused with this id.
constexpr char kIllegalPath[] = "service.error.illegal_path_s_017175";

std::string FileOrMissing(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

class TrashTest : public ::testing::Test {
 protected:
  // Moves the item at `rel` into the trash with a row, as a delete does.
  uint64_t Trash(const std::string& rel, const std::string& kind = "doc") {
    TrashDoc row;
    row.Kind = kind;
    row.Title = BaseName(rel);
    row.RelPath = rel;
    // A made-up clock that goes up by one per entry, so names never clash and later entries carry
    // later times.
    row.TrashName = TrashFileName(++ns_, BaseName(rel));
    // Summary and tags move to the trash row before the document's row is deleted; afterwards
    // there would be nowhere to read them from.
    Result<Document> doc = FindDocByPath(vault_.db(), rel);
    if (doc.ok()) {
      row.Summary = doc->Summary;
      row.Tags = doc->Tags;
      row.ManualTags = doc->ManualTags;
      EXPECT_TRUE(DeleteDocByPath(vault_.db(), rel).ok());
      // Links from other documents lose their target here, which leaves them for a restore to
      // reconnect.
      EXPECT_TRUE(NullifyLinksToTarget(vault_.db(), doc->ID).ok());
    }
    fs::create_directories(vault_.paths().TrashDir);
    fs::rename(vault_.Full(rel), vault_.paths().TrashDir + "/" + row.TrashName);
    EXPECT_TRUE(CreateTrashDoc(vault_.db(), row).ok());
    // CreateTrashDoc has filled in the ID of the row passed to it.
    return row.ID;
  }
  // A row as a database copied in with the vault might hold it.
  uint64_t ForgedRow(const std::string& rel, const std::string& trash_name, const std::string& kind = "doc") {
    TrashDoc row;
    row.Kind = kind;
    row.RelPath = rel;
    row.TrashName = trash_name;
    EXPECT_TRUE(CreateTrashDoc(vault_.db(), row).ok());
    return row.ID;
  }
  // ASSERT_TRUE leaves only this helper, not the calling test, which goes on after a failed save.
  void Save(const std::string& rel, const std::string& text) {
    Error err = SaveDoc(vault_.session(), rel, text);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  size_t Rows() { return ListTrashDocs(vault_.db()).value().size(); }

  // Nineteen digits, so the prefix with its underscore is 20 bytes.
  int64_t ns_ = 1780000000000000000;
  TestVault vault_{"trash_test"};
};

// Covers short names, which stay whole, and long ones, which are cut in the stem and not in the
// extension.
TEST_F(TrashTest, FileNamesKeepTheirExtensionAndFitInOneDirectoryEntry) {
  EXPECT_EQ(TrashFileName(17, "notes.md"), "17_notes.md");
  EXPECT_EQ(TrashFileName(17, "plan.excalidraw.json"), "17_plan.excalidraw.json");
  std::string zh;
  while (zh.size() < 250) zh += "很长的中文名字";
  // The repeated text is 21 bytes, so zh ends at 252 bytes. After the cut the names are 254 bytes
  // for ".md" (231 of the stem), 255 for ".excalidraw.json" (219) and 254 with no extension (234).
  // The lower bound of 240 catches a cut that removes far more than it must.
  const struct {
    std::string base;
    std::string ext;
  } cases[] = {{zh + ".md", ".md"}, {zh + ".excalidraw.json", ".excalidraw.json"}, {zh, ""}};
  for (const auto& c : cases) {
    const std::string name = TrashFileName(1780000000000000000, c.base);
    EXPECT_LE(name.size(), 255u) << c.base;
    EXPECT_TRUE(name.starts_with("1780000000000000000_")) << name;
    EXPECT_TRUE(name.ends_with(c.ext)) << name;
    EXPECT_TRUE(utf8::Valid(name)) << name;
    EXPECT_GT(name.size(), 240u) << name;
  }
  // A long Chinese name can be copied into the trash and back.
  const std::string rel = "personal/post/" + zh.substr(0, 240) + ".md";
  // The 240 bytes are 80 whole characters. With ".md" the name is 243 bytes and fits on disk, but
  // the time prefix takes it past 255, so the copy's name has to be shortened.
  Save(rel, "# long\n");
  ASSERT_TRUE(snapshotDocToTrash(vault_.session(), rel).ok());
  const TrashDoc row = ListTrashDocs(vault_.db()).value().at(0);
  EXPECT_LE(row.TrashName.size(), 255u);
  EXPECT_EQ(FileOrMissing(vault_.paths().TrashDir + "/" + row.TrashName), "# long\n");
}

TEST_F(TrashTest, RestoreLandsBesideATakenPathWithItsTagsAndReconnectsLinks) {
  Save("personal/post/notes.md", "# Notes\nold words");
  const uint64_t first = FindDocByPath(vault_.db(), "personal/post/notes.md").value().ID;
  // The hash matches the saved text, so the summary counts as current both before and after the
  // restore.
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), first, "a summary", "ai1,ai2", HashContent("# Notes\nold words")).ok());
  ASSERT_TRUE(UpdateManualTags(vault_.db(), first, "mine").ok());
  // Names a file that does not exist yet. The link can only resolve once the restore lands on
  // "notes (1).md".
  Save("personal/post/src.md", "see [[Notes (1)]]");
  const uint64_t id = Trash("personal/post/notes.md");
  // Takes the old path, which forces the restore to choose a numbered name.
  Save("personal/post/notes.md", "a new document in its place");

  RestoreResult r = RestoreTrashDoc(vault_.session(), id);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.path, "personal/post/notes (1).md");
  EXPECT_EQ(FileOrMissing(vault_.Full("personal/post/notes (1).md")), "# Notes\nold words");
  EXPECT_EQ(FileOrMissing(vault_.Full("personal/post/notes.md")), "a new document in its place");
  const Document doc = FindDocByPath(vault_.db(), r.path).value();
  EXPECT_EQ(doc.Title, "Notes");
  EXPECT_EQ(doc.Summary, "a summary");
  EXPECT_EQ(doc.Tags, "ai1,ai2");
  EXPECT_EQ(doc.ManualTags, "mine");
  EXPECT_EQ(doc.MetaHash, doc.ContentHash);
  // The restore builds a new Document and sets no VecHash, so it comes back empty.
  EXPECT_EQ(doc.VecHash, "");
  EXPECT_EQ(Rows(), 0u);
  EXPECT_TRUE(fs::is_empty(vault_.paths().TrashDir));
  // The link was matched by the new file name, since the restored title is still "Notes".
  const std::vector<BacklinkDoc> back = ListBacklinks(vault_.db(), doc.ID, 0).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].RelPath, "personal/post/src.md");

  // Under system/ a restored document is a system document.
  Save("system/guide.md", "guide");
  const uint64_t sys = Trash("system/guide.md");
  RestoreResult rs = RestoreTrashDoc(vault_.session(), sys);
  ASSERT_TRUE(rs.err.ok()) << rs.err.message();
  EXPECT_EQ(FindDocByPath(vault_.db(), "system/guide.md").value().Category, "system");
}

TEST_F(TrashTest, ARestoreWithEveryAlternativeTakenFailsAndKeepsTheEntry) {
  Save("personal/post/full.md", "old");
  const uint64_t id = Trash("personal/post/full.md");
  PlantFile(vault_.Full("personal/post/full.md"), "x");
  // Together with the original path this fills all 100 names a restore may try.
  for (int n = 1; n <= 99; ++n) PlantFile(vault_.Full("personal/post/full (" + std::to_string(n) + ").md"), "x");
  RestoreResult r = RestoreTrashDoc(vault_.session(), id);
  EXPECT_EQ(r.err.id(), "service.error.the_original_path_has_been_occupied_and_no_alter_08e7e8");
  EXPECT_EQ(r.err.message(), "原路径已被占用且无可用备选名: personal/post/full.md");
  // An empty path tells the caller that nothing was moved; the entry's row is still there.
  EXPECT_TRUE(r.path.empty());
  EXPECT_EQ(Rows(), 1u);
}

TEST_F(TrashTest, RowsThatNameSomethingOutsideTheVaultAreRefused) {
  // A real file outside the vault, so a purge that followed the forged name would visibly destroy
  // it.
  PlantFile(vault_.Full("../outside/victim.md"), "keep me");
  // The trash file exists, so the first two cases fail because of their paths and not because a
  // file is missing.
  PlantFile(vault_.paths().TrashDir + "/1_ok.md", "trashed");
  const struct {
    std::string rel;
    std::string trash_name;
  } cases[] = {
      {"../outside/planted.md", "1_ok.md"},
      {"/etc/planted.md", "1_ok.md"},
      {"personal/post/a.md", "../../outside/victim.md"},
      {"personal/post/a.md", "sub/1_ok.md"},
      {"personal/post/a.md", ".hidden"},
  };
  // The first two cases have a bad original path, the other three a bad trash name: one that
  // climbs out, one in a subfolder and one that starts with a dot.
  for (const auto& c : cases) {
    const uint64_t id = ForgedRow(c.rel, c.trash_name);
    RestoreResult r = RestoreTrashDoc(vault_.session(), id);
    EXPECT_EQ(r.err.id(), kIllegalPath) << c.rel << " " << c.trash_name << ": " << r.err.message();
    EXPECT_TRUE(r.path.empty());
  }
  EXPECT_FALSE(fs::exists(vault_.Full("../outside/planted.md")));
  EXPECT_FALSE(fs::exists(vault_.Full("personal/post/a.md")));

  // A purge deletes the row but nothing outside the trash folder.
  ASSERT_TRUE(EmptyTrash(vault_.session()).ok());
  EXPECT_EQ(Rows(), 0u);
  EXPECT_EQ(FileOrMissing(vault_.Full("../outside/victim.md")), "keep me");
  fs::remove_all(vault_.Full("../outside"));

  // Through a link out of the vault a restore writes nothing either.
  ScopedTempDir elsewhere("trash_test_elsewhere");
  fs::create_directories(vault_.Full("personal/post"));
  // As text, "personal/post/out/x.md" is an ordinary path in the vault; only following the link
  // shows that it leads outside.
  fs::create_directory_symlink(elsewhere.path(), vault_.Full("personal/post/out"));
  PlantFile(vault_.paths().TrashDir + "/2_x.md", "x");
  RestoreResult r = RestoreTrashDoc(vault_.session(), ForgedRow("personal/post/out/x.md", "2_x.md"));
  EXPECT_EQ(r.err.id(), kIllegalPath) << r.err.message();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(TrashTest, KindsChooseTheRestore) {
  PlantFile(vault_.Full("personal/whiteboard/plan.excalidraw.json"), "{}");
  const uint64_t board = Trash("personal/whiteboard/plan.excalidraw.json", "whiteboard");
  // The refusal comes before any move, so the same entry can still be restored by the right
  // function below.
  EXPECT_EQ(RestoreTrashDoc(vault_.session(), board).err.id(), "service.error.recovery_type_not_supported_s_03024f");
  PlantFile(vault_.Full("personal/whiteboard/plan.excalidraw.json"), "{\"new\":1}");
  RestoreResult r = RestoreTrashAsset(vault_.session(), board);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The number goes before the whole double extension, so the file is still recognised as a
  // whiteboard.
  EXPECT_EQ(r.path, "personal/whiteboard/plan (1).excalidraw.json");
  EXPECT_EQ(FileOrMissing(vault_.Full(r.path)), "{}");

  PlantFile(vault_.Full("personal/chat/u1.chat.json"), "{}");
  RestoreResult chat = RestoreTrashAsset(vault_.session(), Trash("personal/chat/u1.chat.json", "chat"));
  ASSERT_TRUE(chat.err.ok()) << chat.err.message();
  EXPECT_EQ(chat.path, "personal/chat/u1.chat.json");

  PlantFile(vault_.Full("personal/odd/x.bin"), "?");
  // A kind outside the table is refused even though its file and row are in order.
  RestoreResult odd = RestoreTrashAsset(vault_.session(), Trash("personal/odd/x.bin", "gadget"));
  EXPECT_EQ(odd.err.message(), "不支持恢复的回收类型: gadget");
  EXPECT_EQ(RestoreTrashDoc(vault_.session(), 999).err.id(),
            "service.error.the_wastebin_records_do_not_exist_w_1041f8");
}

TEST_F(TrashTest, PurgeRemovesFileAndHistoryButNotALiveItemsHistory) {
  const std::string rel = "personal/post/p.md";
  Save(rel, "v1");
  Save(rel, "v2");
  // The second save stored the first text as the only version.
  ASSERT_EQ(readIndex(vault_.session(), rel).value().versions.size(), 1u);
  const uint64_t old_entry = Trash(rel);
  Save(rel, "a live document at the same path");
  // A live document stands at the path again, so its history must survive the purge of the older
  // entry.
  ASSERT_TRUE(PurgeTrashDoc(vault_.session(), old_entry).ok());
  EXPECT_EQ(readIndex(vault_.session(), rel).value().versions.size(), 1u);
  EXPECT_TRUE(fs::is_empty(vault_.paths().TrashDir));

  // Now nothing is left at the path, so this purge takes the history folder too.
  const uint64_t last = Trash(rel);
  ASSERT_TRUE(PurgeTrashDoc(vault_.session(), last).ok());
  EXPECT_FALSE(fs::exists(versionDir(vault_.paths(), rel)));
  EXPECT_EQ(Rows(), 0u);

  // A purge of an entry whose file is already gone succeeds.
  EXPECT_TRUE(PurgeTrashDoc(vault_.session(), ForgedRow("personal/post/gone.md", "5_gone.md")).ok());
}

TEST_F(TrashTest, APurgeWhoseFolderCannotBeRemovedKeepsTheEntry) {
  Save("personal/post/f.md", "f");
  const uint64_t id = Trash("personal/post/f.md");
  const std::string entry = vault_.paths().TrashDir + "/" + GetTrashDoc(vault_.db(), id).value().TrashName;
  fs::remove(entry);
  PlantFile(entry + "/inside.md", "x");  // a folder, as an older delete of one left it
  FaultyFileSystem fake;
  // Only the first tree removal fails, so the second purge below goes through.
  fake.FailNth(FaultyFileSystem::Op::kRemoveTree, 1, EIO);
  ScopedFileSystemOverride use(fake.fs());
  Error err = PurgeTrashDoc(vault_.session(), id);
  EXPECT_EQ(err.id(), "service.error.could_not_delete_file_w_06fea9") << err.message();
  EXPECT_EQ(FileOrMissing(entry + "/inside.md"), "x");
  EXPECT_EQ(Rows(), 1u);
  // The retry is possible because the failed purge kept the row.
  ASSERT_TRUE(PurgeTrashDoc(vault_.session(), id).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(Rows(), 0u);
}

TEST_F(TrashTest, EmptyingStopsAtTheFirstEntryThatCannotBePurged) {
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) Save(std::string("personal/post/") + name, name);
  // Trashed in the order a, b, c, d, so emptying visits d, c, b, a.
  Trash("personal/post/a.md");
  const uint64_t b = Trash("personal/post/b.md");
  const uint64_t c = Trash("personal/post/c.md");
  Trash("personal/post/d.md");
  // The second entry, newest first, has a trash file that is a folder
  // holding something (as an older delete of a folder left it): it goes
  // with what it holds. The third one's file cannot be removed.
  const std::string folder = vault_.paths().TrashDir + "/" + GetTrashDoc(vault_.db(), c).value().TrashName;
  fs::remove(folder);
  PlantFile(folder + "/sub/inside", "x");
  FaultyFileSystem fake;
  // The file of d is the first unlink and that of b the second. The folder of c goes as a tree and
  // is not counted, so the failure falls on b.
  fake.FailNth(FaultyFileSystem::Op::kUnlink, 2, EACCES);
  ScopedFileSystemOverride use(fake.fs());
  Error err = EmptyTrash(vault_.session());
  EXPECT_EQ(err.id(), "service.error.could_not_delete_file_w_06fea9") << err.message();
  EXPECT_FALSE(fs::exists(folder));
  const std::vector<TrashDoc> left = ListTrashDocs(vault_.db()).value();
  // Left are b, which failed, and a, which was never reached; b is listed first as the newer one.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, b);
}

}  // namespace
}  // namespace qel
