#include "service/search/textsearch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class TextSearchTest : public ::testing::Test {
 protected:
  void Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  TextSearchResult Find(const std::string& q, bool case_sensitive = false, bool word = false, bool regex = false) {
    Result<TextSearchResult> r = TextSearch(vault_.session(), q, case_sensitive, word, regex);
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().message();
    return r.ok() ? *r : TextSearchResult{};
  }
  static std::vector<std::string> Paths(const TextSearchResult& r) {
    std::vector<std::string> out;
    for (const TextFileMatch& f : r.Files) out.push_back(f.RelPath);
    return out;
  }
  TestVault vault_;
};

TEST_F(TextSearchTest, ModesAndEscaping) {
  Put("personal/post/a.md", "# Alpha\nThe Cat sat.\ncategory (x)\n<tag> & \"q\"\n猫在中文里\n");
  struct Case {
    std::string q;
    bool cs, word, regex;
    std::vector<int64_t> lines;
  } cases[] = {
      {"cat", false, false, false, {2, 3}},
      {"cat", true, false, false, {3}},
      {"cat", false, true, false, {2}},        // not inside "category"
      {"(", false, false, false, {3}},         // literal without regex mode
      {"c.t", false, false, true, {2, 3}},
      {"^The", false, false, true, {2}},       // anchors apply per line
      {"sat\\.$", false, false, true, {2}},
      {"中文", false, true, false, {}},        // no ASCII word boundary between Han characters
      {"中文", false, false, false, {5}},
      {" sat", false, false, false, {2}},      // blanks are part of the pattern
      {"x*", false, false, true, {3}},         // empty matches do not count
  };
  for (const Case& c : cases) {
    const TextSearchResult r = Find(c.q, c.cs, c.word, c.regex);
    std::vector<int64_t> lines;
    for (const TextFileMatch& f : r.Files) {
      for (const TextLineMatch& m : f.Matches) lines.push_back(m.Line);
    }
    EXPECT_EQ(lines, c.lines) << c.q;
  }
  const TextSearchResult tag = Find("<tag>");
  ASSERT_EQ(tag.Files.size(), 1u);
  EXPECT_EQ(tag.Files[0].Title, "Alpha");
  EXPECT_EQ(tag.Files[0].RelPath, "personal/post/a.md");
  EXPECT_EQ(tag.Files[0].Matches[0].HTML, "<mark>&lt;tag&gt;</mark> &amp; &#34;q&#34;");

  EXPECT_FALSE(TextSearch(vault_.session(), "(", false, false, true).ok());
  const TextSearchResult blank = Find("   ");
  EXPECT_TRUE(blank.Files.empty());
  EXPECT_FALSE(blank.Truncated);
}

TEST_F(TextSearchTest, LongLinesAreCutAroundTheFirstMatch) {
  std::string at500(999, 'a');
  at500.insert(499, "Z");  // characters 1-499 'a', the 500th 'Z'
  std::string at990(999, 'b');
  at990.insert(989, "Z");
  Put("personal/post/long.md", at500 + "\n" + at990 + "\n");
  const TextSearchResult r = Find("z");
  ASSERT_EQ(r.Files.size(), 1u);
  ASSERT_EQ(r.Files[0].Matches.size(), 2u);
  EXPECT_EQ(r.Files[0].Matches[0].HTML, "…" + std::string(30, 'a') + "<mark>Z</mark>" + std::string(209, 'a') + "…");
  EXPECT_EQ(r.Files[0].Matches[1].HTML, "…" + std::string(229, 'b') + "<mark>Z</mark>" + std::string(10, 'b'));
  // Characters, not bytes: a line of 240 Han characters is shown whole.
  std::string han_line = "中";
  for (int i = 0; i < 239; ++i) han_line += "文";
  Put("personal/post/han.md", han_line);
  const TextSearchResult han = Find("中");
  ASSERT_EQ(han.Files.size(), 1u);
  EXPECT_EQ(han.Files[0].Matches[0].HTML.find("…"), std::string::npos);
}

TEST_F(TextSearchTest, CountsCapsAndTheAssetKinds) {
  std::string many;
  for (int i = 0; i < 120; ++i) many += "hit " + std::to_string(i) + "\n";
  Put("personal/post/many.md", many);
  Put("personal/post/.hidden/x.md", "hit");
  Put("personal/post/notes.txt", "hit");
  Put("system/s.md", "hit");
  Put("personal/whiteboard/dir/hit-board.excalidraw.json", "{broken");
  Put("personal/whiteboard/b.excalidraw.json",
      R"({"elements":[{"type":"text","text":"a  hit"},{"type":"text","text":"hit","isDeleted":true},{"type":"rectangle","text":"hit"}]})");
  Put("personal/mindmap/m.smm.json",
      R"({"root":{"data":{"text":"<p>hit&amp;run</p>","richText":true,"note":"hit"},"children":[{"data":{"text":"hit two"}}]}})");
  Put("personal/sheet/s.sheet.json",
      R"({"data":[{"name":"hit sheet","celldata":[{"r":0,"c":0,"v":{"v":3.5,"m":""}},{"r":0,"c":1,"v":{"v":null}},{"r":1,"c":0,"v":{"m":"hit"}}]}]})");
  const TextSearchResult r = Find("hit");
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"personal/post/many.md", "b", "dir/hit-board", "m", "s"}));
  EXPECT_EQ(r.Files[0].Count, 120);
  EXPECT_EQ(r.Files[0].Matches.size(), 50u);
  EXPECT_EQ(r.Files[0].Matches[49].Line, 50);
  EXPECT_EQ(r.Files[2].Kind, "whiteboard");
  EXPECT_EQ(r.Files[2].Title, "hit-board");
  ASSERT_EQ(r.Files[2].Matches.size(), 1u);  // the name, though the file does not parse
  EXPECT_EQ(r.Files[2].Matches[0].Line, 0);
  EXPECT_EQ(r.Files[2].Matches[0].HTML, "<mark>hit</mark>-board");
  EXPECT_EQ(r.Files[1].Count, 1);   // deleted elements and shapes' own text are not searched
  EXPECT_EQ(r.Files[3].Count, 2);   // node texts only, not the note
  EXPECT_EQ(r.Files[3].Matches[0].HTML, "<mark>hit</mark>&amp;run");
  EXPECT_EQ(r.Files[4].Count, 2);
  EXPECT_EQ(r.Total, 120 + 1 + 1 + 2 + 2);
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(Find("3.5").Files.size(), 1u);

  const json out = TextFileMatchToJSON(r.Files[0]);
  EXPECT_FALSE(out.contains("kind"));
  EXPECT_EQ(TextFileMatchToJSON(r.Files[1])["kind"], "whiteboard");
}

TEST_F(TextSearchTest, LimitsStopTheWalk) {
  for (int i = 0; i < 205; ++i) Put("personal/post/" + std::string(i < 100 ? "a" : "b") + std::to_string(1000 + i) + ".md", "x");
  Put("personal/mindmap/late.smm.json", R"({"root":{"data":{"text":"x"}}})");
  TextSearchResult r = Find("x");
  EXPECT_EQ(r.Files.size(), 200u);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Files.back().Kind, "");  // no asset folder after the 200th file

  // 800 lines: the file that crosses the limit stays whole.
  TestVault other;
  std::string lines;
  for (int i = 0; i < 700; ++i) lines += "y\n";
  for (const char* name : {"1.md", "2.md", "3.md"}) {
    fs::create_directories(other.Full("personal/post"));
    std::ofstream(other.Full(std::string("personal/post/") + name)) << lines;
  }
  Result<TextSearchResult> lim = TextSearch(other.session(), "y", false, false, false);
  ASSERT_TRUE(lim.ok());
  EXPECT_EQ(lim->Files.size(), 2u);
  EXPECT_EQ(lim->Total, 1400);
  EXPECT_TRUE(lim->Truncated);
}

TEST_F(TextSearchTest, LinksAreNotFollowedAndTheDocumentsFolderMustExist) {
  ScopedTempDir outside;
  std::ofstream(outside.Sub("secret.md")) << "needle";
  Put("personal/post/in.md", "needle");
  fs::create_directory_symlink(outside.path(), vault_.Full("personal/post/linked"));
  fs::create_symlink(outside.Sub("secret.md"), vault_.Full("personal/post/link.md"));
  EXPECT_EQ(Paths(Find("needle")), (std::vector<std::string>{"personal/post/in.md"}));
  // Big files are skipped.
  Put("personal/post/big.md", std::string(kTextSearchMaxFileBytes, 'n') + "needle");
  EXPECT_EQ(Find("needle").Files.size(), 1u);

  TestVault empty;
  EXPECT_FALSE(TextSearch(empty.session(), "x", false, false, false).ok());
}

}  // namespace
}  // namespace qel
