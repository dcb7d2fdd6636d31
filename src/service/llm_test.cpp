#include "service/llm.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(PreviewTextTest, CollapsesBlanksAndCutsByCharacters) {
  EXPECT_EQ(previewText("  alpha \n\n\t beta  ", 10), "alpha beta");
  EXPECT_EQ(previewText("abcdef", 6), "abcdef");
  EXPECT_EQ(previewText("abcdefg", 6), "abcdef\xE2\x80\xA6");
  EXPECT_EQ(previewText("", 5), "");
  std::string han;
  for (int i = 0; i < 300; ++i) han += "\xE6\x96\x87";  // 文
  std::string want;
  for (int i = 0; i < 256; ++i) want += "\xE6\x96\x87";
  EXPECT_EQ(previewText(han, 256), want + "\xE2\x80\xA6");
  // The ideographic space counts as white space.
  EXPECT_EQ(previewText("a\xE3\x80\x80" "b", 5), "a b");
}

}  // namespace
}  // namespace qel
