#include "common/jsonutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fuzz_test_support.h"

namespace qel {
namespace {

// What the encoder writes, with the HTML-safe escapes: the texts written
// before must stay byte-identical.
template <typename Json>
std::string Reference(const Json& value) {
  return EscapeJSONForHTML(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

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
      // Long runs, read sixteen bytes at a time: escapes on and beside the
      // edges of those blocks, and a tail shorter than a block.
      std::string(15, 'a') + "<" + std::string(16, 'b') + "\x1f" + std::string(14, 'c') + "\xE2\x80\xA8" +
          std::string(13, 'd') + "\xE2\x80\xA7\"" + std::string(40, 'e') + "&\\\x7f",
      std::string(64, 'z') + "\n",
  };
  for (const std::string& s : cases) {
    EXPECT_EQ(Appended(s), Reference(nlohmann::json(s))) << s;
    EXPECT_EQ(DumpJSON(nlohmann::json(s)), Reference(nlohmann::json(s))) << s;
  }
  Fuzz({cases[3], cases[4], cases[6], cases[7], cases[9], cases[12]}, 3000,
       [](const std::string& s) { ASSERT_EQ(Appended(s), Reference(nlohmann::json(s))) << s; });
}

TEST(JSONUtilTest, CompactDumpWritesWhatTheEncoderWrites) {
  const std::string text = R"({"path":"a/<b>.md","content":"x\u2028y & z","revision":"r1","id":-42,
    "big":18446744073709551615,"min":-9223372036854775808,"zero":0,"f":0.1,"e":1e300,"neg":-2.5,
    "t":true,"n":null,"empty":{},"none":[],"tags":["中文","a\"b",{"deep":[[1,2],[{"k":"<v>"}]]}],
    "key \u003c&\u003e":"bad \ufffd"})";
  const nlohmann::json value = nlohmann::json::parse(text);
  EXPECT_EQ(DumpJSON(value), Reference(value));
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(DumpJSON(ordered), Reference(ordered));
  // Damaged UTF-8 in a key or a value is replaced as the encoder replaces it.
  nlohmann::ordered_json damaged;
  damaged["k\xff"] = std::string("v\xE4\xB8");
  damaged["list"] = {std::string("\xC0\xAF"), 3u};
  EXPECT_EQ(DumpJSON(damaged), Reference(damaged));
}

}  // namespace
}  // namespace qel
