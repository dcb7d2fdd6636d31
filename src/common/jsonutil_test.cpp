#include "common/jsonutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fuzz_test_support.h"

namespace qel {
namespace {

std::string Appended(std::string_view s) {
  std::string out = "x";
  AppendJSONString(out, s);
  return out.substr(1);
}

TEST(JSONUtilTest, AppendJSONStringWritesWhatDumpJSONWrites) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "<b>&amp;</b>",
      "line\nfeed\ttab\rcr\bbs\fff\x01\x1f\x7f",
      "\0nul"s,
      "中文，标点。😀",
      "sep\u2028para\u2029end",
      "\xE2\x80\xA7 \xE2\x80\xAA \xE2\x82\xAC",  // neighbours of U+2028 and U+2029, and the euro sign
      "bad \xff byte",
      "cut \xE4\xB8",
      "overlong \xC0\xAF and surrogate \xED\xA0\x80",
  };
  for (const std::string& s : cases) EXPECT_EQ(Appended(s), DumpJSON(nlohmann::json(s))) << s;
  Fuzz({cases[3], cases[4], cases[6], cases[7], cases[9]}, 3000,
       [](const std::string& s) { ASSERT_EQ(Appended(s), DumpJSON(nlohmann::json(s))) << s; });
}

}  // namespace
}  // namespace qel
