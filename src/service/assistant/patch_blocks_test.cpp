// The unique replacement: which occurrence an edit lands on, the line-wise
// fall-back, and the refusals; the patch blocks of chat replies built on it.
#include "service/assistant/patch_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

// Each row gives a text, an edit and one expected string, which is the edited text on success and
// the error's message on refusal. To trace one, in "x foo y\nfoo\nz" the old text "foo" occurs
// twice, but "foo\n" occurs once because the first "foo" is followed by a space, so the second
// becomes "bar". In "\nfooa\nfoo\nbfoo\n" both "foo\n" and "\nfoo" occur twice, and "\nfoo\n" is
// the form that settles it.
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
  // SCOPED_TRACE adds the row's name to a failure, since the compared strings alone would not tell
  // which rule broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = replaceUnique(c.text, c.old_text, c.new_text);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

// The table above compares message texts, so the ids are checked here: the refusal for several
// matches and the one for no match must stay distinguishable by id.
TEST(PatchBlocksTest, ErrorsCarryTheirIds) {
  Result<std::string> many = replaceUnique("a a", "a", "b");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().id(), "service.error.found_d_matches_in_the_original_text_the_locatio_b20a50");
  Result<std::string> none = replaceUnique("a", "z", "b");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().id(), "service.error.no_match_found_in_original_tried_to_ignore_line_0e1e82");
}

TEST(PatchBlocksTest, LinesTrimmedAndBlankEdges) {
  // The old text has no line left once its blank edges are gone, so there is nothing to look for,
  // even though the text itself holds a blank line that could match.
  EXPECT_FALSE(replaceLinesTrimmed("a\n\nb", "\n \n\t", "x"));  // nothing but blank lines
  // "b" equals "  b" only in the second comparison, the one that ignores indentation. An empty new
  // text contributes no lines at all, so "a" and "c" end up joined by a single "\n" with no blank
  // line between them.
  EXPECT_EQ(replaceLinesTrimmed("a\n  b\nc", "b", ""), "a\nc");  // an empty new text deletes the lines
  // The first comparison decides when it finds one place, before the
  // looser one would find two.
  EXPECT_EQ(replaceLinesTrimmed("b \n  b", "b", "x"), "x\n  b");
  // The empty string between "a" and "b" is an inner line and stays; trimming stops at the first
  // line with content from either end.
  EXPECT_EQ(trimBlankEdges({"", " \t", "a", "", "b", "  "}), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(trimBlankEdges({"", " "}).empty());
}

// The same two blocks are parsed bare and inside a fence and must give the same result; the other
// rows fix what happens to prose, unfinished blocks and misplaced markers.
TEST(PatchBlocksTest, ParsesFencedAndBareBlocksAlike) {
  // The second block's markers carry extra words, because a marker is recognised by how its line
  // begins. Its replacement is one empty line, which joins to an empty string, the same value a
  // block with no replacement lines would have.
  const std::string bare =
      "<<<<<<< SEARCH\na\nb\n=======\nc\n>>>>>>> REPLACE\nprose between\n"
      "<<<<<<< SEARCH (second)\nd\n======= gone\n\n>>>>>>> REPLACE trailing";
  const std::vector<patchBlock> two = {{"a\nb", "c"}, {"d", ""}};
  struct Case {
    const char* label;
    std::string patch;
    std::vector<patchBlock> want;
  } cases[] = {
      {"bare", bare, two},
      {"fenced", "\n ```qel-patch\n" + bare + "\n```  \n\n", two},
      {"prose only", "I changed the heading.\n```\ncode\n```", {}},
      {"unfinished block dropped", bare + "\n<<<<<<< SEARCH\nz\n=======\nq", two},
      {"a missing divider: the search runs to the next one",
       "<<<<<<< SEARCH\nz\n>>>>>>> REPLACE\n<<<<<<< SEARCH\ny\n=======\nw\n>>>>>>> REPLACE",
       {{"z\n>>>>>>> REPLACE\n<<<<<<< SEARCH\ny", "w"}}},
      {"heading underline ends the search", "<<<<<<< SEARCH\nTitle\n==========\n=======\nNew\n>>>>>>> REPLACE",
       {{"Title", "=======\nNew"}}},
      {"unclosed fence", "```qel-patch\n<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE", {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    const std::vector<patchBlock> got = parsePatchBlocks(c.patch);
    // The size must be asserted before the loop, which indexes both vectors by the same position.
    ASSERT_EQ(got.size(), c.want.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Search, c.want[i].Search) << c.label << " #" << i;
      EXPECT_EQ(got[i].Replace, c.want[i].Replace) << c.label << " #" << i;
    }
  }

  // The fence must enclose the whole text to be dropped: an opening line without a closing one, a
  // single line, or a fence after other text comes back as it was.
  struct Fence {
    const char* text;
    const char* want;
  } fences[] = {
      {"```\nabc\n```", "abc"},
      {"```markdown\n# T\n\nbody\n\n```  \n\n", "# T\n\nbody"},
      {"```\n```", ""},
      {"```\nabc", "```\nabc"},             // unclosed: unchanged
      {"```abc```", "```abc```"},           // one line: unchanged
      {"``", "``"},
      {"text\n```\ncode\n```", "text\n```\ncode\n```"},
  };
  for (const Fence& f : fences) EXPECT_EQ(stripDocFence(f.text), f.want) << f.text;
}

// Each row checks the final text, the number of applied blocks and the failures together. In the
// row with three blocks, b→B succeeds, the second search for "b" then finds nothing because the
// text is now "a\nB\nc", and c→C still applies, giving two applied and one failure with index 2.
TEST(PatchBlocksTest, BlocksApplyInOrderEachOrNot) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<patchBlock> blocks;
    std::string want;
    int applied;
    // The index counts from 1, so the loop below subtracts 1 to find the block whose search text
    // the failure must repeat.
    std::vector<std::pair<int, std::string>> failures;  // index, reason
  } cases[] = {
      {"empty replacement deletes", "a\nb\nc", {{"b\n", ""}}, "a\nc", 1, {}},
      {"the occurrence before a line break", "x y z\nx y\nend", {{"x y", "Q"}}, "x y z\nQ\nend", 1, {}},
      {"two whole lines", "a\nitem\nb\nitem\nc", {{"item", "X"}}, "a\nitem\nb\nitem\nc", 0,
       {{1, "在原文中出现 2 次，无法唯一定位"}}},
      {"trailing blanks line-wise", "a\nend  \nz", {{"end\nz", "\nEND\n"}}, "a\nEND", 1, {}},
      {"indentation line-wise", "x\n   indented\ny", {{"  indented  \ny", "\n  kept  \n\n"}}, "x\n  kept  ", 1, {}},
      {"a later block sees the earlier change", "a\nb\nc", {{"b", "B"}, {"b", "X"}, {"c", "C"}}, "a\nB\nC", 2,
       {{2, "在原文中未找到匹配（已尝试忽略行首尾空白）"}}},
      {"blank search", "a\nb", {{" \n\t", "new"}, {"a", "A"}}, "A\nb", 1, {{1, "SEARCH 为空"}}},
  };
  for (const Case& c : cases) {
    PatchOutcome got = applyPatchBlocks(c.text, c.blocks);
    EXPECT_EQ(got.text, c.want) << c.label;
    EXPECT_EQ(got.applied, c.applied) << c.label;
    ASSERT_EQ(got.failures.size(), c.failures.size()) << c.label;
    for (size_t i = 0; i < got.failures.size(); ++i) {
      EXPECT_EQ(got.failures[i].Index, c.failures[i].first) << c.label;
      EXPECT_EQ(got.failures[i].Reason, c.failures[i].second) << c.label;
      EXPECT_EQ(got.failures[i].Search, c.blocks[c.failures[i].first - 1].Search) << c.label;
    }
  }
}

// One block is applied to a saved document and returned, while a patch with a failing block yields
// an error in place of a partly changed text.
TEST(PatchBlocksTest, ApplyPatchTextIsAllOrNothing) {
  TestVault vault;
  const std::string rel = "personal/post/补丁.md";
  // SaveDoc returns an Error, which tests true when something failed, so ASSERT_FALSE here means
  // that the document was saved.
  ASSERT_FALSE(SaveDoc(vault.session(), rel, "# 标题\n\n第一段\n第二段\n"));
  const std::string hit = "<<<<<<< SEARCH\n第一段\n=======\n第一段（改）\n>>>>>>> REPLACE";
  const std::string miss = "<<<<<<< SEARCH\n第三段\n=======\n无\n>>>>>>> REPLACE";

  Result<std::string> got = ApplyPatchText(vault.session(), rel, "```qel-patch\n" + hit + "\n```");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "# 标题\n\n第一段（改）\n第二段\n");
  // The file is read again to show that the patched text was returned and not written.
  EXPECT_EQ(ReadFile(vault.Full(rel)).value(), "# 标题\n\n第一段\n第二段\n");

  // The first block does match, yet the result is an error. The message counts the blocks that
  // failed, one of two, and names the failed block by its place in the patch with its reason.
  EXPECT_EQ(ApplyPatchText(vault.session(), rel, hit + "\n" + miss).error().message(),
            "1/2 个修改块未命中（第 2 块：在原文中未找到匹配（已尝试忽略行首尾空白））");
  EXPECT_EQ(ApplyPatchText(vault.session(), rel, "只是说明文字").error().message(), "未解析到有效修改块");
  // Only the prefix is compared, because the rest of the message comes from the failed read.
  Error missing = ApplyPatchText(vault.session(), "personal/post/无.md", hit).error();
  EXPECT_TRUE(missing.message().starts_with("读取文档失败: ")) << missing.message();
}

}  // namespace
}  // namespace qel
