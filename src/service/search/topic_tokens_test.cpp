/*
 * Checks reading and building of topic tokens, including input that must be rejected whole.
 */
#include "service/search/topic_tokens.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(TopicTokensTest, Parse) {
  EXPECT_EQ(parseTopicTokens(R"({"机器学习":["机器","学习"],"Go":[],"Rust":null})"),
            (TopicTokens{{"机器学习", {"机器", "学习"}}, {"Go", {}}, {"Rust", {}}}));
  EXPECT_EQ(parseTopicTokens("{}"), TopicTokens{});
  for (const char* bad : {"", "null", "[]", "\"x\"", "{", R"({"a":"b"})", R"({"a":[1]})", R"({"a":[["b"]]})"}) {
    EXPECT_EQ(parseTopicTokens(bad), std::nullopt) << bad;
  }
}

TEST(TopicTokensTest, Build) {
  EXPECT_EQ(buildTopicTokens(""), "");
  EXPECT_EQ(buildTopicTokens(" ，, "), "");
  // Only punctuation: no keywords, so no entry.
  EXPECT_EQ(buildTopicTokens("!!"), "{}");
  // The full-width comma separates topics as the ASCII one does; "!!" yields no keywords, which
  // leaves two entries.
  const std::string text = buildTopicTokens("机器学习，!!, Go");
  std::optional<TopicTokens> got = parseTopicTokens(text);
  ASSERT_TRUE(got) << text;
  EXPECT_EQ(got->size(), 2u) << text;
  EXPECT_FALSE((*got)["机器学习"].empty());
  EXPECT_FALSE((*got)["Go"].empty());
  // Sorted keys, compact.
  EXPECT_TRUE(text.starts_with("{\"Go\":[")) << text;
}

}  // namespace
}  // namespace qel
