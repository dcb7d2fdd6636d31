/*
 * Runs the import destination code against a temporary vault and a second folder outside it. Most
 * tests are tables whose wanted text is either the returned path or "error: " and the message, so
 * accepted and refused input share one list. Links from the vault to the outside folder check that
 * nothing is read, made or copied across them. Within a table the cases share one vault, so files
 * stored by an earlier case can shape the name a later one gets.
 */
#include "service/import/destination.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fileio.h"
#include "models/document.h"
#include "models/trash.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

const ImportStamp kStamp{"2025", "20250314-093005"};

// gtest builds a new fixture for each test, so files, trash rows and failures do not carry over
// from one test to another.
class ImportDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // resolveImportTarget refuses a missing folder, so the inbox has to exist beforehand.
    fs::create_directories(vault_.Full("personal/post/inbox"));
    outside_ = std::make_unique<ScopedTempDir>("qel_import_outside");
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(vault_.Full(rel)).parent_path());
    ASSERT_TRUE(WriteFileAtomic(vault_.Full(rel), text).ok());
  }
  // An unreadable file gives "<missing>", so a comparison fails with a clear text instead of
  // stopping the test.
  std::string Read(const std::string& full) { return ReadFile(full).value_or("<missing>"); }
  size_t TrashRows() { return ListTrashDocs(vault_.db())->size(); }

  TestVault vault_{"qel_import_dest"};
  std::unique_ptr<ScopedTempDir> outside_;
  std::vector<ImportFailure> failures;
};

// Folds success and failure into one string, which lets a table state either outcome.
std::string Text(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().message(); }

TEST_F(ImportDestinationTest, TargetFolder) {
  // One link stands directly as a target, the other is met only through a sub-folder; they
  // exercise the two separate CheckVaultPath calls.
  fs::create_directory_symlink(outside_->path(), vault_.Full("personal/post/away"));
  fs::create_directory_symlink(outside_->path(), vault_.Full("personal/post/inbox/esc"));
  struct Case {
    const char* dst;
    const char* sub;
    const char* want;
  } cases[] = {
      {"personal/post", "", "personal/post"},
      {"personal/post/../post", "", "personal/post"},
      {"personal\\post\\inbox", "", "personal/post/inbox"},
      {"personal/postbox", "", "error: 导入目标必须位于 personal/post 下"},
      {"personal", "", "error: 导入目标必须位于 personal/post 下"},
      {"../outside", "", "error: 非法路径: ../outside"},
      {"personal/post/missing", "", "error: 目标目录不存在: personal/post/missing"},
      {"personal/post/inbox", " a / .. \\ b /.git/ c:d ", "personal/post/inbox/a/b/git/cd"},
      {"personal/post/inbox", "../../..", "personal/post/inbox"},
      {"personal/post/inbox", "<?>/x", "personal/post/inbox/x"},
      // Names Windows cannot hold are made ones it can.
      {"personal/post/inbox", "con/notes. /Lpt1", "personal/post/inbox/con_/notes/Lpt1_"},
      // Links that lead out of the vault, as the target or below it.
      {"personal/post/away", "", "error: 非法路径: personal/post/away"},
      {"personal/post/inbox", "esc/deeper", "error: 非法路径: personal/post/inbox/esc/deeper"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(resolveImportTarget(vault_.session(), c.dst, c.sub)), c.want) << c.dst << " + " << c.sub;
  }
  EXPECT_TRUE(IsDir(vault_.Full("personal/post/inbox/a/b/git/cd")));
  // The refused "esc/deeper" must stop before EnsureDir runs, or "deeper" would appear in the
  // outside folder.
  EXPECT_TRUE(fs::is_empty(outside_->path())) << "a folder was made outside the vault";
}

TEST_F(ImportDestinationTest, DocumentPath) {
  // Folders that carry document names: they cannot be replaced by an import, so the numbered names
  // come into play. For "y.md" the first number is taken as well, which leads to "y (2).md".
  fs::create_directories(vault_.Full("personal/post/inbox/x.md"));
  fs::create_directories(vault_.Full("personal/post/inbox/y.md"));
  Write("personal/post/inbox/y (1).md", "# taken\n");
  Write("personal/post/inbox/keep.md", "# Keep\n");
  // Links are judged by what they lead to: the one to a folder forces a number, the one to a file
  // counts as an existing document.
  fs::create_directory_symlink(vault_.Full("personal/post/inbox/x.md"), vault_.Full("personal/post/inbox/dirlink.md"));
  fs::create_symlink(vault_.Full("personal/post/inbox/keep.md"), vault_.Full("personal/post/inbox/filelink.md"));
  struct Case {
    const char* upload;
    const char* want;
    bool exists;
  } cases[] = {
      {"Weekly report.md", "Weekly report.md", false},
      {"  Weekly report.markdown ", "Weekly report.md", false},
      {"C:\\Users\\me\\notes/plan.md", "plan.md", false},
      {".md", "imported-20250314-093005.md", false},
      {"", "imported-20250314-093005.md", false},
      {"a:b.markdown", "ab.md", false},
      {"<>.md", "imported-20250314-093005.md", false},
      {"nul.md", "nul_.md", false},
      {"Aux.txt.docx", "Auxtxt.md", false},
      {"con tent.md", "con tent.md", false},
      {"keep.md", "keep.md", true},
      {"x.md", "x (1).md", false},
      {"y.md", "y (2).md", false},
      {"dirlink.md", "dirlink (1).md", false},
      {"filelink.md", "filelink.md", true},
  };
  // importDocDestination creates nothing, so the order of these cases does not matter.
  for (const Case& c : cases) {
    Result<DocDestination> d =
        importDocDestination(vault_.session(), "personal/post/inbox", c.upload, kStamp.timestamp);
    ASSERT_TRUE(d.ok()) << c.upload;
    EXPECT_EQ(d->path, std::string("personal/post/inbox/") + c.want) << c.upload;
    EXPECT_EQ(d->exists, c.exists) << c.upload;
  }
}

TEST_F(ImportDestinationTest, WriteBackCreatesUpdatesOrLeavesUnchanged) {
  const DocDestination fresh{"personal/post/inbox/n.md", false};
  EXPECT_EQ(Text(writeImportedDoc(vault_.session(), fresh, "# N\n", &failures)), "created");
  EXPECT_TRUE(FindDocByPath(vault_.db(), fresh.path).ok());

  // The same path with the flag set by hand, as importDocDestination would report it after the
  // first write.
  const DocDestination existing{"personal/post/inbox/n.md", true};
  const auto before = fs::last_write_time(vault_.Full(fresh.path));
  EXPECT_EQ(Text(writeImportedDoc(vault_.session(), existing, "# N\n", &failures)), "unchanged");
  // An equal time shows that the file was not written again, which equal contents alone could not
  // show.
  EXPECT_EQ(fs::last_write_time(vault_.Full(fresh.path)), before);
  EXPECT_EQ(TrashRows(), 0u);

  EXPECT_EQ(Text(writeImportedDoc(vault_.session(), existing, "# N, again\n", &failures)), "updated");
  EXPECT_EQ(Read(vault_.Full(fresh.path)), "# N, again\n");
  Result<std::vector<TrashDoc>> trash = ListTrashDocs(vault_.db());
  // An ASSERT, since the next line reads element 0.
  ASSERT_EQ(trash->size(), 1u);
  // The trash holds the text from before the update, not the new one.
  EXPECT_EQ(Read(vault_.paths().TrashDir + "/" + (*trash)[0].TrashName), "# N\n");
  EXPECT_TRUE(failures.empty());
}

// What a save's body carries back, escapes counted: a longer text ends at
// its last line break that fits when that is near, or at a character's end.
TEST(SavableDocTextTest, CutsWhereASaveBodyEnds) {
  // The same room as in savableDocText: 33554432 - 65536 = 33488896 bytes. The wanted sizes follow
  // from it and have to change with it.
  constexpr size_t kRoom = kMaxSaveBody - (size_t{64} << 10);
  const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {std::string(kRoom, 'a'), kRoom},                                         // fits exactly
      {std::string(kRoom, 'a') + "b", 0},                                       // no line break: at the end of the room
      {std::string(kRoom - 10, 'a') + "\n" + std::string(20, 'a'), kRoom - 9},  // at the line break
      {"# T\n" + std::string(kRoom, 'a'), kRoom - 1},                           // not all but the title
      {std::string(kRoom / 2, '"') + "x", kRoom / 2},                           // quotes take two bytes each
      {std::string(kRoom / 6 + 1, '\x01'), kRoom / 6},                          // control characters six
      {std::string(kRoom - 1, 'a') + "\xe6\x96\x87", kRoom - 1},                // not inside a character
      {std::string(kRoom / 2 - 1, '\n') + "\n\n", kRoom / 2},                   // the line break that still fits
  };
  // In the title case "# T" costs 3 and its line break 2, which leaves kRoom - 5 letters: 4 +
  // kRoom - 5 = kRoom - 1 bytes are kept. In the case with a late line break, the cut falls right
  // after it, at kRoom - 10 + 1 = kRoom - 9.
  for (const auto& c : cases) {
    // A 0 in the table stands for the whole room.
    const size_t want = c.want == 0 ? kRoom : c.want;
    // Only the first 8 bytes are printed on a failure, as the texts run to many megabytes.
    EXPECT_EQ(savableDocText(c.text).size(), want) << c.text.substr(0, 8);
  }
}

// An imported text past a save's body is written cut, and the cut named.
TEST_F(ImportDestinationTest, AnImportPastTheSaveLimitIsWrittenCut) {
  // Each line is 1001 bytes long but costs 1002, its break being escaped. The room holds 33422
  // whole lines (33488844 of 33488896), so 33455422 bytes are kept.
  const std::string line = std::string(1000, 'a') + "\n";
  std::string text;
  while (text.size() <= kMaxSaveBody) text += line;
  const DocDestination dest{"personal/post/inbox/big.md", false};
  EXPECT_EQ(Text(writeImportedDoc(vault_.session(), dest, text, &failures)), "created");
  const std::string written = Read(vault_.Full(dest.path));
  EXPECT_EQ(written, savableDocText(text));
  EXPECT_GT(written.size(), kMaxSaveBody / 100 * 99);  // each line break counts twice
  // The cut falls after a whole line, because the last break lies well within the final quarter.
  EXPECT_TRUE(written.ends_with(line));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].url, dest.path);
  EXPECT_EQ(failures[0].reason, "导入的文本超过文档保存上限 32MB，只保留了前面的部分");
}

// A document of the chosen name that is a link out of the vault is neither
// read nor copied into the trash, and what it points to stays as it was.
TEST_F(ImportDestinationTest, WriteBackRefusesALinkOutOfTheVault) {
  // Stands outside the vault and is reached only through the link made below.
  const std::string secret = outside_->Sub("secret.md");
  ASSERT_TRUE(WriteFileAtomic(secret, "outside text\n").ok());
  fs::create_symlink(secret, vault_.Full("personal/post/inbox/x.md"));
  Result<DocDestination> d = importDocDestination(vault_.session(), "personal/post/inbox", "x.md", kStamp.timestamp);
  // The link leads to a regular file, so the destination step accepts it as existing. The refusal
  // has to come from writeImportedDoc.
  ASSERT_TRUE(d.ok() && d->exists);
  EXPECT_EQ(Text(writeImportedDoc(vault_.session(), *d, "# imported\n", &failures)),
            "error: 非法路径: personal/post/inbox/x.md");
  EXPECT_EQ(TrashRows(), 0u);
  // Passes when the trash folder was never made as well as when it is empty; is_empty is not
  // called on a missing folder, where it would throw.
  EXPECT_FALSE(fs::exists(vault_.paths().TrashDir) && !fs::is_empty(vault_.paths().TrashDir));
  EXPECT_EQ(Read(secret), "outside text\n");
}

TEST_F(ImportDestinationTest, Images) {
  // The length is given explicitly: 8 signature bytes and 8 more.
  const std::string png("\x89PNG\r\n\x1a\n0000IHDR", 16);
  std::string max = png;
  // Exactly the largest size allowed; the case with one more byte must be refused.
  max.resize(kMaxImportImage, 'x');
  struct Case {
    std::string bytes;
    const char* hint;
    const char* want;
  } cases[] = {
      {"", "a", "error: 图片大小非法"},
      {max + "x", "a", "error: 图片大小非法"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "a", "error: 非图片类型"},
      {"BM\x36\x00\x00\x00", "chart", "/attachments/2025/chart.bmp"},
      {max, "max", "/attachments/2025/max.png"},
      {png, "Diagram", "/attachments/2025/Diagram.png"},
      {png, "Diagram", "/attachments/2025/Diagram-1.png"},
      {png, "image", "/attachments/2025/img-20250314-093005.png"},
      {png, "Screenshot", "/attachments/2025/img-20250314-093005-1.png"},
      {png, "", "/attachments/2025/img-20250314-093005-2.png"},
      {"\xFF\xD8\xFF\xE0", "Q3 photo", "/attachments/2025/Q3-photo.jpg"},
  };
  // Order matters here: the second "Diagram" gets "-1" because the first is stored already.
  // "image", "Screenshot" and the empty hint all fall back to the stamped name, so they number on
  // from one another.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(saveImageBytes(vault_.session(), c.bytes, c.hint, kStamp)), c.want) << c.hint;
  }
  EXPECT_EQ(Read(vault_.paths().AttachmentsDir + "/2025/Diagram-1.png"), png);
}

TEST_F(ImportDestinationTest, FilesAndTheirExtension) {
  struct Ext {
    const char* address;
    const char* want;
  } exts[] = {
      {"https://h/Q3/report.PDF?x=1#top", ".pdf"},
      {"https://h/a.tar.GZ", ".gz"},
      {"https://h/v1.2/file", ""},
      {"https://h/file", ""},
      {"https://h/setup%2Eexe", ".exe"},
      {"not an address.TXT", ".txt"},
  };
  for (const Ext& e : exts) EXPECT_EQ(attachmentExtOf(e.address), e.want) << e.address;

  // One byte past the limit, filled with plain letters, since the content of a file is not
  // examined.
  std::string over(kMaxImportFile + 1, 'x');
  struct Case {
    std::string bytes;
    const char* address;
    const char* hint;
    const char* want;
  } cases[] = {
      {"%PDF", "https://h/report.pdf?x=1", "Q3 report", "/attachments/files/2025/Q3-report.pdf"},
      {"%PDF", "https://h/report.pdf", "Q3 report", "/attachments/files/2025/Q3-report-1.pdf"},
      {"%PDF", "https://h/report.pdf", "", "/attachments/files/2025/file-20250314-093005.pdf"},
      {"MZ", "https://h/setup.exe", "setup", "error: 附件类型不允许: .exe"},
      {"", "https://h/a.zip", "a", "error: 附件大小非法"},
      {over, "https://h/a.zip", "a", "error: 附件大小非法"},
  };
  // Run in order, so the second "Q3 report" finds its name taken. The ".exe" case has an
  // acceptable size and fails on its extension alone.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(saveFileAsset(vault_.session(), c.bytes, c.address, c.hint, kStamp)), c.want) << c.address;
  }
}

// A write that fails leaves no partial asset behind.
TEST_F(ImportDestinationTest, AFailedWriteLeavesNoFile) {
  FileSystem failing = DefaultFileSystem();
  // Reports a full disk as a negative errno, the way the file system layer returns errors.
  failing.write = [](int, const void*, size_t) -> ssize_t { return -ENOSPC; };
  {
    // Limited to this block, so the default file system is back before the folder is inspected.
    ScopedFileSystemOverride fs_override(failing);
    // The eight signature bytes are enough to pass the type check, so the failure comes from the
    // write.
    EXPECT_FALSE(saveImageBytes(vault_.session(), std::string("\x89PNG\r\n\x1a\n", 8), "full", kStamp).ok());
  }
  // is_empty throws on a missing path, so this also shows that the year folder was made before the
  // write failed.
  EXPECT_TRUE(fs::is_empty(vault_.paths().AttachmentsDir + "/2025"));
}

}  // namespace
}  // namespace qel
