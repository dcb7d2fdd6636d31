/*
 * Checks the excerpt through its public function, one test for each way a text can go: returned
 * whole, reduced to an outline, or cut. A last test feeds it the input that would make a naive
 * image search quadratic.
 */
#include "service/documents/docmeta_excerpt.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace qel {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SummaryExcerptTest, ShortTextsComeBackWithoutImagesAndTrimmed) {
  struct Case {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"  plain text \n", 100, "plain text"},
      {"a ![cat](img/cat.png) b", 100, "a  b"},
      {"![x![y](z) tail", 100, "tail"},
      {"![multi\nline](a\nb)x", 100, "x"},
      {"![no close](never", 100, "![no close](never"},
      {"![a] (b) ![c](d", 100, "![a] (b) ![c](d"},
      {"[link](a) !not", 100, "[link](a) !not"},
      {"日本語テキスト", 7, "日本語テキスト"},
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(buildSummaryExcerpt(c.text, c.limit), c.want) << c.text;
}

TEST(SummaryExcerptTest, LongTextsGiveHeadingsAndFirstParagraphLinesOutsideFences) {
  std::string text = "intro one\nintro two\n\nintro later\n";
  text += "# First\n\n\n";
  for (int i = 1; i <= 8; ++i) text += "  line " + std::to_string(i) + "  \n";
  text += "\nsecond paragraph\n";
  // The fence lines are skipped without closing the paragraph, so "after fence" still counts as
  // the first paragraph of its section.
  text += "## Second\n```cpp\n# not a heading\ncode\n```\nafter fence\n\nnot kept\n";
  text += "# Third ![pic](p.png)\n" + Repeat("filler words ", 200) + "\n";
  const std::string want =
      "intro one\nintro two\n# First\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\n"
      "## Second\nafter fence\n# Third";
  const std::string long_line(utf8::TrimSpace(Repeat("filler words ", 200)));
  // Long enough to need the outline; the outline itself well over half the limit.
  const int limit = static_cast<int>(want.size() + 1 + 40);
  const std::string got = buildSummaryExcerpt(text, limit);
  EXPECT_EQ(got, utf8::TruncateRunes(want + "\n" + long_line, limit));
  EXPECT_EQ(got.find("not a heading"), std::string::npos);
  EXPECT_EQ(got.find("pic"), std::string::npos);
}

TEST(SummaryExcerptTest, AShortOutlineFallsBackToTheCutText) {
  // One line per section: an outline of 2 lines is far below half the limit.
  const std::string body = Repeat("é", 50) + "\n\n" + Repeat("x", 500);
  // The blank line closes the opening paragraph, so the outline is just the 50 "é", below the 150
  // needed. The cut text is those 50, two newlines and 248 "x".
  const std::string got = buildSummaryExcerpt("![i](j)" + body, 300);
  EXPECT_EQ(got, utf8::TruncateRunes(body, 300));
  EXPECT_EQ(utf8::RuneCount(got), 300u);
}

TEST(SummaryExcerptTest, ManyUnclosedImageOpenersStayFast) {
  // Each opener would otherwise scan to the one "]" at the end.
  const std::string text = Repeat("![", 100000) + "]";
  // The lone "]" has no "(" after it, so nothing is removed. The outline is the one long line, and
  // ten code points of it are five openers.
  EXPECT_EQ(buildSummaryExcerpt(text, 10), Repeat("![", 5));
}

}  // namespace
}  // namespace qel
