/*
 * Checks LayOutJSONLike in two ways: by a table of exact results, and by properties that must hold
 * for whatever document comes up. The random test builds a stored value with RandomValue, reorders
 * its members with Shuffled and then changes it with Mutate, laying the text out after each of the
 * last two steps. One seeded generator runs through the three helpers, so an added or removed draw
 * shifts the documents that follow.
 */
#include "common/rawjson_like.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "common/fuzz_test_support.h"

namespace qel {
namespace {

// A refusal is recorded as a failure and gives an empty string, so the caller's own comparison
// still runs without reading a value that is not there.
std::string Like(std::string_view model, std::string_view text) {
  Result<std::string> out = LayOutJSONLike(model, text);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  return out.ok() ? *out : "";
}

TEST(RawJSONLikeTest, FollowsTheModel) {
  struct Case {
    const char* what;
    std::string model, text, want;
  };
  // In the row with a repeated key, a:4 is sent once and meets the stored a:3, the last one, so
  // a:1 goes and the result reads b, then a.
  const Case cases[] = {
      {"members in the model's order, one value changed", "{\n  \"b\": 1,\n  \"a\": 2\n}\n", R"({"a":2,"b":3})",
       "{\n  \"b\": 3,\n  \"a\": 2\n}\n"},
      {"a new key after the old ones, in the order sent", "{\n  \"a\": 1\n}\n", R"({"c":3,"a":1,"b":2})",
       "{\n  \"a\": 1,\n  \"c\": 3,\n  \"b\": 2\n}\n"},
      {"a removed key", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n", R"({"c":3,"a":1})",
       "{\n  \"a\": 1,\n  \"c\": 3\n}\n"},
      {"numbers keep their spelling unless their value changed", "{\n  \"x\": 1.0,\n  \"y\": 1e3,\n  \"z\": 5.50\n}\n",
       R"({"z":5.6,"y":1000,"x":1})", "{\n  \"x\": 1.0,\n  \"y\": 1e3,\n  \"z\": 5.6\n}\n"},
      {"strings compared once decoded", "{\n  \"s\": \"\\u00e9\\n\",\n  \"t\": 1\n}\n", "{\"t\":2,\"s\":\"\xc3\xa9\\n\"}",
       "{\n  \"s\": \"\\u00e9\\n\",\n  \"t\": 2\n}\n"},
      {"nested objects in arrays follow their own old selves",
       "{\n  \"cells\": [\n    {\n      \"r\": 0,\n      \"v\": {\n        \"v\": 1,\n        \"m\": \"1\"\n      }\n    },\n"
       "    {\n      \"r\": 1,\n      \"v\": {\n        \"m\": \"2\",\n        \"v\": 2\n      }\n    }\n  ]\n}\n",
       R"({"cells":[{"v":{"m":"1","v":1},"r":0},{"v":{"v":5,"m":"5"},"r":1}]})",
       "{\n  \"cells\": [\n    {\n      \"r\": 0,\n      \"v\": {\n        \"v\": 1,\n        \"m\": \"1\"\n      }\n    },\n"
       "    {\n      \"r\": 1,\n      \"v\": {\n        \"m\": \"5\",\n        \"v\": 5\n      }\n    }\n  ]\n}\n"},
      {"an element put in between: the others meet their old selves by value and id",
       "[\n  {\n    \"id\": \"a\",\n    \"x\": 1\n  },\n  {\n    \"id\": \"b\",\n    \"x\": 2\n  }\n]",
       R"([{"x":1,"id":"a"},{"x":9,"id":"n"},{"x":3,"id":"b"}])",
       "[\n  {\n    \"id\": \"a\",\n    \"x\": 1\n  },\n  {\n    \"x\": 9,\n    \"id\": \"n\"\n  },\n"
       "  {\n    \"id\": \"b\",\n    \"x\": 3\n  }\n]"},
      {"an element edited in place without an id",
       "[\n  {\n    \"k\": 1,\n    \"j\": 1\n  },\n  {\n    \"k\": 2,\n    \"j\": 2\n  }\n]\n",
       R"([{"j":1,"k":1},{"j":7,"k":2}])", "[\n  {\n    \"k\": 1,\n    \"j\": 1\n  },\n  {\n    \"k\": 2,\n    \"j\": 7\n  }\n]\n"},
      {"a key sent once meets the model's last one", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"a\": 3\n}\n", R"({"a":4,"b":2})",
       "{\n  \"b\": 2,\n  \"a\": 4\n}\n"},
      {"duplicates sent as stored", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"a\": 3\n}\n", R"({"b":2,"a":1,"a":3})",
       "{\n  \"a\": 1,\n  \"b\": 2,\n  \"a\": 3\n}\n"},
      {"CRLF line ends", "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    1\r\n  ]\r\n}\r\n", R"({"b":[1,{"c":2}],"a":2})",
       "{\r\n  \"a\": 2,\r\n  \"b\": [\r\n    1,\r\n    {\r\n      \"c\": 2\r\n    }\r\n  ]\r\n}\r\n"},
      {"four spaces", "{\n    \"a\": 1,\n    \"b\": {}\n}", R"({"b":{"x":[]},"a":1})",
       "{\n    \"a\": 1,\n    \"b\": {\n        \"x\": []\n    }\n}"},
      {"tabs", "{\n\t\"a\": 1\n}\n", R"({"a":[2]})", "{\n\t\"a\": [\n\t\t2\n\t]\n}\n"},
      {"minified", R"({"a":1,"b":[1,2]})", R"({"b":[1,3],"a":1})", R"({"a":1,"b":[1,3]})"},
      {"one line with spaces", "{\"a\": 1, \"b\": 2}\n", R"({"b":3,"a":1})", "{\"a\": 1, \"b\": 3}\n"},
      {"an empty model: the default layout", "{}\n", R"({"a":[1]})", "{\n  \"a\": [\n    1\n  ]\n}\n"},
      {"a value of another kind", "{\n  \"a\": [\n    1\n  ]\n}\n", R"({"a":{"b":1}})",
       "{\n  \"a\": {\n    \"b\": 1\n  }\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Like(c.model, c.text), c.want) << c.what;
}

TEST(RawJSONLikeTest, EqualValuesGiveTheModelItself) {
  const std::string models[] = {
      "{ \"a\" : [1.50,  2],\n\t\"b\":{\"c\": \"\\u0041\", \"d\": null}, \"e\": true }\n\n",
      "[\r\n    {\"id\": \"x\", \"n\": -0},\r\n    [ ]\r\n]",
      "  \"text\"  ",
  };
  for (const std::string& model : models) {
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(model);
    EXPECT_EQ(Like(model, value.dump()), model);
  }
  // Members in another order, numbers and strings spelt another way.
  EXPECT_EQ(Like(models[0], R"({"e":true,"b":{"d":null,"c":"A"},"a":[1.5,2]})"), models[0]);
  EXPECT_EQ(Like(models[1], R"([{"n":0,"id":"x"},[]])"), models[1]);
}

TEST(RawJSONLikeTest, RefusesWhatItCannotRead) {
  EXPECT_FALSE(LayOutJSONLike("{}", "{\"a\":").ok());
  // The model is valid here and the text is cut off, so the error must not be the one that tells a
  // caller to lay the text out by itself.
  EXPECT_FALSE(IsError(LayOutJSONLike("{}", "{\"a\":").error(), ErrJSONModelUnusable));
  EXPECT_TRUE(IsError(LayOutJSONLike("{\"a\"", "{}").error(), ErrJSONModelUnusable));
  EXPECT_TRUE(IsError(LayOutJSONLike("", "{}").error(), ErrJSONModelUnusable));
  // Nesting past the bound is refused, far past any stack without a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(LayOutJSONLike(deep, deep, 1000).ok());
  const std::string ok = std::string(5000, '[') + "1" + std::string(5000, ']');
  EXPECT_EQ(Like(ok, ok), ok);
  const std::string changed = std::string(5000, '[') + "2" + std::string(5000, ']');
  const Result<std::string> out = LayOutJSONLike(ok, changed);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(ScanJSON(*out), JSONKind::kArray);
  // The brackets hold no digit, so a 2 can only be the changed value at the innermost level.
  EXPECT_NE(out->find('2'), std::string::npos);
}

// A random value of objects, arrays and scalars.
nlohmann::ordered_json RandomValue(std::mt19937& rng, int depth) {
  // Past depth 3 only the four scalar cases can be drawn, which ends the recursion: containers
  // start at depths 0 to 3, and what lies at depth 4 is a scalar.
  const int pick = static_cast<int>(rng() % (depth > 3 ? 4 : 7));
  switch (pick) {
    case 0: return static_cast<int>(rng() % 5);
    case 1: return std::string(1, static_cast<char>('a' + rng() % 4));
    case 2: return rng() % 2 == 0;
    case 3: return nullptr;
    case 4:
    case 5: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      const int n = static_cast<int>(rng() % 5);
      // Keys come from the six letters k to p, and a repeated draw overwrites the earlier member,
      // so an object can end up with fewer than n members and never holds a duplicate key.
      for (int i = 0; i < n; ++i) o[std::string(1, static_cast<char>('k' + rng() % 6))] = RandomValue(rng, depth + 1);
      return o;
    }
    default: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
  }
}

// The same value with the members of every object in another order.
nlohmann::ordered_json Shuffled(const nlohmann::ordered_json& v, std::mt19937& rng) {
  if (v.is_array()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    // Elements keep their order, which is part of an array's value; only the objects inside them
    // are reordered.
    for (const auto& e : v) a.push_back(Shuffled(e, rng));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.items()) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const std::string& k : keys) o[k] = Shuffled(v[k], rng);
  return o;
}

// The value with one scalar somewhere changed, or an element added.
void Mutate(nlohmann::ordered_json& v, std::mt19937& rng) {
  // Two times in three a filled container passes the change on to one of its children; otherwise,
  // or when it is empty, the change is made at this level.
  if (v.is_object() && !v.empty() && rng() % 3 != 0) {
    auto it = v.begin();
    std::advance(it, rng() % v.size());
    return Mutate(it.value(), rng);
  }
  if (v.is_array() && !v.empty() && rng() % 3 != 0) return Mutate(v[rng() % v.size()], rng);
  if (v.is_array()) {
    // The modulus is size + 1 so that the new element can also land at the end: with 2 elements
    // the position is 0, 1 or 2. Depth 3 still allows a container, filled with scalars.
    v.insert(v.begin() + static_cast<long>(rng() % (v.size() + 1)), RandomValue(rng, 3));
  } else if (v.is_object()) {
    v["new"] = RandomValue(rng, 3);
  } else {
    // Depth 4 gives a scalar, which may happen to equal the old one; the checks hold in that case
    // as well.
    v = RandomValue(rng, 4);
  }
}

// Whatever the model, the result holds the text's value (member order
// aside), and a text equal to the model gives the model.
TEST(RawJSONLikeTest, RandomDocumentsKeepTheSentValue) {
  std::mt19937 rng(7);
  for (int round = 0; round < 1500; ++round) {
    const nlohmann::ordered_json stored = RandomValue(rng, 0);
    // Gives -1, 0, 1 or 2; at 0 the model has line breaks but no indentation.
    const int indent = static_cast<int>(rng() % 4) - 1;  // -1: one line
    const std::string model = stored.dump(indent, rng() % 2 == 0 ? ' ' : '\t') + (rng() % 2 == 0 ? "\n" : "");
    nlohmann::ordered_json sent = Shuffled(stored, rng);
    // Nothing but member order differs at this point, so the model must come back byte for byte;
    // this has to run before sent is mutated.
    EXPECT_EQ(Like(model, sent.dump()), model) << model;
    Mutate(sent, rng);
    const std::string out = Like(model, sent.dump());
    // Checked first and fatally, because the parse below throws on invalid JSON.
    ASSERT_NE(ScanJSON(out), JSONKind::kInvalid) << model << "\n" << sent.dump();
    // nlohmann::json keeps its members sorted by key, which takes member order out of the
    // comparison; ordered_json would compare it.
    EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(sent.dump())) << model << "\n" << sent.dump();
  }
}

TEST(RawJSONLikeTest, BrokenTextsNeverCrash) {
  const std::string model = "{\n  \"a\": [1, {\"b\": \"c\"}],\n  \"d\": 1.5e3\n}\n";
  Fuzz({model, R"({"d":1500,"a":[1,{"b":"c"}]})"}, 3000, [&](const std::string& text) {
    const Result<std::string> out = LayOutJSONLike(model, text);
    // The model is fixed and usable, so the verdict must depend on the text alone: success exactly
    // when the scanner accepts it.
    EXPECT_EQ(out.ok(), ScanJSON(text) != JSONKind::kInvalid) << text;
    if (out.ok()) {
      EXPECT_NE(ScanJSON(*out), JSONKind::kInvalid) << text;
    }
    (void)LayOutJSONLike(text, model);
  });
}

}  // namespace
}  // namespace qel
