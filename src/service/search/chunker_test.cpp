/*
 * Compares whole chunk lists, heading paths included, with expected ones cut by hand from the same
 * inputs. Letter runs are sized around the chunker's limits of 200, 1,200 and 150 characters. The
 * last two tests cover text of several bytes per character and the flattened, shortened snippet.
 */
#include "service/search/chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace qel {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The code points [from, from + n) of s.
std::string Runes(std::string_view s, size_t from, size_t n = std::string::npos) {
  std::string out;
  size_t i = 0, at = 0;
  while (i < s.size()) {
    size_t len = 0;
    utf8::DecodeRune(s.substr(i), &len);
    // Testing at >= from first keeps the subtraction from wrapping, and subtracting instead of
    // adding keeps the default n, the largest size_t, from overflowing.
    if (at >= from && at - from < n) out.append(s.substr(i, len));
    i += len;
    ++at;
  }
  return out;
}

TEST(ChunkDocumentTest, Cases) {
  // 250 characters pass the minimum of 200, so a following heading starts a new chunk; the section
  // of 150 below does not, and stays joined.
  const std::string x250 = Repeat("x", 250), y250 = Repeat("y", 250), z250 = Repeat("z", 250);
  // Changing letters expose a wrong offset, which a run of one letter would hide. Cuts start at 0,
  // 1050 and 2100, and the last 400 characters leave room to take "next" along.
  const std::string long_line = [] {
    std::string s;
    for (int i = 0; i < 2500; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::vector<chunkPiece> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"only images and blanks", " ![a](b.png) \n\n ![](c d) \t", {}},
      {"images removed", "see ![pic](x.png) here", {{"", "see  here"}}},
      {"long line from an empty buffer",
       long_line + "\nnext",
       {{"", long_line.substr(0, 1200)}, {"", long_line.substr(1050, 1200)}, {"", long_line.substr(2100) + "\nnext"}}},
      {"heading levels and paths",
       "# A\n" + x250 + "\n## B\n" + y250 + "\n# C\n" + z250,
       {{"A", "# A\n" + x250}, {"A > B", "## B\n" + y250}, {"C", "# C\n" + z250}}},
      {"a heading needs no blank; seven hashes or an empty title leave the path",
       "#Word\n" + x250 + "\n####### Seven\n" + y250 + "\n# #\n" + z250,
       {{"Word", "#Word\n" + x250}, {"Word", "####### Seven\n" + y250}, {"Word", "# #\n" + z250}}},
      {"a short section joins the next heading's text under the earlier path",
       "# A\n" + Repeat("s", 150) + "\n# B\nbody",
       {{"A", "# A\n" + Repeat("s", 150) + "\n# B\nbody"}}},
      {"code fences are not special",
       "# A\n" + x250 + "\n```\n# comment\ncode\n```",
       {{"A", "# A\n" + x250 + "\n```"}, {"comment", "# comment\ncode\n```"}}},
      {"a full buffer carries its last 150 characters over",
       Repeat("a", 300) + "\n" + Repeat("b", 1000),
       {{"", Repeat("a", 300)}, {"", Repeat("a", 150) + "\n" + Repeat("b", 1000)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<chunkPiece> got = chunkDocument(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Heading, c.want[i].Heading) << i;
      EXPECT_EQ(got[i].Text, c.want[i].Text) << i;
    }
  }
}

TEST(ChunkDocumentTest, CountsCharactersNotBytes) {
  // Three bytes each in UTF-8: a limit counted in bytes would cut after 400 characters instead of
  // 1,200.
  const std::string han = Repeat("中", 2500);
  std::vector<chunkPiece> got = chunkDocument(han);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, Runes(han, 0, 1200));
  EXPECT_EQ(got[1].Text, Runes(han, 1050, 1200));
  EXPECT_EQ(got[2].Text, Runes(han, 2100));
}

TEST(SnippetTest, FlatTrimmedAndCut) {
  EXPECT_EQ(snippetOf("two\nwords", 120), "two words");
  // The limit leaves out the ellipsis, so the result has 121 characters.
  EXPECT_EQ(snippetOf(" \n" + Repeat("é", 300), 120), Repeat("é", 120) + "…");
}

}  // namespace
}  // namespace qel
