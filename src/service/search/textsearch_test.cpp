/*
 * Checks the text search end to end on vaults written to disk: matching modes, marked HTML,
 * limits, walk order and read failures. The fixture puts files into one vault and searches it
 * through that vault's session, so files from earlier steps of a test still count in its later
 * searches. The byte-level finder is held against the RE2 expression it stands before. The last
 * test compares the search with a one-by-one scan built on the same matcher, which pins order,
 * totals and the point where it stops.
 */
#include "service/search/textsearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/fileio_fake.h"
#include "common/test_support.h"
#include "service/documents/docpath.h"
#include "service/search/textsearch_test_util.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// GoogleTest builds a new fixture for each test, so no test sees files put by another.
class TextSearchTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of its
  // statement, so the file is complete before a search reads it; putting the same path again
  // replaces the file.
  void Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A failed search is reported here without ending the test and comes back as an empty result, so
  // callers assert the size before they index into Files.
  TextSearchResult Find(const std::string& q, bool case_sensitive = false, bool word = false, bool regex = false) {
    Result<TextSearchResult> r = TextSearch(vault_.session(), q, case_sensitive, word, regex);
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().message();
    return r.ok() ? *r : TextSearchResult{};
  }
  // Keeps the order of the results, so comparing these lists also checks the walk order.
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
      {"cat", false, true, false, {2}},  // not inside "category"
      {"(", false, false, false, {3}},   // literal without regex mode
      {"c.t", false, false, true, {2, 3}},
      {"^The", false, false, true, {2}},  // anchors apply per line
      {"sat\\.$", false, false, true, {2}},
      {"中文", false, true, false, {}},  // no ASCII word boundary between Han characters
      {"中文", false, false, false, {5}},
      {" sat", false, false, false, {2}},  // blanks are part of the pattern
      {"x*", false, false, true, {3}},     // empty matches do not count
  };
  // Line numbers are gathered from all files in result order; with a single document they are
  // simply its matching lines.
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
  // Escaping happens around the marks: the query is matched on the raw "<tag>", and its brackets
  // are escaped inside the mark. Matching the escaped text instead would let a query such as "amp"
  // hit an ampersand.
  EXPECT_EQ(tag.Files[0].Matches[0].HTML, "<mark>&lt;tag&gt;</mark> &amp; &#34;q&#34;");

  // Without regex mode the same "(" is found as plain text above; here it is an unclosed group,
  // which must come back as an error rather than as no matches.
  EXPECT_FALSE(TextSearch(vault_.session(), "(", false, false, true).ok());
  const TextSearchResult blank = Find("   ");
  EXPECT_TRUE(blank.Files.empty());
  EXPECT_FALSE(blank.Truncated);
}

TEST_F(TextSearchTest, LongLinesAreCutAroundTheFirstMatch) {
  std::string at500(999, 'a');
  at500.insert(499, "Z");  // characters 1-499 'a', the 500th 'Z'
  std::string at990(999, 'b');
  // Here "Z" is at offset 989 of 1000. A window from 959 would hold only 41 characters, so it is
  // pulled back to 760: 229 before the match, the match, 10 after, and no "…" at the end.
  at990.insert(989, "Z");
  Put("personal/post/long.md", at500 + "\n" + at990 + "\n");
  const TextSearchResult r = Find("z");
  ASSERT_EQ(r.Files.size(), 1u);
  ASSERT_EQ(r.Files[0].Matches.size(), 2u);
  EXPECT_EQ(r.Files[0].Matches[0].HTML, "…" + std::string(30, 'a') + "<mark>Z</mark>" + std::string(209, 'a') + "…");
  EXPECT_EQ(r.Files[0].Matches[1].HTML, "…" + std::string(229, 'b') + "<mark>Z</mark>" + std::string(10, 'b'));
  // Characters, not bytes: a line of 240 Han characters is shown whole.
  std::string han_line = "中";
  // Makes 240 characters but 720 bytes, so a limit counted in bytes would cut this line.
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
  // This file and the next two must stay out of the results: a hidden folder, a file that is not
  // Markdown, and Markdown outside personal/post.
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
  // Documents come first, then whiteboards, mind maps and sheets. Assets go by library name,
  // without the folder of their kind or the double extension.
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"personal/post/many.md", "b", "dir/hit-board", "m", "s"}));
  EXPECT_EQ(r.Files[0].Count, 120);
  // Only the listing is capped: the lines kept are the first 50, while Count and Total still take
  // in all 120.
  EXPECT_EQ(r.Files[0].Matches.size(), 50u);
  EXPECT_EQ(r.Files[0].Matches[49].Line, 50);
  EXPECT_EQ(r.Files[2].Kind, "whiteboard");
  EXPECT_EQ(r.Files[2].Title, "hit-board");
  ASSERT_EQ(r.Files[2].Matches.size(), 1u);  // the name, though the file does not parse
  EXPECT_EQ(r.Files[2].Matches[0].Line, 0);
  EXPECT_EQ(r.Files[2].Matches[0].HTML, "<mark>hit</mark>-board");
  EXPECT_EQ(r.Files[1].Count, 1);  // deleted elements and shapes' own text are not searched
  EXPECT_EQ(r.Files[3].Count, 2);  // node texts only, not the note
  EXPECT_EQ(r.Files[3].Matches[0].HTML, "<mark>hit</mark>&amp;run");
  EXPECT_EQ(r.Files[4].Count, 2);
  EXPECT_EQ(r.Total, 120 + 1 + 1 + 2 + 2);
  EXPECT_FALSE(r.Truncated);
  // The cell holding 3.5 has an empty display text "m", so this match shows that its raw value "v"
  // is searched in that case.
  EXPECT_EQ(Find("3.5").Files.size(), 1u);

  const json out = TextFileMatchToJSON(r.Files[0]);
  EXPECT_FALSE(out.contains("kind"));
  EXPECT_EQ(TextFileMatchToJSON(r.Files[1])["kind"], "whiteboard");
}

TEST_F(TextSearchTest, LimitsStopTheWalk) {
  // Adding 1000 keeps the numbers four digits wide, so name order equals creation order. Each file
  // has one matching line, so the 200-file limit is reached long before 800 lines.
  for (int i = 0; i < 205; ++i)
    Put("personal/post/" + std::string(i < 100 ? "a" : "b") + std::to_string(1000 + i) + ".md", "x");
  Put("personal/mindmap/late.smm.json", R"({"root":{"data":{"text":"x"}}})");
  TextSearchResult r = Find("x");
  EXPECT_EQ(r.Files.size(), 200u);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Files.back().Kind, "");  // no asset folder after the 200th file

  // 800 lines: the file that crosses the limit stays whole.
  TestVault other;
  std::string lines;
  // After the first file the total is 700, still under 800; the second brings it to 1400 and ends
  // the search, so the third is not counted.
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
  // One link to a folder and one straight to a file, since the walk meets them as different kinds
  // of entry.
  fs::create_directory_symlink(outside.path(), vault_.Full("personal/post/linked"));
  fs::create_symlink(outside.Sub("secret.md"), vault_.Full("personal/post/link.md"));
  EXPECT_EQ(Paths(Find("needle")), (std::vector<std::string>{"personal/post/in.md"}));
  // Big files are skipped.
  Put("personal/post/big.md", std::string(kTextSearchMaxFileBytes, 'n') + "needle");
  EXPECT_EQ(Find("needle").Files.size(), 1u);

  TestVault empty;
  EXPECT_FALSE(TextSearch(empty.session(), "x", false, false, false).ok());
}

TEST_F(TextSearchTest, AnUnreadableDocumentsFolderFailsTheSearch) {
  Put("personal/post/a.md", "needle");
  Put("personal/post/deep/b.md", "needle");
  Put("personal/whiteboard/w/needle.excalidraw.json", "{}");
  Put("personal/mindmap/needle.smm.json", "{}");
  using Op = FaultyFileSystem::Op;
  {
    // A folder of documents that cannot be read would hide its matches.
    FaultyFileSystem fake;
    // The fault sits in a subfolder, so a.md can still be read; the search must fail all the same
    // instead of returning that partial result.
    fake.FailPath(Op::kReadDir, vault_.Full("personal/post/deep"), EIO);
    ScopedFileSystemOverride use(fake.fs());
    Result<TextSearchResult> r = TextSearch(vault_.session(), "needle", false, false, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrnoOf(r.error()), EIO) << r.error().message();
  }
  {
    // The libraries are searched as far as they can be read.
    FaultyFileSystem fake;
    // Only the board inside "w" is lost. The mind map, which matches by its name, is still found,
    // giving three results where the fault-free search below gives four.
    fake.FailPath(Op::kReadDir, vault_.Full("personal/whiteboard/w"), EIO);
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_EQ(Paths(Find("needle")),
              (std::vector<std::string>{"personal/post/a.md", "personal/post/deep/b.md", "needle"}));
  }
  EXPECT_EQ(Paths(Find("needle")).size(), 4u);
}

// The finder against the expression it stands before: where the expression
// matches, the finder says "may"; on texts without the Kelvin or long s
// sign it says exactly what the expression finds.
TEST(LiteralFinderTest, NeverMissesWhatTheExpressionFinds) {
  const std::string base = "The quick brown fox jumps over the lazy dog, 0123456789 ÀÉÎ ñ 中文 [x](y) ";
  std::vector<std::string> texts = {"", "a", "ab", base};
  // Each slice starts one byte later, so a needle meets different offsets within a step. Slices
  // may split a character: the one from 24 ends after the first byte of "À", and finder and
  // expression must agree there too.
  for (size_t cut = 0; cut < 40; ++cut) texts.push_back(base.substr(cut, 33));  // matches across 16-byte steps
  texts.push_back(base + base + "NEEDLE");
  texts.push_back("needle" + base + base);
  texts.push_back(base + "ne edle N\xE2\x84\xAA needle");  // a Kelvin sign
  texts.push_back("ma\xC5\xBFk");                          // a long s
  const char* needles[] = {"t",   "T",   "the",  "THE LAZY", "fox jumps over", "dog, 0", "needle", "NEEDLE",
                           "k",   "s",   "mask", "ÀÉ",       "中文",           "](",     " ",      "absent",
                           "9 À", "x](y"};
  for (const char* needle : needles) {
    for (bool case_sensitive : {false, true}) {
      const std::optional<LiteralFinder> finder = LiteralFinder::For(needle, case_sensitive);
      Result<std::unique_ptr<RE2>> re = buildTextMatcher(needle, case_sensitive, false, false);
      ASSERT_TRUE(re.ok());
      // Case folding beyond ASCII is left to the expression.
      const bool ascii = std::all_of(needle, needle + strlen(needle), [](char c) { return (c & 0x80) == 0; });
      EXPECT_EQ(finder.has_value(), case_sensitive || ascii) << needle;
      if (!finder) continue;
      for (const std::string& text : texts) {
        SCOPED_TRACE(std::string(needle) + (case_sensitive ? " (case) in " : " in ") + text);
        const bool found = RE2::PartialMatch(text, **re);
        const bool odd = text.find("\xE2\x84\xAA") != std::string::npos || text.find("\xC5\xBF") != std::string::npos;
        // With these signs the finder may say yes where the expression finds nothing, which costs
        // only a wasted run of the expression. Saying no to a real match would lose a result, so
        // only that is ruled out.
        if (odd) {
          EXPECT_TRUE(finder->MayMatch(text) || !found);
        } else {
          EXPECT_EQ(finder->MayMatch(text), found);
        }
      }
    }
  }
}

// The documents below `dir` in the search's walk order: each folder's
// entries by name, a folder's files where the folder stands.
void WalkSorted(const fs::path& dir, const std::string& rel, std::vector<std::string>* out) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order. Sorting names per folder differs from sorting whole
  // paths: folder "a" comes before "a.md" here, yet "a.md" sorts before "a/x.md" because "." is
  // below "/".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(dir / name)) {
      WalkSorted(dir / name, sub, out);
    } else if (name.ends_with(".md")) {
      out->push_back(sub);
    }
  }
}

// The search as it reads: one document after another, up to the limits.
TextSearchResult PlainScan(const TestVault& vault, const std::string& q, bool cs, bool word, bool regex) {
  TextSearchResult out;
  Result<std::unique_ptr<RE2>> re = buildTextMatcher(q, cs, word, regex);
  EXPECT_TRUE(re.ok());
  std::vector<std::string> docs;
  WalkSorted(vault.paths().PostDir, "", &docs);
  for (const std::string& rel : docs) {
    std::ifstream in(vault.paths().PostDir + "/" + rel, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    TextFileMatch m;
    if (!matchFile(**re, text, &m)) continue;
    m.RelPath = "personal/post/" + rel;
    // For a document at the top level rfind gives npos, and npos + 1 wraps to 0, so the whole name
    // is passed.
    m.Title = extractTitle(text, rel.substr(rel.rfind('/') + 1));
    out.Total += m.Count;
    out.Files.push_back(std::move(m));
    // Tested after the file is added, so the one that reaches a limit is kept whole. Truncated is
    // set even if no document was left to read.
    if (out.Files.size() >= kTextSearchMaxFiles || out.Total >= kTextSearchMaxLines) {
      out.Truncated = true;
      break;
    }
  }
  return out;
}

TEST_F(TextSearchTest, EqualsAPlainScanOnTheCorpus) {
  const std::string en = BenchCorpusFile("corpus-en-10k.tar.gz");
  const std::string zh = BenchCorpusFile("corpus-zh-weekly.tar.gz");
  if (en.empty() || zh.empty()) GTEST_SKIP() << "benchmark corpora not found";
  const std::string post = vault_.paths().PostDir;
  fs::create_directories(post);
  for (const std::string& tarball : {en, zh}) {
    ASSERT_EQ(std::system(("tar -xzf '" + tarball + "' -C '" + post + "'").c_str()), 0);
  }
  // Every fourth English document stays: enough to pass the limits.
  std::vector<std::string> english;
  WalkSorted(post + "/en-10k", "", &english);
  ASSERT_GT(english.size(), 9000u);
  for (size_t i = 0; i < english.size(); ++i) {
    // Keeps indices 0, 4, 8 and so on: at least 2251 of the more than 9000 documents.
    if (i % 4 != 0) fs::remove(post + "/en-10k/" + english[i]);
  }
  struct Case {
    const char* q;
    bool cs, word, regex;
  } cases[] = {
      {"zqxjvnomatch", false, false, false}, {"zeppelin", false, false, false}, {"Kubernetes", false, false, false},
      {"the", false, false, false},          {"The", true, false, false},       {"data", false, true, false},
      {"数据库", false, false, false},       {"SQLite", true, true, false},     {"colou?r", false, false, true},
      {"](http", false, false, false},       {"Über", false, false, false},     {"ks", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const TextSearchResult want = PlainScan(vault_, c.q, c.cs, c.word, c.regex);
    if (std::string_view(c.q) == "the") {
      // Makes sure that at least one query really reaches a limit, so the comparison covers where
      // the search stops.
      EXPECT_TRUE(want.Truncated);
    }
    const TextSearchResult got = Find(c.q, c.cs, c.word, c.regex);
    EXPECT_EQ(got.Total, want.Total);
    EXPECT_EQ(got.Truncated, want.Truncated);
    // Must end the test on a difference, as the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(Paths(got), Paths(want));
    for (size_t i = 0; i < got.Files.size(); ++i) {
      EXPECT_EQ(TextFileMatchToJSON(got.Files[i]), TextFileMatchToJSON(want.Files[i])) << got.Files[i].RelPath;
    }
  }
}

}  // namespace
}  // namespace qel
