/*
 * Checks that parseTopicTokens reads a JSON object of topics to string lists, takes null as an
 * empty list, and returns nullopt for the malformed inputs tried.
 */
#include "service/assistant/topic_tokens.h"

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

}  // namespace
}  // namespace qel
