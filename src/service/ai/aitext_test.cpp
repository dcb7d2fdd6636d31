#include "service/ai/aitext.h"

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/test_support.h"

namespace qel {
namespace {

TEST(ContentLanguageTest, Table) {
  FakeLocalSecrets secrets;  // a configuration folder of its own
  ScopedEnv lc_all("LC_ALL", "en_US.UTF-8");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"中文ab", "zh-CN"},                 // 2 Han, 2 letters
      {"中文abcde", "en-US"},              // 4 < 5
      {"中文中文abcde", "zh-CN"},          // 8 >= 5
      {"abc\xC3\xA9", "en-US"},            // the accented letter does not count
      {"\xC3\xA9\xC3\xA9 \xFF", "en-US"},  // no ASCII letter, no Han: the locale
      {"12, 34!", "en-US"},
      {"", "en-US"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentLanguage(c.text), c.want) << c.text;

  // A saved UI locale comes before the system locale.
  ASSERT_TRUE(EnsureDir(secrets.ConfigDir(), 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(secrets.ConfigDir() + "/ui_config.yml", "locale: zh_TW\n").ok());
  EXPECT_EQ(contentLanguage("42"), "zh-CN");
  EXPECT_EQ(contentLanguage("hello 42"), "en-US");
}

TEST(ExtractJSONTest, Table) {
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {"```json\n{\"summary\":\"s\",\"tags\":[\"a\"]}\n```", "{\"summary\":\"s\",\"tags\":[\"a\"]}"},
      {"Here: {\"a\":{\"b\":1}} done.", "{\"a\":{\"b\":1}}"},
      {"  no braces here \n", "no braces here"},
      {" } backwards { ", "} backwards {"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractJSON(c.reply), c.want) << c.reply;
}

TEST(PatchBlocksTest, ReplacedAcrossLines) {
  const std::string patch = "```qel-patch  \n<<<<<<< SEARCH\nold\n=======\nnew\n>>>>>>> REPLACE\n```";
  EXPECT_EQ(ReplacePatchBlocks("before " + patch + " after", " "), "before   after");
  EXPECT_EQ(ReplacePatchBlocks(patch + patch, "|"), "||");
  // Not a block: no line break after the tag, or no closing fence.
  EXPECT_EQ(ReplacePatchBlocks("```qel-patch x\n```", " "), "```qel-patch x\n```");
  EXPECT_EQ(ReplacePatchBlocks("```qel-patch\nopen", " "), "```qel-patch\nopen");
}

TEST(ConvTopicsTest, OnlyAPatchBlockAsksNoModel) {
  Result<std::string> got = GenerateConvTopics(Context::Background(), "t", " ```qel-patch\nx\n``` \n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace qel
