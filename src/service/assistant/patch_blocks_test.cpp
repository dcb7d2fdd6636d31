// The unique replacement: which occurrence an edit lands on, the line-wise
// fall-back, and the refusals.
#include "service/assistant/patch_blocks.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(PatchBlocksTest, ReplaceUniqueCases) {
  struct Case {
    const char* name;
    std::string text, old_text, new_text;
    std::string want;  // the result, or the error's text
  } cases[] = {
      {"one exact occurrence", "alpha beta gamma", "beta", "BETA", "alpha BETA gamma"},
      {"empty replacement deletes", "keep\ndrop me\nkeep", "drop me\n", "", "keep\nkeep"},
      {"twice, once before a line break", "x foo y\nfoo\nz", "foo", "bar", "x foo y\nbar\nz"},
      {"twice, once after a line break", "foo z\nfoo", "foo", "bar", "foo z\nbar"},
      {"only as a whole line once", "\nfooa\nfoo\nbfoo\n", "foo", "bar", "\nfooa\nbar\nbfoo\n"},
      {"two whole lines between others", "a\nfoo\nb\nfoo\nc", "foo", "bar", "在原文中出现 2 次，无法唯一定位"},
      {"three times in one line", "ab ab ab", "ab", "x", "在原文中出现 3 次，无法唯一定位"},
      {"trailing blanks differ", "one\ntwo  \t\nthree", "two\nthree  ", "2\n3", "one\n2\n3"},
      {"indentation differs", "- a\n    - b\n    - c\n- d", "  - b\n  - c", "  - B", "- a\n  - B\n- d"},
      {"carriage returns ignored", "a\r\nfoo\r\nb\r\n", "foo\nb", "bar", "a\r\nbar\n"},
      {"blank edges of both dropped", "x\ny\nz", "\n  \ny\n\n", "\nY1\nY2\n \n", "x\nY1\nY2\nz"},
      {"line-wise match at two places", "a\n b \nc\n b\t\nd", "  b", "x", "在原文中未找到匹配（已尝试忽略行首尾空白）"},
      {"no match at all", "hello", "world", "x", "在原文中未找到匹配（已尝试忽略行首尾空白）"},
      {"part of a line is no line match", "say hello world", " hello  world", "x",
       "在原文中未找到匹配（已尝试忽略行首尾空白）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = replaceUnique(c.text, c.old_text, c.new_text);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

TEST(PatchBlocksTest, ErrorsCarryTheirIds) {
  Result<std::string> many = replaceUnique("a a", "a", "b");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().id(), "service.error.found_d_matches_in_the_original_text_the_locatio_b20a50");
  Result<std::string> none = replaceUnique("a", "z", "b");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().id(), "service.error.no_match_found_in_original_tried_to_ignore_line_0e1e82");
}

TEST(PatchBlocksTest, LinesTrimmedAndBlankEdges) {
  EXPECT_FALSE(replaceLinesTrimmed("a\n\nb", "\n \n\t", "x"));  // nothing but blank lines
  EXPECT_EQ(replaceLinesTrimmed("a\n  b\nc", "b", ""), "a\nc");  // an empty new text deletes the lines
  // The first comparison decides when it finds one place, before the
  // looser one would find two.
  EXPECT_EQ(replaceLinesTrimmed("b \n  b", "b", "x"), "x\n  b");
  EXPECT_EQ(trimBlankEdges({"", " \t", "a", "", "b", "  "}), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(trimBlankEdges({"", " "}).empty());
}

}  // namespace
}  // namespace qel
