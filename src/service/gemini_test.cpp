/*
 * Checks which base URLs count as the Gemini endpoint and how two extras merge, by comparing exact
 * results.
 */
#include "service/gemini.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// Each refused URL but the last differs from an accepted one in a single part, so a failure points
// at the check that broke.
TEST(GeminiTest, IsGeminiBase) {
  struct Case {
    const char* base;
    bool want;
  } cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/openai", true},
      {"https://generativelanguage.googleapis.com/v1beta/openai/", true},
      {"HTTPS://generativelanguage.googleapis.com:443/v1beta/openai", true},
      {"https://generativelanguage.googleapis.com/v1beta/openai?x=1", false},
      {"https://u:p@generativelanguage.googleapis.com/v1beta/openai", false},
      {"https://generativelanguage.googleapis.com:8443/v1beta/openai", false},
      {"http://generativelanguage.googleapis.com/v1beta/openai", false},
      {"https://generativelanguage.googleapis.com/v1/openai", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGeminiBase(c.base), c.want) << c.base;
}

TEST(GeminiTest, MergeGeminiExtra) {
  EXPECT_EQ(MergeGeminiExtra(R"({"a":{"x":1}})", R"({"a":{"y":2}})"), R"({"a":{"x":1,"y":2}})");
  EXPECT_EQ(MergeGeminiExtra(R"({"a":{"x":1}})", R"({"a":3})"), R"({"a":3})");
  // Neither empty text nor null is an object, so there is nothing to merge into and the newer text
  // comes back as given.
  EXPECT_EQ(MergeGeminiExtra("", R"({"b":1})"), R"({"b":1})");
  EXPECT_EQ(MergeGeminiExtra("null", R"({"b":1})"), R"({"b":1})");
  EXPECT_EQ(MergeGeminiExtra(R"({"b":1})", "[1]"), "[1]");
}

}  // namespace
}  // namespace qel
