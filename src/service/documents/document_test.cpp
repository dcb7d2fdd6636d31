#include "service/documents/document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/clock_test_util.h"
#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/free_memory.h"
#include "common/pathutil.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/doclink.h"
#include "service/documents/docpath.h"
#include "service/documents/document_test_support.h"
#include "service/documents/recent.h"
#include "service/documents/revision.h"
#include "service/documents/version.h"
#include "service/vault/test_vault.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // sanitizer/allocator_interface.h
#endif

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr char kIllegalPath[] = "service.error.illegal_path_s_017175";
constexpr char kNotSavable[] = "service.error.only_md_files_outside_hidden_folders_can_be_83623d";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteOutside(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file and folder below `dir`, relative to it.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).generic_string());
  }
  return out;
}

class DocumentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto snapshot = std::make_shared<VaultSnapshot>();
    snapshot->generation = 1;
    snapshot->paths = DeriveVaultPaths(root_.path());
    session_.vault = snapshot;
    auto db = Database::Open(snapshot->paths.DatabaseDir + "/" + kDatabaseFileName);
    ASSERT_TRUE(db.ok()) << db.error().message();
    session_.db = *db;
  }
  void TearDown() override { session_.db->Close(); }

  std::string Full(const std::string& rel) const { return root_.Sub(rel); }
  Database& db() { return *session_.db; }

  Document Row(const std::string& rel) { return DocRow(db(), rel); }

  void Save(const std::string& path, const std::string& text) {
    Error err = SaveDoc(session_, path, text);
    ASSERT_TRUE(err.ok()) << path << ": " << err.message();
  }

  // title and tags of the full-text row of `id`.
  std::pair<std::string, std::string> FtsRow(uint64_t id) {
    std::pair<std::string, std::string> out;
    Error err = db().Query("SELECT title, tags FROM documents_fts WHERE rowid = ?", {id}, [&](const DbRow& row) {
      out = {row.Text(0), row.Text(1)};
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }

  ScopedTempDir root_{"doc_service_test"};
  VaultSession session_;
};

TEST_F(DocumentServiceTest, NewDocumentCreatesFoldersAndIsIndexedAndSearchable) {
  const std::string text = "# Quarterly Plan\nthe zeppelin budget\n";
  Save("personal\\post\\new\\deeper\\plan.md", text);
  EXPECT_EQ(Slurp(Full("personal/post/new/deeper/plan.md")), text);

  Document doc = Row("personal/post/new/deeper/plan.md");
  EXPECT_GT(doc.ID, 0u);
  EXPECT_EQ(doc.Title, "Quarterly Plan");
  EXPECT_EQ(doc.Category, "personal");
  EXPECT_EQ(doc.FileSize, static_cast<int64_t>(text.size()));
  EXPECT_EQ(doc.ContentHash, HashContent(text));
  EXPECT_EQ(doc.MetaHash, "");  // due for the metadata worker

  Result<std::vector<FtsHit>> hits = SearchFTS(db(), "zeppelin", {}, 10);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, static_cast<int64_t>(doc.ID));
  EXPECT_EQ((*hits)[0].rel_path, "personal/post/new/deeper/plan.md");

  Result<DocContent> read = GetDoc(session_, "personal/post/new/../new/deeper/plan.md");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->content, text);
  ASSERT_TRUE(read->doc.has_value());
  EXPECT_EQ(read->doc->ID, doc.ID);
}

// A word no document holds is remembered for the index's state; a save
// that brings the word in (a new document, or one edited) changes that
// state, so the next search finds it.
TEST_F(DocumentServiceTest, AnAbsentWordIsRememberedUntilASaveBringsItIn) {
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"personal/post/new.md", "# New\nandtheirs at last\n"},
      {"personal/post/old.md", "# Old\nand their hands, andtheirs\n"},
  };
  Save("personal/post/old.md", "# Old\nand their hands and the theirs\n");
  AbsentWords absent;
  const std::vector<std::string> terms{"andtheirs"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (int i = 0; i < 2; ++i) {
      Result<std::vector<FtsHit>> hits = SearchFTS(db(), "andtheirs", terms, 10, nullptr, &absent);
      ASSERT_TRUE(hits.ok()) << hits.error().message();
      EXPECT_TRUE(hits->empty());
    }
    Result<std::string> version = FullTextVersion(db());
    ASSERT_TRUE(version.ok());
    EXPECT_TRUE(absent.Has(*version, AbsentWords::Key("andtheirs", terms)));

    Save(c.path, c.text);
    Result<std::vector<FtsHit>> hits = SearchFTS(db(), "andtheirs", terms, 10, nullptr, &absent);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].rel_path, c.path);
    // Gone again: found nothing from here on.
    Save(c.path, "# Gone\nand the rest\n");
  }
}

TEST_F(DocumentServiceTest, CategoryFollowsTheAreaAndEmptyTextTakesTheFileName) {
  const struct {
    const char* path;
    const char* category;
  } cases[] = {
      {"system/guide.md", "system"},
      {"personal/post/guide.md", "personal"},
      {"elsewhere/guide.md", "personal"},
      {"systemic/guide.md", "personal"},
  };
  for (const auto& c : cases) {
    Save(c.path, "");
    EXPECT_EQ(Slurp(Full(c.path)), "");
    Document doc = Row(c.path);
    EXPECT_EQ(doc.Category, c.category) << c.path;
    EXPECT_EQ(doc.Title, "guide") << c.path;
    EXPECT_EQ(doc.FileSize, 0) << c.path;
  }
}

TEST_F(DocumentServiceTest, UnchangedTextTouchesNeitherFileNorRow) {
  const std::string rel = "personal/post/same.md";
  Save(rel, "# Same\nbody");
  const std::string full = Full(rel);
  // Push the file's time into the past, so any rewrite would show.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), past, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat(full.c_str(), &before), 0);
  const Document row_before = Row(rel);

  Save(rel, "# Same\nbody");
  struct stat after;
  ASSERT_EQ(::stat(full.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(UnixNano(Row(rel).UpdatedAt), UnixNano(row_before.UpdatedAt));
}

TEST_F(DocumentServiceTest, StoredTextIsWrittenAgainWhenTheFileChangedOutside) {
  const std::string rel = "personal/post/outside.md";
  const std::string text = "# Mine\nmy words";
  Save(rel, text);

  // Deleted outside the app: the same text brings the file back.
  ASSERT_EQ(::unlink(Full(rel).c_str()), 0);
  Save(rel, text);
  EXPECT_EQ(Slurp(Full(rel)), text);

  // Edited outside the app, then saved back to the row's text: the row's
  // hash still matches, but the file must get the text again.
  WriteOutside(Full(rel), "edited elsewhere");
  Save(rel, text);
  EXPECT_EQ(Slurp(Full(rel)), text);
  EXPECT_EQ(Row(rel).ContentHash, HashContent(text));
}

TEST_F(DocumentServiceTest, AnUnchangedSaveStillNoticesEveryOutsideChange) {
  // Once a save has read the file holding the text, later saves of that
  // text trust the file's inode, size and times instead of reading it. Every
  // way of changing it outside must still be seen, even with the times and
  // size kept as they were. The clock stands an hour on, so each check
  // counts as made well after the file's last change.
  using namespace std::chrono;
  SetWallClockForTest(duration_cast<nanoseconds>((system_clock::now() + hours(1)).time_since_epoch()).count());
  const std::string rel = "personal/post/known.md";
  const std::string full = Full(rel);
  const std::string text = "# Known\nsame size text";
  const std::string other = "# Known\nSAME SIZE TEXT";
  auto keep_times = [&](const std::function<void()>& change) {
    struct stat st;
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    change();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"rewritten in place, times put back", [&] { keep_times([&] { WriteOutside(full, other); }); }},
      {"replaced by another file, times put back",
       [&] {
         keep_times([&] {
           WriteOutside(full + ".new", other);
           fs::rename(full + ".new", full);
         });
       }},
      {"deleted", [&] { fs::remove(full); }},
      {"rewritten with a new time", [&] { WriteOutside(full, other); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Save(rel, text);
    Save(rel, text);  // reads the file and finds the text
    struct stat st;
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    Save(rel, text);  // trusts it
    struct stat again;
    ASSERT_EQ(::stat(full.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, st.st_ino);
    c.change();
    Save(rel, text);
    EXPECT_EQ(Slurp(full), text);
  }
  SetWallClockForTest(0);
}

// A new text keeps the row's id, created_at and derived data whether its
// heading changed or only its body did (the two are written differently),
// and the row then describes the new text and its file.
TEST_F(DocumentServiceTest, ANewTextKeepsIdAndDerivedDataAndMergesTags) {
  const struct {
    const char* name;
    std::string new_text, title;
  } cases[] = {
      {"the heading changed", "# New\nsame body", "New"},
      {"only the body changed", "# Old\nanother, longer body", "Old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("personal/post/") + (c.title == "New" ? "retitle" : "rewrite") + ".md";
    const std::string old_text = "# Old\nsame body";
    Save(rel, old_text);
    const Document first = Row(rel);
    ASSERT_TRUE(UpdateDocMeta(db(), first.ID, "a summary", "Alpha, shared,ALPHA", HashContent(old_text)).ok());
    ASSERT_TRUE(
        db().Exec("UPDATE documents SET vec_hash = ? WHERE id = ?", {"v3:" + HashContent(old_text), first.ID}).ok());
    ASSERT_TRUE(UpdateManualTags(db(), first.ID, "Mine,Shared").ok());

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Save(rel, c.new_text);
    const Document doc = Row(rel);
    EXPECT_EQ(doc.ID, first.ID);
    EXPECT_EQ(doc.Title, c.title);
    EXPECT_EQ(doc.Category, "personal");
    EXPECT_EQ(doc.Summary, "a summary");
    EXPECT_EQ(doc.Tags, "Alpha, shared,ALPHA");
    EXPECT_EQ(doc.ManualTags, "Mine,Shared");
    EXPECT_EQ(doc.ContentHash, HashContent(c.new_text));
    // Derived hashes are kept, so the document is now due again.
    EXPECT_EQ(doc.MetaHash, HashContent(old_text));
    EXPECT_EQ(doc.VecHash, "v3:" + HashContent(old_text));
    EXPECT_EQ(UnixNano(doc.CreatedAt), UnixNano(first.CreatedAt));
    EXPECT_GT(UnixNano(doc.UpdatedAt), UnixNano(first.UpdatedAt));
    // What the row records of the file is the file as the save left it.
    struct stat st;
    ASSERT_EQ(::stat(Full(rel).c_str(), &st), 0);
    EXPECT_EQ(doc.FileSize, static_cast<int64_t>(c.new_text.size()));
    EXPECT_EQ(doc.FileMtime, FileTimeNs(st.st_mtim));
    EXPECT_GE(doc.FileChecked, first.FileChecked);

    const auto [fts_title, fts_tags] = FtsRow(doc.ID);
    EXPECT_EQ(fts_title, c.title);
    EXPECT_EQ(fts_tags, "Mine,Shared,Alpha");
  }
}

TEST(DocumentTagsTest, MergeDocTags) {
  const struct {
    const char* manual;
    const char* ai;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"a,b", "", "a,b"},
      {"", " x , y ,", "x,y"},
      {"Go,rust", "go,Rust,zig", "Go,rust,zig"},
      {"Äpfel", "äpfel,ÉTÉ", "Äpfel,ÉTÉ"},
      {",,a,,A", "a", "a"},
      {"甲，乙", "乙, 丙", "甲,乙,丙"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeDocTags(c.manual, c.ai), c.want) << c.manual << " | " << c.ai;
  }
}

TEST_F(DocumentServiceTest, SavesOutsideVisibleMarkdownAreRefusedAndWriteNothing) {
  Save("personal/post/keep.md", "keep");
  const std::string db_before = Slurp(Full(".qel/qel.db"));
  const std::set<std::string> tree_before = Tree(root_.path());
  const struct {
    const char* path;
    const char* id;
  } cases[] = {
      {".qel/qel.db", kNotSavable},
      {".qel/notes.md", kNotSavable},
      {".trash/a.md", kNotSavable},
      {".versions/personal/post/keep.md", kNotSavable},
      {"personal/.hidden/a.md", kNotSavable},
      {"personal/post/.a.md", kNotSavable},
      {"personal\\post\\.qelorder.md", kNotSavable},
      {"personal/post/x/../.git/a.md", kNotSavable},
      {"personal/post/page.txt", kNotSavable},
      {"personal/post/Upper.MD", kNotSavable},
      {"personal/attachments/files/x.html", kNotSavable},
      {"../escape.md", kIllegalPath},
      {"C:\\x.md", kIllegalPath},
  };
  for (const auto& c : cases) {
    Error err = SaveDoc(session_, c.path, "<script>alert(1)</script>");
    EXPECT_EQ(err.id(), c.id) << c.path << ": " << err.message();
    EXPECT_NE(err.message().find(c.path), std::string::npos) << err.message();
  }
  // The database's journal files may come and go; nothing else appears.
  for (const auto& name : Tree(root_.path())) {
    if (name.starts_with(".qel/qel.db")) continue;
    EXPECT_TRUE(tree_before.contains(name)) << name << " was created";
  }
  EXPECT_EQ(Slurp(Full("personal/post/keep.md")), "keep");
  EXPECT_EQ(Slurp(Full(".qel/qel.db")), db_before);
}

TEST_F(DocumentServiceTest, SymbolicLinksOutOfTheVaultAreRefused) {
  ScopedTempDir outside("doc_service_outside");
  WriteOutside(outside.Sub("secret.md"), "secret");
  fs::create_directories(Full("personal/post/real"));
  fs::create_directory_symlink(outside.path(), Full("personal/post/out"));
  fs::create_symlink(outside.Sub("secret.md"), Full("personal/post/link.md"));
  fs::create_directory_symlink(Full("personal/post/real"), Full("personal/post/alias"));

  for (const char* path : {"personal/post/out/a.md", "personal/post/out/new/sub/a.md", "personal/post/out/secret.md",
                           "personal/post/link.md"}) {
    EXPECT_EQ(SaveDoc(session_, path, "overwritten").id(), kIllegalPath) << path;
  }
  EXPECT_EQ(GetDoc(session_, "personal/post/out/secret.md").error().id(), kIllegalPath);
  EXPECT_EQ(GetDoc(session_, "personal/post/link.md").error().id(), kIllegalPath);
  EXPECT_EQ(EnsureDocIndexed(session_, "personal/post/link.md").error().id(), kIllegalPath);
  EXPECT_EQ(Tree(outside.path()), std::set<std::string>{"secret.md"});
  EXPECT_EQ(Slurp(outside.Sub("secret.md")), "secret");

  // A link that stays inside the vault is an ordinary folder.
  Save("personal/post/alias/inner.md", "inner");
  EXPECT_EQ(Slurp(Full("personal/post/real/inner.md")), "inner");
}

TEST_F(DocumentServiceTest, FailingRenameKeepsTheOldTextAndRow) {
  const std::string rel = "personal/post/atomic.md";
  Save(rel, "old text");
  FaultyFileSystem fake;
  fake.FailNthRename(3, EIO);  // after the version history's blob and index
  Error err;
  {
    ScopedFileSystemOverride use(fake.fs());
    err = SaveDoc(session_, rel, "new text");
  }
  EXPECT_EQ(err.id(), "service.error.could_not_write_file_w_b72291") << err.message();
  EXPECT_TRUE(err.message().starts_with("写入文件失败: ")) << err.message();
  EXPECT_EQ(ErrnoOf(err), EIO);
  EXPECT_EQ(Slurp(Full(rel)), "old text");
  EXPECT_EQ(Row(rel).ContentHash, HashContent("old text"));
  EXPECT_EQ(Tree(Full("personal/post")), std::set<std::string>{"atomic.md"});
}

// A crash at any point of a save that stores a version leaves the old text
// either in place or durable in the history: the new text's rename comes
// only after the version's blob and index are renamed and their folder
// flushed, and no rename comes before every file is flushed.
TEST_F(DocumentServiceTest, TheNewTextReplacesTheOldOnlyOnceItsVersionIsDurable) {
  const std::string rel = "personal/post/order.md";
  Save(rel, "first text");
  const std::string history = versionDir(session_.vault->paths, rel);
  std::mutex mu;
  std::vector<std::string> ops;
  auto note = [&](std::string op) {
    std::lock_guard<std::mutex> lock(mu);
    ops.push_back(std::move(op));
  };
  const FileSystem base = DefaultFileSystem();
  FileSystem recording = base;
  // Only the save's own files (the text's temporary file and the history's):
  // the first save's background work may still write and flush files of its
  // own meanwhile.
  const std::string versions = session_.vault->paths.VersionsDir + "/";
  recording.fsync = [&](int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    const std::string file = n > 0 ? std::string(target, n) : std::string();
    if (file.starts_with(versions) || BaseName(file).starts_with(".order.md")) note("fsync");
    return base.fsync(fd);
  };
  recording.rename = [&](const std::string& from, const std::string& to) {
    // Only the save's own files, as above.
    if (to == Full(rel) || to.starts_with(history + "/")) note("rename " + BaseName(to));
    return base.rename(from, to);
  };
  recording.fsync_dir = [&](const std::string& dir) {
    note(dir == history ? "sync history" : "sync " + BaseName(dir));
    return base.fsync_dir(dir);
  };
  {
    ScopedFileSystemOverride use(recording);
    Save(rel, "second text");
  }
  auto at = [&](const std::string& op) {
    auto it = std::find(ops.begin(), ops.end(), op);
    EXPECT_NE(it, ops.end()) << op;
    return it - ops.begin();
  };
  // The blob, the index and the text; and, this being the vault's first
  // version, the .gitignore of the history's root.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "fsync"), 4);
  EXPECT_EQ(ReadFile(session_.vault->paths.VersionsDir + "/.gitignore").value_or(""), "*\n");
  const auto first_rename =
      std::find_if(ops.begin(), ops.end(), [](const std::string& op) { return op.starts_with("rename "); }) -
      ops.begin();
  EXPECT_LT(ops.rend() - std::find(ops.rbegin(), ops.rend(), "fsync") - 1, first_rename);
  EXPECT_LT(at("rename index.json"), at("sync history"));
  EXPECT_LT(at("sync history"), at("rename order.md"));
  EXPECT_EQ(ops.back(), "sync post");
  Result<VersionIndex> index = readIndex(session_, rel);
  ASSERT_TRUE(index.ok() && index->versions.size() == 1);
  EXPECT_EQ(ReadVersion(session_, rel, index->versions[0].id).value_or(""), "first text");
  EXPECT_EQ(Slurp(Full(rel)), "second text");
}

TEST_F(DocumentServiceTest, GetDocWithoutRowAndOfMissingFile) {
  WriteOutside(Full("personal/post/unindexed.md"), "# Loose\n");
  Result<DocContent> loose = GetDoc(session_, "personal/post/unindexed.md");
  ASSERT_TRUE(loose.ok()) << loose.error().message();
  EXPECT_EQ(loose->content, "# Loose\n");
  EXPECT_EQ(loose->revision, HashContent("# Loose\n"));
  EXPECT_FALSE(loose->doc.has_value());

  Result<DocContent> missing = GetDoc(session_, "personal/post/none.md");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "文件不存在: personal/post/none.md");
  EXPECT_TRUE(IsError(missing.error(), kErrNotExist)) << missing.error().message();

  EXPECT_EQ(GetDoc(session_, "../x.md").error().id(), kIllegalPath);
}

TEST_F(DocumentServiceTest, ASaveFromBytesTheFileNoLongerHoldsIsRefusedAndWritesNothing) {
  const std::string rel = "personal/post/two-tabs.md";
  const std::string full = Full(rel);
  Save(rel, "first");
  const std::string first = GetDoc(session_, rel)->revision;
  ASSERT_EQ(first, HashContent("first"));

  // The first tab saves from what it read: its reply is the new base.
  SavedRevision saved = SaveDocRevision(session_, rel, "tab one", first);
  ASSERT_TRUE(saved.err.ok()) << saved.err.message();
  EXPECT_EQ(saved.revision, HashContent("tab one"));

  // The second tab read the same bytes: refused, with what the file holds.
  auto refused = [&](const std::string& text, const std::string& base, const std::string& holds) {
    SCOPED_TRACE(text);
    struct stat before;
    ASSERT_EQ(::stat(full.c_str(), &before), 0);
    SavedRevision r = SaveDocRevision(session_, rel, text, base);
    EXPECT_TRUE(IsError(r.err, ErrRevisionConflict)) << r.err.message();
    EXPECT_EQ(r.revision, HashContent(holds));
    EXPECT_EQ(Slurp(full), holds);
    struct stat after;
    ASSERT_EQ(::stat(full.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };
  refused("tab two", first, "tab one");
  EXPECT_EQ(Row(rel).ContentHash, HashContent("tab one"));
  // A stale base with the very text the file holds loses nothing.
  EXPECT_TRUE(SaveDocRevision(session_, rel, "tab one", first).err.ok());

  // Changed by another program, settled or not.
  WriteOutside(full, "synced in");
  refused("tab one again", saved.revision, "synced in");
  using namespace std::chrono;
  SetWallClockForTest(duration_cast<nanoseconds>((system_clock::now() + hours(1)).time_since_epoch()).count());
  const std::string synced = GetDoc(session_, rel)->revision;  // remembered as settled
  WriteOutside(full, "SYNCED IN");
  refused("tab one once more", synced, "SYNCED IN");
  SetWallClockForTest(0);

  // Deleted outside: the file's revision is "none".
  const std::string last = HashContent("SYNCED IN");
  ASSERT_TRUE(fs::remove(full));
  SavedRevision gone = SaveDocRevision(session_, rel, "mine", last);
  EXPECT_TRUE(IsError(gone.err, ErrRevisionConflict));
  EXPECT_EQ(gone.revision, "none");
  EXPECT_FALSE(fs::exists(full));

  // Without a base the save replaces, as the other callers expect.
  Save(rel, "restored by a tool");
  EXPECT_EQ(Slurp(full), "restored by a tool");
}

TEST_F(DocumentServiceTest, ACreationTakesOnlyAFreeNameWhereItWasAskedFor) {
  WriteOutside(Full("README.md"), "the vault's own readme");
  WriteOutside(Full("personal/post/Projects/taken.md"), "taken");
  WriteOutside(Full("personal/sticky/note.md"), "a card");
  const std::set<std::string> before = Tree(root_.path());
  const std::string ok = "personal/post/Projects/";
  const struct {
    std::string path;
    const Error* want;  // or null for a bad-path refusal
  } refusals[] = {
      {ok + "taken.md", &ErrEntryExists},
      {ok + "../../../README.md", nullptr},
      {ok + "../../sticky/note.md", nullptr},
      {ok + "./x.md", nullptr},
      {"personal/post//Projects/x.md", nullptr},
      {ok + "a\\b.md", nullptr},
      {ok + ".x.md", nullptr},
      {ok + "tab\tname.md", nullptr},
      {ok + "a?.md", nullptr},
      {ok + std::string(253, 'n') + ".md", nullptr},  // 256 bytes
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path.substr(0, 60));
    SavedRevision r = SaveDocRevision(session_, c.path, "# New\n", kNoRevision);
    ASSERT_FALSE(r.err.ok());
    if (c.want != nullptr) {
      EXPECT_TRUE(IsError(r.err, *c.want)) << r.err.message();
      EXPECT_EQ(r.revision, HashContent("taken"));
    } else {
      EXPECT_TRUE(IsBadPathError(r.err)) << r.err.message();
    }
  }
  EXPECT_EQ(Tree(root_.path()), before);
  EXPECT_EQ(Slurp(Full("README.md")), "the vault's own readme");
  EXPECT_EQ(Slurp(Full("personal/post/Projects/taken.md")), "taken");

  SavedRevision made = SaveDocRevision(session_, ok + "new.md", "# New\n", kNoRevision);
  ASSERT_TRUE(made.err.ok()) << made.err.message();
  EXPECT_EQ(made.revision, HashContent("# New\n"));
  EXPECT_EQ(Slurp(Full(ok + "new.md")), "# New\n");
  // The same creation again finds its name taken.
  EXPECT_TRUE(IsError(SaveDocRevision(session_, ok + "new.md", "# New\n", kNoRevision).err, ErrEntryExists));
}

TEST_F(DocumentServiceTest, EnsureDocIndexedIndexesTheFileOnDiskEveryTime) {
  const std::string rel = "system/manual.md";
  WriteOutside(Full(rel), "# Manual\nhow to");
  Result<uint64_t> id = EnsureDocIndexed(session_, "system\\manual.md");
  ASSERT_TRUE(id.ok()) << id.error().message();
  const Document first = Row(rel);
  EXPECT_EQ(first.ID, *id);
  EXPECT_EQ(first.Title, "Manual");
  EXPECT_EQ(first.Category, "system");
  EXPECT_EQ(first.ContentHash, HashContent("# Manual\nhow to"));

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Result<uint64_t> again = EnsureDocIndexed(session_, rel);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *id);
  EXPECT_GT(UnixNano(Row(rel).UpdatedAt), UnixNano(first.UpdatedAt));

  Result<uint64_t> missing = EnsureDocIndexed(session_, "system/none.md");
  EXPECT_EQ(missing.error().message(), "文件不存在: system/none.md");
  EXPECT_TRUE(IsError(missing.error(), kErrNotExist));
}

TEST_F(DocumentServiceTest, NoVaultIsRefusedAndASaveThatWroteItsFileSucceeds) {
  VaultSession none;
  EXPECT_TRUE(IsError(SaveDoc(none, "personal/post/a.md", "x"), ErrVaultNotOpen()));
  EXPECT_TRUE(IsError(GetDoc(none, "personal/post/a.md").error(), ErrVaultNotOpen()));

  // The vault closes (a switch) while the file is put in place: the file
  // holds the text, so the save has succeeded; its row is left to the next
  // open.
  {
    FileSystem closing = DefaultFileSystem();
    closing.rename = [this](const std::string& from, const std::string& to) {
      session_.db->Close();
      return DefaultFileSystem().rename(from, to);
    };
    ScopedFileSystemOverride use(closing);
    Error err = SaveDoc(session_, "personal/post/a.md", "x");
    EXPECT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(Slurp(Full("personal/post/a.md")), "x");
  // Closed before the save: nothing is written.
  EXPECT_TRUE(IsError(SaveDoc(session_, "personal/post/b.md", "y"), ErrVaultNotOpen()));
  EXPECT_FALSE(fs::exists(Full("personal/post/b.md")));
}

// The text of the full-text row of `id`.
std::string FtsContent(Database& db, uint64_t id) {
  std::string out;
  EXPECT_FALSE(db.Query("SELECT content FROM documents_fts WHERE rowid = ?", {id}, [&](const DbRow& row) {
    out = row.Text(0);
    return Error();
  }));
  return out;
}

// The look at the file after its commit fails: the save has still
// succeeded with the new text's revision, and the index holds the new text.
TEST_F(DocumentServiceTest, AFailingLookAfterTheCommitLosesNothing) {
  const std::string rel = "personal/post/look.md";
  Save(rel, "old zebra");
  const std::string base = DocRevision(session_, rel).value();
  bool committed = false;
  FileSystem blind = DefaultFileSystem();
  blind.rename = [&](const std::string& from, const std::string& to) {
    const int r = DefaultFileSystem().rename(from, to);
    committed = committed || (r == 0 && to == Full(rel));
    return r;
  };
  blind.stat = [&](const std::string& p, struct stat* st) {
    return committed && p == Full(rel) ? -EIO : DefaultFileSystem().stat(p, st);
  };
  SavedRevision saved;
  {
    ScopedFileSystemOverride use(blind);
    saved = SaveDocRevision(session_, rel, "new yak", base);
  }
  ASSERT_TRUE(committed);
  ASSERT_TRUE(saved.err.ok()) << saved.err.message();
  EXPECT_EQ(saved.revision, HashContent("new yak"));
  EXPECT_EQ(Slurp(Full(rel)), "new yak");
  const Document row = Row(rel);
  EXPECT_EQ(row.ContentHash, HashContent("new yak"));
  EXPECT_EQ(FtsContent(db(), row.ID), "new yak");
  // The next vault open looks at the file again.
  struct stat st;
  ASSERT_EQ(::stat(Full(rel).c_str(), &st), 0);
  EXPECT_FALSE(FileMatchesRow(DocFileStamp{row.ID, row.RelPath, row.FileSize, row.FileMtime, row.FileChecked}, st));
  // The editor goes on from the revision it was given.
  const SavedRevision next = SaveDocRevision(session_, rel, "newer yak", saved.revision);
  ASSERT_TRUE(next.err.ok()) << next.err.message();
  EXPECT_EQ(Slurp(Full(rel)), "newer yak");
}

TEST_F(DocumentServiceTest, ParallelSavesOfOnePathLeaveItsRowDescribingTheFile) {
  // Flushes are beside the point; without them the saves overlap the more.
  FileSystem quick = DefaultFileSystem();
  quick.fsync = [](int) { return 0; };
  quick.fsync_dir = [](const std::string&) { return 0; };
  ScopedFileSystemOverride use(quick);
  const std::string rel = "personal/post/race.md";
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> savers;
    for (int i = 0; i < 50; ++i) {
      savers.emplace_back([&, i] {
        const std::string text = "# Race\nround " + std::to_string(round) + " writer " + std::to_string(i) + "\n" +
                                 std::string(static_cast<size_t>(i) * 97, 'x');
        Error err = SaveDoc(session_, rel, text);
        EXPECT_TRUE(err.ok()) << err.message();
      });
    }
    for (std::thread& t : savers) t.join();
    const std::string text = Slurp(Full(rel));
    const Document row = Row(rel);
    ASSERT_EQ(row.ContentHash, HashContent(text)) << "round " << round;
    ASSERT_EQ(FtsContent(db(), row.ID), text) << "round " << round;
    ASSERT_EQ(row.FileSize, static_cast<int64_t>(text.size())) << "round " << round;
  }
}

TEST_F(DocumentServiceTest, ASaveOfOneDocumentDoesNotWaitForAnother) {
  Save("personal/post/a.md", "a0");
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  FileSystem holding = DefaultFileSystem();
  holding.rename = [&](const std::string& from, const std::string& to) {
    if (to.ends_with("/a.md")) {
      inside.set_value();
      released.wait();
    }
    return DefaultFileSystem().rename(from, to);
  };
  ScopedFileSystemOverride use(holding);
  std::thread a([&] { EXPECT_TRUE(SaveDoc(session_, "personal/post/a.md", "a1").ok()); });
  inside.get_future().wait();
  // a.md's save is held inside its write; b.md's goes through meanwhile.
  auto b = std::async(std::launch::async, [&] { return SaveDoc(session_, "personal/post/b.md", "b1"); });
  const bool b_done = b.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  a.join();
  ASSERT_TRUE(b_done);
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(Row("personal/post/a.md").ContentHash, HashContent("a1"));
  EXPECT_EQ(Row("personal/post/b.md").ContentHash, HashContent("b1"));
}

// The memory the process holds for its heap: RssAnon of /proc/self/status;
// under AddressSanitizer, whose allocator keeps freed blocks aside on
// purpose, the bytes its allocations hold.
int64_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8)) * 1024;
  }
  return -1;
#endif
}

// Typing in a vault of many documents: 1,000 saves with their revisions,
// from 16 threads at once (the server's workers), of documents the recent
// list holds among 30,000 others. The heap after them is what it was after
// the first hundred: a save keeps nothing of its own and copies nothing the
// size of the vault. (A list copied per save left 10-15 MiB more here.)
// Under AddressSanitizer, where only the live bytes are measured, fewer
// threads and documents keep it to a few seconds.
TEST(SaveMemoryTest, AThousandSavesKeepTheHeapWhereItWas) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kThreads = 4, kListed = 10000;
#else
  constexpr int kThreads = 16, kListed = 30000;
#endif
  FixAllocatorThresholds();
  // The disk's flushes are not what is measured here.
  FileSystem unflushed = DefaultFileSystem();
  unflushed.fsync = [](int) { return 0; };
  unflushed.fsync_dir = [](const std::string&) { return 0; };
  ScopedFileSystemOverride quick(unflushed);
  TestVault vault("save_memory_test");
  vault.MakeCurrent();
  const std::string bulk = vault.Full("personal/post/bulk");
  fs::create_directories(bulk);
  for (int i = 0; i < kListed; ++i) {
    std::ofstream(bulk + "/note-" + std::to_string(i) + ".md") << "# Note " << i << "\n";
  }
  // Their rows, as an open's indexing leaves them (without their full-text rows).
  ASSERT_TRUE(vault.db()
                  .Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                        "INSERT INTO documents (title, rel_path) SELECT 'Note ' || i, "
                        "'personal/post/bulk/note-' || i || '.md' FROM n",
                        {int64_t{kListed}})
                  .ok());
  WarmRecentCache(vault.session());
  ASSERT_EQ(ListRecentDocs(vault.session(), 50).value().size(), 50u);

  std::string base_text;
  while (base_text.size() < 4000) base_text += "A line of the weekly notes, typed a word at a time. ";
  std::vector<std::string> revision(kThreads);
  std::vector<std::string> text(kThreads, base_text);
  auto type = [&](int t, int saves) {
    const std::string path = "personal/post/typing/doc-" + std::to_string(t) + ".md";
    for (int i = 0; i < saves; ++i) {
      text[t] += i % 7 == 0 ? " " : "w";
      std::optional<std::string_view> base;
      if (!revision[t].empty()) base = revision[t];
      SavedRevision saved = SaveDocRevision(vault.session(), path, text[t], base);
      ASSERT_TRUE(saved.err.ok()) << saved.err.message();
      revision[t] = std::move(saved.revision);
    }
  };
  auto burst = [&](int saves) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(type, t, saves / kThreads);
    for (std::thread& th : threads) th.join();
  };
  burst(100);  // the database's pages, the statements, the threads' heaps
  // From here on the texts link to documents of the vault (one by its
  // title, one by its path): a save resolves them without a lookup of
  // every document's names.
  for (int t = 0; t < kThreads; ++t) {
    text[t] += "\nsee [[Note " + std::to_string(t * 7) + "]] and [the next](../bulk/note-" + std::to_string(t * 7 + 1) +
               ".md)\n";
  }
  const int64_t before = HeapBytes();
  ASSERT_GT(before, 0);
  burst(1000);
  const int64_t grown = HeapBytes() - before;
  EXPECT_LT(grown, int64_t{4} << 20) << "the heap grew by " << (grown >> 10) << " KiB over 1,000 saves";
  EXPECT_EQ(ListRecentDocs(vault.session(), 1).value()[0].RelPath.substr(0, 21), "personal/post/typing/");
  const uint64_t typed = FindDocByPath(vault.db(), "personal/post/typing/doc-1.md").value().ID;
  Result<std::optional<std::vector<BacklinkDoc>>> back = Backlinks(vault.session(), "personal/post/bulk/note-7.md", 0);
  ASSERT_TRUE(back.ok() && back->has_value());
  ASSERT_EQ((*back)->size(), 1u);
  EXPECT_EQ((**back)[0].DocID, typed);
}

}  // namespace
}  // namespace qel
