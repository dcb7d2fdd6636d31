#include "common/rawjson.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qel {
namespace {

TEST(RawJSONTest, ScanKinds) {
  struct Case {
    std::string text;
    JSONKind kind;
  };
  const Case cases[] = {
      {"{}", JSONKind::kObject},
      {" \n{\"a\": [1.50, 1e2, -0, {\"b\": null}]}\t", JSONKind::kObject},
      {"[]", JSONKind::kArray},
      {"\"x\\u00e9\\n\"", JSONKind::kString},
      {"\"\xff\xfe\"", JSONKind::kString},  // invalid UTF-8 is kept, not refused
      {"-12.5E+3", JSONKind::kNumber},
      {"true", JSONKind::kTrue},
      {"false", JSONKind::kFalse},
      {"null", JSONKind::kNull},
      {"", JSONKind::kInvalid},
      {"{} x", JSONKind::kInvalid},
      {"{}{}", JSONKind::kInvalid},
      {"{\"a\":1,}", JSONKind::kInvalid},
      {"[1,]", JSONKind::kInvalid},
      {"{\"a\" 1}", JSONKind::kInvalid},
      {"{1:2}", JSONKind::kInvalid},
      {"01", JSONKind::kInvalid},
      {"1.", JSONKind::kInvalid},
      {".5", JSONKind::kInvalid},
      {"1e", JSONKind::kInvalid},
      {"+1", JSONKind::kInvalid},
      {"\"a\nb\"", JSONKind::kInvalid},
      {"\"\\x\"", JSONKind::kInvalid},
      {"\"\\u12\"", JSONKind::kInvalid},
      {"nul", JSONKind::kInvalid},
      {"[", JSONKind::kInvalid},
      {"{\"a\":", JSONKind::kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanJSON(c.text), c.kind) << c.text;
}

TEST(RawJSONTest, DepthBound) {
  const std::string deep = std::string(50, '[') + std::string(50, ']');
  EXPECT_EQ(ScanJSON(deep, 50), JSONKind::kArray);
  EXPECT_EQ(ScanJSON(deep, 49), JSONKind::kInvalid);
  // Far past any stack: refused by the bound, not by a crash.
  const std::string huge(200000, '[');
  EXPECT_EQ(ScanJSON(huge + std::string(200000, ']')), JSONKind::kInvalid);
  EXPECT_EQ(ScanJSON(huge), JSONKind::kInvalid);
}

TEST(RawJSONTest, FindMember) {
  const std::string obj = R"({"a": 1, "libraryItems" : [1, {"x": 2}], "d": "x", "d": {"y": 1.50}, "\u0065": true})";
  EXPECT_EQ(FindJSONMember(obj, "libraryItems").value_or(""), "[1, {\"x\": 2}]");
  EXPECT_EQ(FindJSONMember(obj, "d").value_or(""), "{\"y\": 1.50}");  // the last of two
  EXPECT_EQ(FindJSONMember(obj, "e").value_or(""), "true");           // escaped key
  EXPECT_FALSE(FindJSONMember(obj, "x").has_value());                 // nested keys are not members
  EXPECT_FALSE(FindJSONMember("[1]", "a").has_value());
  EXPECT_FALSE(FindJSONMember("{}", "a").has_value());
  // Both members in one pass, and only from one whole valid object.
  constexpr std::string_view keys[] = {"name", "data"};
  std::optional<std::string_view> found[2];
  EXPECT_TRUE(ScanJSONMembers(R"( {"data": {"x": [1e2]}, "name": "a"} )", keys, found));
  EXPECT_EQ(found[0].value_or(""), "\"a\"");
  EXPECT_EQ(found[1].value_or(""), "{\"x\": [1e2]}");
  for (const char* bad : {R"({"name": "a"} x)", R"({"name": "a",})", R"({"name": })", R"({"name" "a"})", "[]"}) {
    std::optional<std::string_view> out[2];
    EXPECT_FALSE(ScanJSONMembers(bad, keys, out)) << bad;
  }
}

TEST(RawJSONTest, FormatKeepsBytes) {
  const std::string in = " {\"n\":1.50,\"e\":1e2,\"n\":-0.0,\"s\":\"a\\u003c\\/ \xe4\xb8\xad\",\"o\":{},\"l\":[ ],"
                         "\"x\":[true,{\"k\":null}]}\n";
  Result<std::string> indented = FormatJSON(in, JSONLayout::kIndent);
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(*indented,
            "{\n"
            "  \"n\": 1.50,\n"
            "  \"e\": 1e2,\n"
            "  \"n\": -0.0,\n"
            "  \"s\": \"a\\u003c\\/ \xe4\xb8\xad\",\n"
            "  \"o\": {},\n"
            "  \"l\": [],\n"
            "  \"x\": [\n"
            "    true,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  Result<std::string> compact = FormatJSON(*indented, JSONLayout::kCompact);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, "{\"n\":1.50,\"e\":1e2,\"n\":-0.0,\"s\":\"a\\u003c\\/ \xe4\xb8\xad\",\"o\":{},\"l\":[],"
                      "\"x\":[true,{\"k\":null}]}");
  EXPECT_EQ(FormatJSON("\"a b\"", JSONLayout::kIndent).value_or(""), "\"a b\"");
  EXPECT_FALSE(FormatJSON("{\"a\":}", JSONLayout::kIndent).ok());
}

// Strings are scanned eight bytes at a time: every stop byte (quote,
// escape, control character) is found wherever it falls in a word.
TEST(RawJSONTest, StringStopsAtEveryOffset) {
  for (size_t len = 0; len < 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string plain(len, 'a');
      plain[at] = static_cast<char>(0xe4);  // high bytes are plain
      EXPECT_EQ(ScanJSON("\"" + plain + "\""), JSONKind::kString) << len << " " << at;
      std::string escaped = plain;
      escaped.replace(at, 1, "\\\"");
      EXPECT_EQ(ScanJSON("\"" + escaped + "\""), JSONKind::kString) << len << " " << at;
      std::string control = plain;
      control[at] = '\x1f';
      EXPECT_EQ(ScanJSON("\"" + control + "\""), JSONKind::kInvalid) << len << " " << at;
      std::string early = plain;
      early[at] = '"';
      EXPECT_EQ(ScanJSON("\"" + early + "\""), JSONKind::kInvalid) << len << " " << at;
      EXPECT_EQ(ScanJSONValueAt("\"" + early + "\"", 0), at + 2) << len << " " << at;
    }
  }
}

// A value larger than the layout's buffer, with a string longer than a
// quarter of it and nesting past the indentation kept ready, lays out in
// pieces exactly as a full decoder indents it.
TEST(RawJSONTest, LayoutInPiecesMatchesADecoder) {
  std::string in = "{\"big\":\"" + std::string(300 << 10, 'x') + "\",\"list\":[";
  for (int i = 0; i < 20000; ++i) in += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"t\":\"\xe4\xb8\xad\"}";
  in += "],\"deep\":" + std::string(80, '[') + "1" + std::string(80, ']') + "}";
  std::string pieces;
  int count = 0;
  ASSERT_EQ(ScanAndFormatJSONTo(in, JSONLayout::kIndent, [&](std::string_view p) {
              pieces += p;
              ++count;
            }),
            JSONKind::kObject);
  EXPECT_GT(count, 2);
  EXPECT_EQ(pieces, nlohmann::ordered_json::parse(in).dump(2, ' ', false));
  EXPECT_EQ(FormatJSON(in, JSONLayout::kIndent).value_or(""), pieces);
}

}  // namespace
}  // namespace qel
