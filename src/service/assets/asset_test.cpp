/*
 * Tests the library functions, both the shared ones and the per-kind wrappers, on a vault made for
 * each test. A test mostly saves or plants files, makes a request and then compares its result
 * with the bytes, the version index, the favourites and the trash left on the disk. Refusals are
 * checked for leaving no trace as well as for their error. Where a disk must fail or ignore letter
 * case, a substitute file system is put in place for the length of a scope.
 */
#include "service/assets/asset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/rawjson.h"
#include "models/trash.h"
#include "service/assets/asset_favorite.h"
#include "service/assets/asset_test_util.h"
#include "service/assets/mindmap.h"
#include "service/assets/sheet.h"
#include "service/assets/whiteboard.h"
#include "service/documents/docpath.h"
#include "service/documents/version.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives "<missing>", a text that no stored item equals, so a comparison with
// expected bytes fails instead of passing on an empty string.
std::string Slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

// A JSON object of exactly `size` bytes.
std::string ObjectOfSize(size_t size) {
  // The opening is 6 bytes and the closing 2, so size 10 gets two "x" between them. A size below 8
  // would wrap the unsigned subtraction.
  std::string s = "{\"a\":\"";
  s.append(size - s.size() - 2, 'x');
  return s + "\"}";
}

class AssetTest : public ::testing::Test {
 protected:
  const VaultSession& S() const { return vault_.session(); }
  // `name` is a path on the disk below the root, so a file needs its extension here, unlike the
  // names given to the save functions.
  std::string WB(const std::string& name) const { return vault_.paths().WhiteboardDir + "/" + name; }
  void Save(const AssetKind& kind, const std::string& name, const std::string& data = "{}") {
    Error err = SaveAsset(S(), kind, name, data);
    ASSERT_TRUE(err.ok()) << name << ": " << err.message();
  }
  std::string Paths(const std::vector<AssetNode>& nodes) {
    // A folder gets a trailing "/" and its children follow in parentheses, as in "z/ (z/inner) b".
    // An empty folder has no parentheses, so the text shows both order and nesting.
    std::string out;
    for (const AssetNode& n : nodes) {
      out += (out.empty() ? "" : " ") + n.path + (n.dir ? "/" : "");
      if (!n.children.empty()) out += " (" + Paths(n.children) + ")";
    }
    return out;
  }

  TestVault vault_{"asset_test"};
};

TEST_F(AssetTest, SaveKeepsNumbersAndDuplicatesAndReindents) {
  // The spelling of the numbers, the second "n" and the raw UTF-8 bytes must survive; the blanks
  // between tokens do not, so "[ ]" is stored as "[]". The name is cleaned to "Plans/GTD", whose
  // folder the save makes.
  Save(kWhiteboardKind, " Plans//./GTD ", "{\"n\": 1.50, \"e\": 1e2, \"n\": [ ], \"o\": {\"k\": \"\xe4\xb8\xad\"}}");
  EXPECT_EQ(Slurp(WB("Plans/GTD.excalidraw.json")),
            "{\n  \"n\": 1.50,\n  \"e\": 1e2,\n  \"n\": [],\n  \"o\": {\n    \"k\": \"\xe4\xb8\xad\"\n  }\n}\n");
  EXPECT_EQ(GetWhiteboard(S(), "Plans/GTD").value_or(""), Slurp(WB("Plans/GTD.excalidraw.json")));
  Save(kMindmapKind, "m", "{}");
  EXPECT_EQ(Slurp(vault_.paths().MindmapDir + "/m.smm.json"), "{}\n");
  struct stat st;
  ASSERT_EQ(::stat(WB("Plans/GTD.excalidraw.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AssetTest, SaveRefusals) {
  const std::string not_object = kSheetKind.not_object_id.data();
  const std::string too_large = kSheetKind.too_large_id.data();
  struct Case {
    std::string data;
    std::string id;  // empty: stored
  };
  // An object of exactly 20 MiB is stored and one byte more is too large. The array with 30 MiB of
  // blanks is past the limit as well, yet the error is that it is no object: the shape is reported
  // before the size.
  const Case cases[] = {
      {"[]", not_object},
      {"null", not_object},
      {"\"{}\"", not_object},
      {"{} {}", not_object},
      {"{\"a\":", not_object},
      {ObjectOfSize(kMaxAssetBytes), ""},
      {ObjectOfSize(kMaxAssetBytes + 1), too_large},
      {"[" + std::string(30 << 20, ' ') + "]", not_object},
  };
  for (const Case& c : cases) {
    Error err = SaveSheet(S(), "s", c.data);
    EXPECT_EQ(err.id(), c.id) << c.data.substr(0, 20) << " " << err.message();
    // The route's save, which checks as it lays out, refuses alike (the
    // route itself tells invalid text apart).
    if (!c.id.empty() && ScanJSON(c.data) != JSONKind::kInvalid) {
      EXPECT_EQ(SaveUncheckedAsset(S(), kSheetKind, "s", c.data).id(), c.id) << c.data.substr(0, 20);
    } else if (!c.id.empty()) {
      EXPECT_FALSE(SaveUncheckedAsset(S(), kSheetKind, "s", c.data).ok()) << c.data.substr(0, 20);
    }
  }
  EXPECT_EQ(SaveSheet(S(), "s", ObjectOfSize(kMaxAssetBytes + 1)).message(), "电子表格数据过大（超过 20MB 上限）");
}

// Unchecked data is checked while it is written: text that turns out
// invalid (past the first slices of the file) leaves the item, its history
// and the folder as they were, even when a version is due.
TEST_F(AssetTest, UncheckedSaveOfInvalidDataChangesNothing) {
  const std::string rel = "personal/whiteboard/b.excalidraw.json";
  Save(kWhiteboardKind, "b", "{\"v\":1}");
  const std::string stored = Slurp(WB("b.excalidraw.json"));
  // Left open here, so that the cases below decide how the text ends. 200000 elements of some 11
  // bytes put the error about 2.2 MB into the text, well past its first slices.
  std::string big = "{\"elements\":[";
  for (int i = 0; i < 200000; ++i) big += i ? ",{\"x\":1.50}" : "{\"x\":1.50}";
  // In turn: the object is never closed, a number has a leading zero, a brace closes an array, and
  // one brace is left over.
  for (const std::string& bad : {big + "]", big + ",01]}", std::string("{\"a\":[}]}"), std::string("{\"a\":1}}")}) {
    EXPECT_FALSE(SaveUncheckedAsset(S(), kWhiteboardKind, "b", bad).ok()) << bad.substr(bad.size() - 8);
    EXPECT_EQ(Slurp(WB("b.excalidraw.json")), stored);
    EXPECT_TRUE(readIndex(S(), rel).value().versions.empty());
  }
  EXPECT_FALSE(SaveUncheckedAsset(S(), kWhiteboardKind, "new/b", big + "]").ok());  // nor a folder made
  EXPECT_EQ(fs::directory_iterator(vault_.paths().WhiteboardDir)->path().filename(), "b.excalidraw.json");
  // The count would show a temporary file left behind by a refused save, which a look at the item
  // alone would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault_.paths().WhiteboardDir), fs::directory_iterator()), 1);
  // Valid data is stored as SaveAsset stores it, and its version taken.
  ASSERT_TRUE(SaveUncheckedAsset(S(), kWhiteboardKind, "b", big + "]}").ok());
  EXPECT_EQ(Slurp(WB("b.excalidraw.json")), FormatJSON(big + "]}", JSONLayout::kIndent).value() + "\n");
  // The refused saves stored nothing, so the single version is the content they left in place.
  ASSERT_EQ(readIndex(S(), rel).value().versions.size(), 1u);
  EXPECT_EQ(ReadVersion(S(), rel, readIndex(S(), rel).value().versions[0].id).value_or(""), stored);
}

// The replaced bytes go to the history only once the new content is
// staged: a save the disk refuses leaves the item and its history alone,
// though a version is due, and the next save stores that version.
TEST_F(AssetTest, ASaveTheDiskRefusesStoresNoVersion) {
  const std::string rel = "personal/whiteboard/b.excalidraw.json";
  Save(kWhiteboardKind, "b", "{\"v\":1}");
  const std::string stored = Slurp(WB("b.excalidraw.json"));
  const std::string data = "{\"t\":\"" + std::string(100000, 'x') + "\"}";
  {
    // The data is over 100000 bytes, so the disk fills in the middle of writing the new content
    // and not before it.
    FaultyFileSystem fake;
    fake.FailWritesAfter(1000, ENOSPC);
    // The override ends with this block; the checks and the second save after it use the real file
    // system again.
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_TRUE(IsError(SaveUncheckedAsset(S(), kWhiteboardKind, "b", data), kErrNoSpace));
  }
  EXPECT_EQ(Slurp(WB("b.excalidraw.json")), stored);
  EXPECT_TRUE(readIndex(S(), rel).value().versions.empty());
  ASSERT_TRUE(SaveUncheckedAsset(S(), kWhiteboardKind, "b", data).ok());
  ASSERT_EQ(readIndex(S(), rel).value().versions.size(), 1u);
  EXPECT_EQ(ReadVersion(S(), rel, readIndex(S(), rel).value().versions[0].id).value_or(""), stored);
}

// What the route's save takes beyond a stored document's rules: UTF-8,
// bounded nesting and a bounded stored form. A refusal leaves the item and
// its history as they were.
TEST_F(AssetTest, RouteSaveRefusesWhatWouldSwellOrIsNotText) {
  const std::string rel = "personal/whiteboard/b.excalidraw.json";
  Save(kWhiteboardKind, "b", "{\"v\":1}");
  const std::string stored = Slurp(WB("b.excalidraw.json"));
  // The object counts as one level: nested(3) is {"a":[[]]}, an object and two arrays.
  auto nested = [](int levels) {
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Every member of a long list of empty lists on a line of its own,
  // indented: some 2.7 times the data, under the data's own limit.
  std::string swelling = "{\"a\":[";
  // About 6.3 million elements of 3 bytes make 18 MiB. Stored, each takes 8 bytes (four blanks,
  // "[]", a comma and a line end), some 48 MiB, which passes the 40 MiB of kMaxAssetStoredBytes.
  for (size_t i = 0; i < (size_t{18} << 20) / 3; ++i) swelling += i ? ",[]" : "[]";
  swelling += "]}";
  ASSERT_LE(swelling.size(), kMaxAssetBytes);
  struct Case {
    std::string name;
    std::string data;
    const Error* err;  // null: stored
  };
  // The accepted case stands last because it replaces the item, while the refused ones compare the
  // file with `stored`.
  const Case cases[] = {
      {"not UTF-8", "{\"t\":\"\xff\"}", &ErrAssetNotUTF8},
      {"a lone surrogate's bytes", "{\"t\":\"\xed\xa0\x80\"}", &ErrAssetNotUTF8},
      {"too deep", nested(kMaxAssetDepth + 1), &ErrAssetTooDeep},
      {"swells past the stored limit", swelling, &ErrAssetStoredTooLarge},
      {"as deep as allowed", nested(kMaxAssetDepth), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = SaveUncheckedAsset(S(), kWhiteboardKind, "b", c.data);
    if (c.err == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    EXPECT_TRUE(IsError(err, *c.err)) << err.message();
    EXPECT_EQ(Slurp(WB("b.excalidraw.json")), stored);
    EXPECT_TRUE(readIndex(S(), rel).value().versions.empty());
  }
  EXPECT_EQ(SaveUncheckedAsset(S(), kWhiteboardKind, "b", swelling).message(), "白板数据过大（超过 20MB 上限）");
  // A refused save under a new folder must not leave the folder behind either.
  EXPECT_TRUE(IsError(SaveUncheckedAsset(S(), kWhiteboardKind, "new/b", "{\"t\":\"\xff\"}"), ErrAssetNotUTF8));
  EXPECT_FALSE(fs::exists(WB("new")));
}

TEST_F(AssetTest, NamesAreCleanedOrRefused) {
  EXPECT_EQ(whiteboardRel(" Plans//./GTD ").value_or(""), "Plans/GTD");
  EXPECT_EQ(whiteboardRel("Plans\\GTD").value_or(""), "Plans/GTD");
  // The blank names and "." name no item, "../x" and "a/../../x" climb out of the root, "/abs" is
  // absolute, and the others hold a segment that is no valid entry name.
  for (const char* bad : {"", " ", ".", "../x", "/abs", "a/../../x", "Plans/.hidden", "a/b:c", "a?", "x\"y"}) {
    EXPECT_FALSE(whiteboardRel(bad).ok()) << bad;
    EXPECT_FALSE(SaveWhiteboard(S(), bad, "{}").ok()) << bad;
  }
  // The library's root folder is missing as well: a refused save does not make even that.
  EXPECT_FALSE(fs::exists(vault_.paths().WhiteboardDir));
  EXPECT_EQ(whiteboardDirPath(vault_.paths(), " /// ").value_or(""), vault_.paths().WhiteboardDir);
  EXPECT_EQ(whiteboardDirPath(vault_.paths(), "/a/b/").value_or(""), vault_.paths().WhiteboardDir + "/a/b");
}

// Every file and folder below `dir`, relative to it.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST_F(AssetTest, RevisionsGuardSavesAndCreations) {
  const std::string file = WB("Plans/GTD.excalidraw.json");
  // The base kNoRevision makes this save a creation, which goes ahead because the name is free.
  SavedRevision made = SaveAssetRevision(S(), kWhiteboardKind, "Plans/GTD", R"({"elements":[]})", kNoRevision);
  ASSERT_TRUE(made.err.ok()) << made.err.message();
  // The revision is of the re-indented bytes written, as a read tells it.
  EXPECT_EQ(made.revision, HashContent(Slurp(file)));
  std::string read;
  ASSERT_TRUE(GetAsset(S(), kWhiteboardKind, "Plans/GTD", &read).ok());
  EXPECT_EQ(read, made.revision);
  EXPECT_EQ(AssetRevision(S(), kWhiteboardKind, "Plans/GTD").value_or(""), made.revision);
  // A missing item is the state a creation starts from, so its revision is "none" and not an
  // error.
  EXPECT_EQ(AssetRevision(S(), kWhiteboardKind, "Plans/none").value_or(""), "none");

  // A second creation, and a save from the bytes before the last one.
  SavedRevision again = SaveAssetRevision(S(), kWhiteboardKind, "Plans/GTD", "{}", kNoRevision);
  EXPECT_TRUE(IsError(again.err, ErrEntryExists));
  EXPECT_EQ(again.revision, made.revision);
  SavedRevision next = SaveAssetRevision(S(), kWhiteboardKind, "Plans/GTD", R"({"elements":[1]})", made.revision);
  ASSERT_TRUE(next.err.ok()) << next.err.message();
  const std::string now = Slurp(file);
  // The base is that of the first save again, which the save just above has replaced. The refusal
  // returns the newer revision, so the caller learns what the file holds now.
  SavedRevision stale = SaveAssetRevision(S(), kWhiteboardKind, "Plans/GTD", R"({"elements":[2]})", made.revision);
  EXPECT_TRUE(IsError(stale.err, ErrRevisionConflict));
  EXPECT_EQ(stale.revision, next.revision);
  EXPECT_EQ(Slurp(file), now);
  // Without a base the save replaces.
  Save(kWhiteboardKind, "Plans/GTD", R"({"elements":[3]})");
  EXPECT_NE(Slurp(file), now);

  // Names a creation refuses: nothing is made anywhere in the vault.
  PlantFile(vault_.Full("personal/sticky/injected.md"), "card");
  // Taken over the whole vault and not just the library, because the first bad name below would
  // lead from the whiteboard root to the card planted above.
  const std::set<std::string> before = Tree(vault_.root());
  // A creation is stricter than a plain save: "Plans/./x" and "Plans//x" would be cleaned by
  // SaveAsset but are refused here, as are control characters, Windows device names and a parent
  // folder "PLANS" beside "Plans".
  for (const std::string& bad : {std::string("Plans/../../sticky/injected"), std::string("../escape"),
                                 std::string("Plans/./x"), std::string("Plans//x"), std::string("Plans\\x"),
                                 std::string("Plans/.x"), std::string("Plans/tab\tx"), std::string("Plans/a:b"),
                                 std::string(256, 'n'), std::string("Plans/con"), std::string("Plans/nul.x"),
                                 std::string("Plans/trail./x"), std::string("Plans/aux/x"), std::string("PLANS/x")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_FALSE(SaveAssetRevision(S(), kWhiteboardKind, bad, "{}", kNoRevision).err.ok());
    EXPECT_FALSE(CreateWhiteboardDir(S(), bad).ok());
  }
  // Another case of a name in the folder: of an item for an item, of a
  // folder for a folder.
  const std::string twin = "service.error.this_folder_already_holds_s_names_may_not_diff_c4a8bc";
  EXPECT_EQ(SaveAssetRevision(S(), kWhiteboardKind, "Plans/gtd", "{}", kNoRevision).err.id(), twin);
  EXPECT_EQ(CreateWhiteboardDir(S(), "plans").id(), twin);
  // An item's name counts its extension; a folder's does not.
  EXPECT_EQ(SaveAssetRevision(S(), kWhiteboardKind, std::string(240, 'n'), "{}", kNoRevision).err.message(),
            "名称过长（最多 255 字节）");
  EXPECT_EQ(Tree(vault_.root()), before);
}

// The lines of `a` and `b` that differ, as "-old" and "+new", for files
// of the same number of lines.
std::vector<std::string> ChangedLines(const std::string& a, const std::string& b) {
  // Cuts at "\n" alone, so a "\r" stays at the end of its line and a changed line end shows as a
  // difference. The piece after the last line end counts too: "a\n" gives "a" and "".
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
    out.push_back(s.substr(at));
    return out;
  };
  const std::vector<std::string> x = lines(a), y = lines(b);
  std::vector<std::string> out;
  if (x.size() != y.size()) return {"line counts " + std::to_string(x.size()) + " and " + std::to_string(y.size())};
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) {
      out.push_back("-" + x[i]);
      out.push_back("+" + y[i]);
    }
  }
  return out;
}

// An editor posts the whole workbook in its own member order, on one line,
// with its numbers as JSON.stringify spells them: the file keeps its order,
// layout and spellings, and a save that changes nothing writes nothing.
TEST_F(AssetTest, AnEditorsSaveChangesOnlyWhatChanged) {
  const std::string rel = "personal/sheet/Books.sheet.json";
  const std::string file = vault_.Full(rel);
  // The CRLF line ends, the four-blank indentation and the cell kept on one line would not survive
  // plain re-indenting, and the spellings 1.0 and 1e3 would not survive taking over the posted
  // numbers. Any of them lost shows that the file's own form was not followed.
  const std::string stored =
      "{\r\n    \"data\": [\r\n        {\r\n            \"name\": \"Books\",\r\n            \"zoom\": 1.0,\r\n"
      "            \"celldata\": [\r\n                {\"r\": 0, \"c\": 0, \"v\": {\"v\": \"Title\", \"m\": \"Title\"}},\r\n"
      "                {\r\n                    \"r\": 1,\r\n                    \"c\": 0,\r\n"
      "                    \"v\": {\r\n                        \"v\": 1e3,\r\n                        \"m\": \"1000\"\r\n"
      "                    }\r\n                }\r\n            ]\r\n        }\r\n    ]\r\n}\r\n";
  PlantFile(file, stored);
  std::string base;
  ASSERT_TRUE(GetAsset(S(), kSheetKind, "Books", &base).ok());
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The same values as in the file: the members come in another order, 1.0 is written 1 and 1e3 is
  // written 1000.
  const std::string same =
      R"({"data":[{"celldata":[{"v":{"m":"Title","v":"Title"},"c":0,"r":0},{"c":0,"r":1,"v":{"m":"1000","v":1000}}],)"
      R"("zoom":1,"name":"Books"}]})";
  SavedRevision saved = SaveAssetRevision(S(), kSheetKind, "Books", same, base);
  ASSERT_TRUE(saved.err.ok()) << saved.err.message();
  EXPECT_EQ(saved.revision, base);
  EXPECT_EQ(Slurp(file), stored);
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // An atomic write puts a new file in place of the old one, which changes the inode; the same
  // inode and time show that nothing was written.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(readIndex(S(), rel).value().versions.empty());

  // One cell changed, and a member the file did not have.
  const std::string edited =
      R"({"data":[{"celldata":[{"v":{"m":"Title","v":"Title"},"c":0,"r":0},{"c":0,"r":1,"v":{"m":"1001","v":1001}}],)"
      R"("zoom":1,"name":"Books","frozen":{}}]})";
  saved = SaveAssetRevision(S(), kSheetKind, "Books", edited, base);
  ASSERT_TRUE(saved.err.ok()) << saved.err.message();
  const std::string now = Slurp(file);
  EXPECT_EQ(saved.revision, HashContent(now));
  // The new member comes after the old ones; besides it, only the cell's
  // lines changed.
  std::string without_frozen = now;
  // The inserted text begins with the comma behind the old last member, so cutting it out restores
  // the old line count, which ChangedLines needs to compare line by line.
  const size_t at = without_frozen.find(",\r\n            \"frozen\": {}");
  ASSERT_NE(at, std::string::npos) << now;
  without_frozen.erase(at, std::string(",\r\n            \"frozen\": {}").size());
  EXPECT_EQ(ChangedLines(stored, without_frozen),
            (std::vector<std::string>{"-                        \"v\": 1e3,\r", "+                        \"v\": 1001,\r",
                                      "-                        \"m\": \"1000\"\r",
                                      "+                        \"m\": \"1001\"\r"}));
  // The replaced bytes went to the history.
  ASSERT_EQ(readIndex(S(), rel).value().versions.size(), 1u);
  EXPECT_EQ(ReadVersion(S(), rel, readIndex(S(), rel).value().versions[0].id).value_or(""), stored);
}

TEST_F(AssetTest, ListingOrderAndFilters) {
  EXPECT_EQ(Paths(ListWhiteboards(S()).value()), "");
  // "b" and "B" become two files on a file system that minds letter case. SaveAsset has no base
  // and so does not refuse the second as a creation would.
  Save(kWhiteboardKind, "b");
  Save(kWhiteboardKind, "B");
  Save(kWhiteboardKind, "a");
  Save(kWhiteboardKind, "z/inner");
  Save(kWhiteboardKind, "A/x");
  // The first three are left out for the leading ".", the other extension and the extension in
  // capitals. The last two put a hidden file in a plain folder, which is still listed, and a plain
  // file in a hidden folder, which is not.
  PlantFile(WB(".hidden.excalidraw.json"), "{}");
  PlantFile(WB("other.json"), "{}");
  PlantFile(WB("upper.EXCALIDRAW.JSON"), "{}");
  PlantFile(WB("onlyhidden/.x.excalidraw.json"), "{}");
  PlantFile(WB(".dir/y.excalidraw.json"), "{}");
  Result<std::vector<AssetNode>> tree = ListWhiteboards(S());
  ASSERT_TRUE(tree.ok());
  // Bytes are compared, so capitals sort before small letters: "B" (66) before "a" (97).
  EXPECT_EQ(Paths(*tree), "A/ (A/x) onlyhidden/ z/ (z/inner) B a b");
  const std::string json = AssetTreeText(*tree);
  EXPECT_NE(json.find("{\"name\":\"A\",\"path\":\"A\",\"type\":\"dir\",\"children\":[{\"name\":\"x\",\"path\":\"A/x\","
                      "\"type\":\"file\",\"updated_at\":\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"name\":\"onlyhidden\",\"path\":\"onlyhidden\",\"type\":\"dir\"}"), std::string::npos);
  // Other kinds do not see whiteboards.
  EXPECT_EQ(Paths(ListSheets(S()).value()), "");
}

TEST_F(AssetTest, ListingReportsAnUnreadableFolderAndStopsAtTheDepthCap) {
  Save(kWhiteboardKind, "a");
  Save(kWhiteboardKind, "team/plan");
  Save(kWhiteboardKind, "team/gone");
  std::string deep;
  // The loop runs up to and including kMaxFolderDepth, so it makes one folder more than the cap.
  for (int i = 0; i <= kMaxFolderDepth; ++i) deep += "d/";
  PlantFile(WB(deep + "x.excalidraw.json"), "{}");  // one folder past the cap
  {
    FaultyFileSystem fake;
    fake.FailPath(FaultyFileSystem::Op::kReadDir, WB("team"), EIO);
    ScopedFileSystemOverride use(fake.fs());
    Result<std::vector<AssetNode>> tree = ListWhiteboards(S());
    ASSERT_FALSE(tree.ok());  // not a library without the folder's boards
    EXPECT_EQ(ErrnoOf(tree.error()), EIO) << tree.error().message();
  }
  {
    // A board whose file cannot be looked at is left out, the rest listed.
    FaultyFileSystem fake;
    fake.FailPath(FaultyFileSystem::Op::kStat, WB("team/gone.excalidraw.json"), EIO);
    ScopedFileSystemOverride use(fake.fs());
    Result<std::vector<AssetNode>> tree = ListWhiteboards(S());
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    const std::string listed = Paths(*tree);
    // The folders named "d" come before "team" in the listing, which is why its end alone is
    // compared.
    EXPECT_TRUE(listed.ends_with("team/ (team/plan) a")) << listed;
    // kMaxFolderDepth folders deep, and nothing below them.
    const AssetNode* node = &tree->front();
    // Starts at 1 for the outermost "d" and adds one for each folder entered, so it ends as the
    // number of nested folders listed. The last one has no children in the tree, though it holds
    // another folder on the disk.
    int depth = 1;
    for (; !node->children.empty(); ++depth) node = &node->children.front();
    EXPECT_EQ(depth, kMaxFolderDepth);
    EXPECT_TRUE(node->dir);
  }
}

TEST_F(AssetTest, DeleteGoesToTheTrashWithItsRowAndDropsTheFavourite) {
  Save(kWhiteboardKind, "Plans/GTD", "{\"a\":1}");
  ASSERT_TRUE(AddAssetFavorite(S(), "whiteboard", "Plans/GTD").ok());
  EXPECT_EQ(DeleteWhiteboard(S(), "Plans/nothing").id(), kWhiteboardKind.not_found_id);
  ASSERT_TRUE(DeleteWhiteboard(S(), " Plans/GTD ").ok());
  EXPECT_FALSE(fs::exists(WB("Plans/GTD.excalidraw.json")));
  std::vector<TrashDoc> rows = ListTrashDocs(vault_.db()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "whiteboard");
  EXPECT_EQ(rows[0].Title, "Plans/GTD");
  EXPECT_EQ(rows[0].RelPath, "personal/whiteboard/Plans/GTD.excalidraw.json");
  EXPECT_TRUE(rows[0].TrashName.ends_with("_GTD.excalidraw.json"));
  EXPECT_EQ(rows[0].FileSize, 13);
  EXPECT_EQ(Slurp(vault_.paths().TrashDir + "/" + rows[0].TrashName), "{\n  \"a\": 1\n}\n");
  EXPECT_FALSE(IsAssetFavorite(S(), "whiteboard", "Plans/GTD").value());
}

TEST_F(AssetTest, Folders) {
  ASSERT_TRUE(CreateWhiteboardDir(S(), "a/b/c").ok());
  EXPECT_TRUE(fs::is_directory(WB("a/b/c")));
  EXPECT_EQ(CreateWhiteboardDir(S(), "/").id(), "service.error.please_provide_folder_name_713ade");
  EXPECT_EQ(CreateWhiteboardDir(S(), "a/b").id(), "service.error.a_folder_with_this_name_already_exists_a398af");
  Save(kWhiteboardKind, "f");
  // The item "f" is stored under this name, and a file at the path refuses a new folder just as a
  // folder does.
  EXPECT_EQ(CreateWhiteboardDir(S(), "f.excalidraw.json").id(),
            "service.error.a_folder_with_this_name_already_exists_a398af");
  EXPECT_EQ(DeleteWhiteboardDir(S(), "").id(), "service.error.can_not_delete_root_directory_3f6487");
  EXPECT_EQ(DeleteWhiteboardDir(S(), "nope").id(), "service.error.folder_does_not_exist_1b4e52");
  EXPECT_EQ(DeleteWhiteboardDir(S(), "a/b").id(),
            "service.error.folders_are_not_empty_please_remove_or_delete_co_ccb272");
  // A listing would show "a/b/c" as empty, but the hidden file counts: removing the folder must
  // not take it along.
  PlantFile(WB("a/b/c/.keep"), "");
  EXPECT_EQ(DeleteWhiteboardDir(S(), "a/b/c").id(),
            "service.error.folders_are_not_empty_please_remove_or_delete_co_ccb272");
  fs::remove(WB("a/b/c/.keep"));
  ASSERT_TRUE(DeleteWhiteboardDir(S(), "a/b/c").ok());
  EXPECT_FALSE(fs::exists(WB("a/b/c")));
}

TEST_F(AssetTest, RenameRules) {
  Save(kWhiteboardKind, "Plans/gtd");
  Save(kWhiteboardKind, "Plans/other");
  struct Case {
    std::string src, name;
    bool dir;
    std::string message;
  };
  // The cases run in turn on the same two files, which works because none of them succeeds. An
  // item's name is measured with its extension (240 + 16 = 256 bytes, one too many), a folder's
  // without. "Plans" renamed as an item is missing, since an item's path ends in the extension.
  const Case cases[] = {
      {"Plans/gtd", "gtd", false, "名称未变化"},
      {"Plans/gtd", "other", false, "已存在同名白板"},
      {"Plans/gtd", "a/b", false, "名称不能包含路径分隔符"},
      {"Plans/gtd", " ", false, "名称不能为空"},
      {"Plans/gtd", "tab\tname", false, "名称不能包含控制字符"},
      {"Plans/gtd", "Com1", false, "“Com1”是 Windows 保留的设备名（CON、PRN、AUX、NUL、COM1–9、LPT1–9），加扩展名也不行"},
      {"Plans", "dots.", true, "名称不能以点或空格结尾"},
      {"Plans/gtd", "OTHER", false, "此文件夹中已有“other”，名称不能仅大小写不同"},
      {"Plans/gtd", std::string(240, 'n'), false, "名称过长（最多 255 字节）"},  // with the extension
      {"Plans", std::string(256, 'n'), true, "名称过长（最多 255 字节）"},
      {"Plans/missing", "x", false, "白板不存在"},
      {"Plans", "x", false, "白板不存在"},  // a folder named as an item
      {"Plans/gtd", "x", true, "文件夹不存在"},
      {"", "x", true, "不能重命名根目录"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenameWhiteboard(S(), c.src, c.name, c.dir).message(), c.message) << c.src << " -> " << c.name;
  }
  // Letter case alone: a sibling that differs only in case (saved without a
  // base, as an older sync left it) is another file here and must not be
  // replaced, nor joined by a third case of the name; without one the
  // rename goes ahead.
  Save(kWhiteboardKind, "Plans/GTD", "{\"sibling\":1}");
  // "GTD" itself is taken, so this is the plain error for an existing item; "Gtd" in the next line
  // is free but would stand beside "GTD".
  EXPECT_EQ(RenameWhiteboard(S(), "Plans/gtd", "GTD", false).message(), "已存在同名白板");
  EXPECT_EQ(RenameWhiteboard(S(), "Plans/gtd", " Gtd ", false).message(), "此文件夹中已有“GTD”，名称不能仅大小写不同");
  EXPECT_EQ(Slurp(WB("Plans/GTD.excalidraw.json")), "{\n  \"sibling\": 1\n}\n");
  EXPECT_TRUE(fs::exists(WB("Plans/gtd.excalidraw.json")));
  ASSERT_TRUE(DeleteWhiteboard(S(), "Plans/GTD").ok());
  ASSERT_TRUE(RenameWhiteboard(S(), "Plans/gtd", " Gtd ", false).ok());
  EXPECT_TRUE(fs::exists(WB("Plans/Gtd.excalidraw.json")));
  EXPECT_FALSE(fs::exists(WB("Plans/gtd.excalidraw.json")));
}

// On a disk that ignores letter case the new name is the entry itself: the
// rename over it goes through the file-system seam, and one the disk
// refuses leaves the item under its old name.
TEST_F(AssetTest, ALetterCaseRenameOnADiskThatIgnoresCase) {
  Save(kWhiteboardKind, "Plans/gtd", "{\"v\":1}");
  const std::string old_path = WB("Plans/gtd.excalidraw.json");
  const std::string new_path = WB("Plans/Gtd.excalidraw.json");
  FileSystem folding = DefaultFileSystem();
  // Until the new name exists on the disk, looking it up gives the entry of the old one, as a disk
  // that ignores case would. After the rename the call goes straight through.
  folding.lstat = [&](const std::string& p, struct stat* st) {
    return DefaultFileSystem().lstat(p == new_path && !fs::exists(new_path) ? old_path : p, st);
  };
  // The same entry, resolved under the name asked for.
  folding.realpath = [&](const std::string& p, std::string* out) {
    if (p != new_path || fs::exists(new_path)) return DefaultFileSystem().realpath(p, out);
    // Resolves the old file and puts the asked-for spelling in place of its last segment.
    const int r = DefaultFileSystem().realpath(old_path, out);
    if (r == 0) *out = out->substr(0, out->rfind('/') + 1) + "Gtd.excalidraw.json";
    return r;
  };
  FaultyFileSystem fake(folding);
  ScopedFileSystemOverride use(fake.fs());
  fake.FailNthRename(1, EIO);
  EXPECT_EQ(ErrnoOf(RenameWhiteboard(S(), "Plans/gtd", "Gtd", false)), EIO);
  EXPECT_EQ(Slurp(old_path), "{\n  \"v\": 1\n}\n");
  ASSERT_TRUE(RenameWhiteboard(S(), "Plans/gtd", "Gtd", false).ok());
  EXPECT_EQ(Slurp(new_path), "{\n  \"v\": 1\n}\n");
  EXPECT_FALSE(fs::exists(old_path));
  // A rename that refuses to replace would find the target name taken by the entry itself on such
  // a disk, so the plain rename must be the one used.
  EXPECT_EQ(fake.calls(FaultyFileSystem::Op::kRenameNoReplace), 0);
}

TEST_F(AssetTest, FolderRenameCarriesHistoriesAndFavourites) {
  Save(kWhiteboardKind, "team/plan", "{\"v\":1}");
  Save(kWhiteboardKind, "team/plan", "{\"v\":2}");  // the first version goes to the history
  Save(kWhiteboardKind, "teamwork/plan");
  Save(kMindmapKind, "team/plan");
  for (const char* kind : {"whiteboard", "mindmap"}) ASSERT_TRUE(AddAssetFavorite(S(), kind, "team/plan").ok());
  ASSERT_TRUE(AddAssetFavorite(S(), "whiteboard", "teamwork/plan").ok());
  const std::string old_rel = "personal/whiteboard/team/plan.excalidraw.json";
  ASSERT_EQ(readIndex(S(), old_rel).value().versions.size(), 1u);

  // The version index is found by path, so renaming a folder has to move the history of the files
  // below it, and the old path must end up with none.
  ASSERT_TRUE(RenameWhiteboard(S(), "team", "crew", true).ok());
  EXPECT_EQ(readIndex(S(), "personal/whiteboard/crew/plan.excalidraw.json").value().versions.size(), 1u);
  EXPECT_TRUE(readIndex(S(), old_rel).value().versions.empty());
  EXPECT_TRUE(IsAssetFavorite(S(), "whiteboard", "crew/plan").value());
  EXPECT_FALSE(IsAssetFavorite(S(), "whiteboard", "team/plan").value());
  EXPECT_TRUE(IsAssetFavorite(S(), "whiteboard", "teamwork/plan").value());
  EXPECT_TRUE(IsAssetFavorite(S(), "mindmap", "team/plan").value());  // another kind: untouched

  ASSERT_TRUE(MoveWhiteboard(S(), "crew/plan", "", false).ok());
  EXPECT_TRUE(fs::exists(WB("plan.excalidraw.json")));
  EXPECT_EQ(readIndex(S(), "personal/whiteboard/plan.excalidraw.json").value().versions.size(), 1u);
  EXPECT_TRUE(IsAssetFavorite(S(), "whiteboard", "plan").value());
}

TEST_F(AssetTest, MoveRules) {
  Save(kSheetKind, "Plans/a");
  Save(kSheetKind, "Plans2/b");
  Save(kSheetKind, "c");
  Save(kSheetKind, "Plans2/c");
  Save(kSheetKind, "Plans2/D");
  Save(kSheetKind, "d");
  Save(kSheetKind, "Plans2/Sub/x");
  ASSERT_TRUE(CreateSheetDir(S(), "Plans/sub").ok());
  struct Case {
    std::string src, dst;
    bool dir;
    std::string message;
  };
  // A file is no destination folder, a folder cannot go into or below itself, and " /Plans/sub/ "
  // is cleaned before that is checked. An empty source means the root, which cannot move; an empty
  // destination means it too, and there "Plans" already lies.
  const Case cases[] = {
      {"", "Plans", true, "不能移动根目录"},
      {"Plans", "nowhere", true, "目标文件夹不存在"},
      {"c", "Plans/a.sheet.json", false, "目标文件夹不存在"},
      {"Plans", "Plans", true, "不能移动到自身内部"},
      {"Plans", " /Plans/sub/ ", true, "不能移动到自身内部"},
      {"missing", "Plans", false, "源条目不存在"},
      {"Plans/a", "Plans", false, "已在该文件夹中"},
      {"c", "Plans2", false, "目标位置已存在同名条目"},
      {"d", "Plans2", false, "此文件夹中已有“D”，名称不能仅大小写不同"},
      {"Plans/sub", "Plans2", true, "此文件夹中已有“Sub”，名称不能仅大小写不同"},
      {"Plans", "", true, "已在该文件夹中"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MoveSheet(S(), c.src, c.dst, c.dir).message(), c.message) << c.src << " -> " << c.dst;
  }
  // "Plans2" begins with the letters of "Plans" but is not below it, so a check by bare prefix
  // would refuse this move.
  ASSERT_TRUE(MoveSheet(S(), "Plans", "Plans2", true).ok());  // a sibling sharing the prefix
  EXPECT_TRUE(fs::exists(vault_.paths().SheetDir + "/Plans2/Plans/a.sheet.json"));
}

TEST_F(AssetTest, ShapeLibrary) {
  const std::string file = excalidrawLibraryFile(S());
  EXPECT_EQ(GetExcalidrawLibrary(S()).value_or(""), "null");
  const std::string body = "{ \"type\":\"excalidrawlib\", \"libraryItems\": [ ], \"v\": 1.50 }";
  ASSERT_TRUE(SaveExcalidrawLibrary(S(), body).ok());
  // With no file to follow, the text is stored as sent, blanks included, unlike an item, which is
  // re-indented.
  EXPECT_EQ(Slurp(file), body);
  EXPECT_EQ(GetExcalidrawLibrary(S()).value_or(""), body);
  PlantFile(file, "{broken");
  // Broken text reads as an empty list, and reading does not touch the file, so its bytes are
  // still there to be recovered.
  EXPECT_EQ(GetExcalidrawLibrary(S()).value_or(""), "[]");
  EXPECT_EQ(Slurp(file), "{broken");
  const std::string shape = "service.error.the_database_data_must_be_a_json_array_or_excali_21ae80";
  // An array will do, or an object whose "libraryItems" is an array. The last case has two members
  // of that name and passes although the first is null.
  for (const char* ok : {"[]", "[1]", "{\"libraryItems\":[]}", "{\"libraryItems\":null,\"libraryItems\":[]}"}) {
    EXPECT_TRUE(isExcalidrawLibraryJSON(ok)) << ok;
  }
  for (const char* bad : {"null", "{}", "{\"libraryItems\":null}", "{\"libraryItems\":3}", "\"x\"", "1", "[1"}) {
    EXPECT_EQ(SaveExcalidrawLibrary(S(), bad).id(), shape) << bad;
  }
  // The brackets are two of the bytes, so this is exactly the limit, and one blank more passes it.
  const std::string big = "[" + std::string(kMaxAssetBytes - 2, ' ') + "]";
  EXPECT_TRUE(SaveExcalidrawLibrary(S(), big).ok());
  EXPECT_EQ(SaveExcalidrawLibrary(S(), big + " ").id(),
            "service.error.data_base_is_too_large_over_and_above_dmb_ceilin_cc0b50");
  EXPECT_EQ(SaveExcalidrawLibrary(S(), "{" + std::string(kMaxAssetBytes, ' ') + "}").id(), shape);
}

// The page posts the whole library on one line: the same library leaves
// the file alone; a changed one keeps the file's layout.
TEST_F(AssetTest, ShapeLibraryPostedBackKeepsItsFile) {
  const std::string file = excalidrawLibraryFile(S());
  const std::string stored =
      "{\n  \"type\": \"excalidrawlib\",\n  \"version\": 2,\n  \"libraryItems\": [\n    {\n      \"id\": \"a\",\n"
      "      \"created\": 1767600000000,\n      \"elements\": [\n        {\n          \"x\": 0.0\n        }\n      ]\n"
      "    }\n  ],\n  \"qelBuiltinVersion\": 2\n}\n";
  PlantFile(file, stored);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Equal in value to the file, though "x" is posted as 0 for 0.0 and the members of the item come
  // in another order.
  ASSERT_TRUE(SaveExcalidrawLibrary(S(), R"({"type":"excalidrawlib","version":2,"libraryItems":[{"elements":[{"x":0}],)"
                                         R"("created":1767600000000,"id":"a"}],"qelBuiltinVersion":2})")
                  .ok());
  EXPECT_EQ(Slurp(file), stored);
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // One item more. The old item's "x" is posted as 0 again and must stay 0.0 in the file, and the
  // new item is laid out with the file's own indentation.
  ASSERT_TRUE(SaveExcalidrawLibrary(S(), R"({"type":"excalidrawlib","version":2,"libraryItems":[{"id":"a",)"
                                         R"("created":1767600000000,"elements":[{"x":0}]},{"id":"b","elements":[]}],)"
                                         R"("qelBuiltinVersion":2})")
                  .ok());
  EXPECT_EQ(Slurp(file),
            "{\n  \"type\": \"excalidrawlib\",\n  \"version\": 2,\n  \"libraryItems\": [\n    {\n      \"id\": \"a\",\n"
            "      \"created\": 1767600000000,\n      \"elements\": [\n        {\n          \"x\": 0.0\n        }\n      ]\n"
            "    },\n    {\n      \"id\": \"b\",\n      \"elements\": []\n    }\n  ],\n  \"qelBuiltinVersion\": 2\n}\n");
}

}  // namespace
}  // namespace qel
