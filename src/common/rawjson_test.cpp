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

TEST(RawJSONTest, NestingDepthCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int depth;
  };
  const Case cases[] = {
      {"1", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      {R"({"[[[":"{\"[[["})", 1},  // brackets and escaped quotes inside strings
      {R"(["\\",[["x"]]])", 3},    // an escaped backslash ends no string
      {std::string(40, '[') + std::string(40, ']') + "[[]]", 40},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONNestingDepth(c.text), c.depth) << c.text;
  // Counting stops just past the bound.
  EXPECT_EQ(JSONNestingDepth(std::string(200000, '['), 100), 101);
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

// The save route's scan leaves `data` to the layout; the two together
// refuse exactly the bodies the whole scan refuses.
bool DeferredVerdict(std::string_view body, int max_depth, std::optional<std::string_view>* data) {
  constexpr std::string_view keys[] = {"name", "data"};
  std::optional<std::string_view> found[2];
  if (!ScanJSONMembersDeferring(body, keys, found, 1, max_depth)) return false;
  *data = found[1];
  return !found[1] || ScanJSON(*found[1], max_depth - 1) != JSONKind::kInvalid;
}

TEST(RawJSONTest, DeferredMemberScanRefusesWhatTheWholeScanRefuses) {
  constexpr std::string_view keys[] = {"name", "data"};
  const std::string deep = std::string(4, '[') + std::string(4, ']');
  struct Case {
    std::string body;
    std::string data;  // the deferred value found, when the body is valid
  };
  const Case cases[] = {
      {R"({"name":"a","data":{"x":[1.50,"}"],"y":"\"]"}})", R"({"x":[1.50,"}"],"y":"\"]"})"},
      {R"( {"data" : [ ] , "name":"a"} )", "[ ]"},
      {R"({"data":1,"name":"a","data":{"k":1e2}})", R"({"k":1e2})"},
      {R"({"data":"s"})", R"("s")"},
      {R"({"data":{"a":01}, "data":{"a":1}})", ""},  // an earlier value is still checked
      {R"({"data":{"a":1}, "data":{"a":01}})", ""},
      {R"({"data":{"a":1} "name":"a"})", ""},
      {R"({"data":{"a":1,}})", ""},
      {R"({"data":{"a" 1}})", ""},
      {R"({"data":[1}]})", ""},  // brackets that do not pair
      {R"({"data":{"a":[}]})", ""},
      {R"({"data":{"a":"x\q"}})", ""},      // a bad escape inside
      {"{\"data\":{\"a\":\"x\ty\"}}", ""},  // a control character inside
      {R"({"data":{"a":tru}})", ""},
      {R"({"data":nul})", ""},
      {R"({"data":})", ""},
      {R"({"data":{"a":1}}})", ""},
      {R"({"data":{"a":1})", ""},
      {R"({"data":"open)", ""},
      {R"({"data":{"a":"}"})", ""},
      {R"({"name":"a","data":{}} x)", ""},
      {R"({"name":"a,"data":{}})", ""},
      {"{\"data\":" + deep + "}", deep},
      // Data not last, or not alone.
      {R"({"data":{"a":1},"name":"b"})", R"({"a":1})"},
      {R"({"name":"a","data":{"a":1},"name":"b"})", R"({"a":1})"},
      {R"({"name":"a","data":{},"data":[2]})", "[2]"},
      {R"({"name":"a","data":{}, "data":{"a":01}})", ""},
      {R"({"name":"a","data":[1],"data":{})", ""},
      {R"({"name":"a","data":{"a":"}"},"x":{"b":"{"}})", R"({"a":"}"})"},
      {R"({"name":"a","data":{"a":1},})", ""},
      {R"({"name":"a","data":{"a":1}}})", ""},
      {R"({"name":"a","data":{"a":1}})", R"({"a":1})"},
      {"{\"name\":\"a\",\"data\": {\"a\":1} \n}\n", R"({"a":1})"},
      {R"({"name":"a","data":{"a":1}]})", ""},
      {R"({"name":"a","data":{"a":1}] )", ""},
      {R"({"name":"a","data":} )", ""},
      {R"({"name":"a","data": )", ""},
      {R"({"name":"a","data":1 2})", ""},
      {R"({"name":"a","data":{}x})", ""},
      {R"({"name":"a","data":"}")", ""},
      {R"({"name":"a","data":"x"} )", R"("x")"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> found[2];
    const bool whole = ScanJSONMembers(c.body, keys, found);
    std::optional<std::string_view> data;
    EXPECT_EQ(DeferredVerdict(c.body, kMaxJSONDepth, &data), whole) << c.body;
    EXPECT_EQ(whole, !c.data.empty()) << c.body;
    if (whole) {
      EXPECT_EQ(data.value_or(""), c.data) << c.body;
    }
  }
  // Data read a block at a time: escapes, quotes and brackets on every
  // side of a block's edge, in valid and broken values.
  for (size_t k = 0; k < 140; ++k) {
    const std::string pad(k, 'x');
    for (const std::string& data :
         {"{\"s\":\"" + pad + "\\\"}\\\\\",\"t\":[1,{\"u\":\"]\"}]}", "[\"" + pad + "\\\\\",[],\"\\\"\"]",
          "{\"s\":\"" + pad + "\\\"}", "[" + pad + "]", "{\"s\":\"" + pad + "\\\\\"}}"}) {
      const std::string body = "{\"name\":\"a\",\"data\":" + data + ",\"x\":\"}\"}";
      std::optional<std::string_view> found[2];
      std::optional<std::string_view> deferred;
      const bool whole = ScanJSONMembers(body, keys, found);
      EXPECT_EQ(DeferredVerdict(body, kMaxJSONDepth, &deferred), whole) << body;
      if (whole) {
        EXPECT_EQ(deferred.value_or(""), data) << body;
      }
    }
  }
  // The depth bound is the whole scan's: the data sits one level down.
  const std::string body = "{\"data\":" + deep + "}";
  std::optional<std::string_view> data;
  std::optional<std::string_view> found[2];
  EXPECT_TRUE(DeferredVerdict(body, 5, &data));
  EXPECT_TRUE(ScanJSONMembers(body, keys, found, 5));
  EXPECT_FALSE(DeferredVerdict(body, 4, &data));
  EXPECT_FALSE(ScanJSONMembers(body, keys, found, 4));
}

TEST(RawJSONTest, FormatKeepsBytes) {
  const std::string in =
      " {\"n\":1.50,\"e\":1e2,\"n\":-0.0,\"s\":\"a\\u003c\\/ \xe4\xb8\xad\",\"o\":{},\"l\":[ ],"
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
  EXPECT_EQ(*compact,
            "{\"n\":1.50,\"e\":1e2,\"n\":-0.0,\"s\":\"a\\u003c\\/ \xe4\xb8\xad\",\"o\":{},\"l\":[],"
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
  for (int i = 0; i < 60000; ++i) in += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"t\":\"\xe4\xb8\xad\"}";
  in += "],\"deep\":" + std::string(80, '[') + "1" + std::string(80, ']') + "}";
  std::string pieces;
  int count = 0;
  ASSERT_EQ(ScanAndFormatJSONTo(in, JSONLayout::kIndent,
                                [&](std::string_view p) {
                                  pieces += p;
                                  ++count;
                                }),
            JSONKind::kObject);
  EXPECT_GT(count, 4);  // pieces cut mid-stream too
  EXPECT_EQ(pieces, nlohmann::ordered_json::parse(in).dump(2, ' ', false));
  EXPECT_EQ(FormatJSON(in, JSONLayout::kIndent).value_or(""), pieces);
}

}  // namespace
}  // namespace qel
