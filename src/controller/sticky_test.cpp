#include "controller/sticky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qel {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

// A card as binding gives one of a posted object without members.
Sticky Blank() {
  Sticky c;
  c.X = 0;
  c.Y = c.Col = c.Row = 0;
  c.Seq = 0;
  return c;
}

TEST(BindStickyWallTest, GoodWallsBindToTheirRecords) {
  Sticky full = Blank();
  full.ID = "a1";
  full.List = "默认";
  full.Text = "## T\n- [ ] x";
  full.Color = "blue";
  full.Look = "tape-top";
  full.X = 10.5;
  full.Y = 20;
  full.H = 191;
  full.Col = 1;
  full.Row = 2;
  full.Pinned = true;
  full.Folded = {1, 3};
  full.ColW = {{0, {120, 80}}};
  full.Created = "2026-09-01T08:00";
  full.Updated = "2026-09-06T09:46";
  full.AIRev = 2;
  auto with = [](auto set) {
    Sticky c = Blank();
    set(c);
    return c;
  };
  const struct {
    std::string body;
    std::vector<Sticky> cards;
    std::optional<std::vector<std::string>> deleted;
  } cases[] = {
      // The page's form.
      {R"({"stickies":[{"id":"a1","list":"默认","text":"## T\n- [ ] x","color":"blue","look":"tape-top","x":10.5,)"
       R"("y":20,"w":0,"h":191,"col":1,"row":2,"pinned":true,"collapsed":false,"folded":[1,3],)"
       R"("colw":{"0":[120,80]},"archived":false,"created":"2026-09-01T08:00","updated":"2026-09-06T09:46",)"
       R"("ai_rev":2}],"deleted":["b2"]})",
       {full},
       std::vector<std::string>{"b2"}},
      // Missing members are zero; unknown ones (seq too) are passed over,
      // whatever they hold.
      {R"({"stickies":[{}, {"seq":99,"extra":[true,{"x":[1,{}]}],"id":"k"}],"deleted":[]})",
       {Blank(), with([](Sticky& c) { c.ID = "k"; })},
       std::vector<std::string>{}},
      {R"({"stickies":[{"id":"a","text":"t","x":0.25,"y":3,"folded":[2],"colw":{"1":[90,100]},"ai_rev":2,)"
       R"("seq":99,"extra":{}}]})",
       {with([](Sticky& c) {
         c.ID = "a", c.Text = "t", c.X = 0.25, c.Y = 3, c.Folded = {2}, c.ColW = {{1, {90, 100}}}, c.AIRev = 2;
       })},
       std::nullopt},
      // The last of two members of one name counts, also over a wrong type;
      // null is the zero value.
      {R"({"stickies":[{"id":"a","id":null,"y":1.5,"y":3,"text":"t","text":"u","pinned":true,"pinned":null}]})",
       {with([](Sticky& c) { c.Y = 3, c.Text = "u"; })},
       std::nullopt},
      {R"({"stickies":[{"folded":[{}],"folded":[1,null,2],"colw":5,"colw":{"2":null}}]})",
       {with([](Sticky& c) {
         c.Folded = {1, 0, 2}, c.ColW = {{2, {}}};
       })},
       std::nullopt},
      {R"({"stickies":5,"stickies":[{"id":"x"}],"deleted":["a"],"deleted":null})",
       {with([](Sticky& c) { c.ID = "x"; })},
       std::nullopt},
      {R"({"stickies":null,"stickies":[],"other":{"stickies":null}})", {}, std::nullopt},
      // Column keys that name one column apply in the order of their
      // spellings ("+1" < "01" < "1").
      {R"({"stickies":[{"colw":{"1":[1],"01":[2],"+1":[3]}}]})",
       {with([](Sticky& c) {
         c.ColW = {{1, {1}}};
       })},
       std::nullopt},
      // Escapes, surrogate pairs, numbers as a decoder reads them.
      {R"({"sti\u0063kies":[{"\u0069d":"\u00e9\ud83d\ude00\n\"\\\/","x":-0,"y":-0,"w":9223372036854775807}]})",
       {with([](Sticky& c) { c.ID = "\xC3\xA9\xF0\x9F\x98\x80\n\"\\/", c.W = INT64_MAX; })},
       std::nullopt},
      {R"({"stickies":[{"x":18446744073709551615},{"x":1e-400},{"x":-2}]})",
       {with([](Sticky& c) { c.X = 18446744073709551615.0; }), Blank(), with([](Sticky& c) { c.X = -2; })},
       std::nullopt},
      // A byte order mark first; a NUL byte ends the text.
      {"\xEF\xBB\xBF{\"stickies\":[]}", {}, std::nullopt},
      {"{\"stickies\":[]}\0\xff"s, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Result<StickyWallPost> post = BindStickyWall(c.body);
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->cards, c.cards);
    EXPECT_EQ(post->deleted, c.deleted);
    EXPECT_TRUE(post->tail_ids.empty());
  }
  // -0.0 keeps its sign, as a decoder keeps it; "-0" is the integer 0.
  Result<StickyWallPost> zero = BindStickyWall(R"({"stickies":[{"x":-0.0},{"x":-0}]})");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(std::signbit(zero->cards[0].X));
  EXPECT_FALSE(std::signbit(zero->cards[1].X));
}

// Each card's base_revision goes beside it, by position; the card itself
// binds as without it.
TEST(BindStickyWallTest, BaseRevisionsGoBesideTheirCards) {
  Result<StickyWallPost> post = BindStickyWall(
      R"({"stickies":[{"id":"a","base_revision":"r1"},{"id":"b"},{"id":"c","base_revision":"x","base_revision":"none"},)"
      R"({"id":"d","base_revision":null},{"id":"e","base_revision":""}]})");
  ASSERT_TRUE(post.ok());
  ASSERT_EQ(post->cards.size(), 5u);
  EXPECT_EQ(post->cards[0], [] {
    Sticky c = Blank();
    c.ID = "a";
    return c;
  }());
  const std::vector<std::optional<std::string>> want = {"r1", std::nullopt, "none"};
  EXPECT_EQ(post->bases, want);
  for (const char* bad : {R"({"stickies":[{"base_revision":5}]})", R"({"stickies":[{"base_revision":["r"]}]})",
                          R"({"stickies":[{"base_revision":{}}]})"}) {
    EXPECT_FALSE(BindStickyWall(bad).ok()) << bad;
  }
}

// Bodies that are no wall are refused, and the route answers 400 "Invalid
// request" in the request's language without saving anything.
TEST(BindStickyWallTest, BadWallsAreRefused) {
  const std::string bodies[] = {
      // No wall named: a post that names none would remove every card.
      "{}",
      R"({"stickies":null})",
      R"({"stickies":{}})",
      R"({"stickies":"[]"})",
      R"({"deleted":[]})",
      R"({"stickies":[],"stickies":null})",
      "[]",
      "null",
      "",
      "\"stickies\"",
      // A card that does not bind.
      R"({"stickies":[{"y":1.5}]})",
      R"({"stickies":[{"y":3,"y":1.5}]})",
      R"({"stickies":[{"y":1e2}]})",
      R"({"stickies":[{"y":9223372036854775808}]})",
      R"({"stickies":[{"y":-9223372036854775809}]})",
      R"({"stickies":[{"colw":{"a":[1]}}]})",
      R"({"stickies":[{"colw":{"1":[1.5]}}]})",
      R"({"stickies":[{"colw":[]}]})",
      R"({"stickies":[{"colw":{"1":{}}}]})",
      R"({"stickies":[{"text":5}]})",
      R"({"stickies":[{"pinned":"yes"}]})",
      R"({"stickies":[{"folded":[1.5]}]})",
      R"({"stickies":[{"folded":{}}]})",
      R"({"stickies":[{"folded":[[1]]}]})",
      R"({"stickies":[{"x":"1"}]})",
      R"({"stickies":[{"id":["a"]}]})",
      R"({"stickies":[1]})",
      R"({"stickies":[[]]})",
      R"({"stickies":[null]})",
      R"({"stickies":[{"text":"\ud800"}]})",
      R"({"stickies":[{"text":"\udc00x"}]})",
      R"({"stickies":[{"x":1e400}]})",
      // deleted neither null nor a list of strings.
      R"({"stickies":[],"deleted":[1]})",
      R"({"stickies":[],"deleted":"a"})",
      R"({"stickies":[],"deleted":{}})",
      R"({"stickies":[],"deleted":[null]})",
      R"({"stickies":[],"deleted":[["a"]]})",
      // Not one valid JSON text.
      R"({"stickies":[]} x)",
      R"({"stickies":[]}{})",
      R"({"stickies":[],})",
      R"({"stickies":[{"id":"a",}]})",
      "{\"stickies\":[],\"a\":\"\x01\"}",
      "{\"stickies\":[{\"text\":\"\xff\"}]}",
      "{\"stickies\":[{\"text\":\"\xed\xa0\x80\"}]}",
      "{\"stickies\":[{\"id\":\"a\0\"}]}"s,
      "{\0}"s,
      R"({"other":[1,2,}, "stickies":[]})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(BindStickyWall(body).ok());
    for (const auto& [language, text] : {std::pair{"en-US", "Invalid request"}, std::pair{"zh-CN", "参数错误"}}) {
      Request req;
      req.method = "POST";
      req.body = body;
      req.headers.emplace("Accept-Language", language);
      const Response res = SaveStickiesHandler(req);
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(json::parse(res.body).value("error", ""), text);
    }
  }
}

// Of a post past the wall's limit the first kMaxStickies cards are kept;
// the rest are checked, and only their ids are kept (lower case) so that
// their stored cards survive.
TEST(BindStickyWallTest, CardsPastTheLimitAreCheckedNotKept) {
  std::string body = R"({"stickies":[)";
  for (size_t i = 0; i < kMaxStickies; ++i) body += R"({"id":"c)" + std::to_string(i) + R"("},)";
  body += R"({"id":"Tail-A"},{},{"id":"tail-a","text":"again"},{"id":"B"}],"deleted":null})";
  Result<StickyWallPost> post = BindStickyWall(body);
  ASSERT_TRUE(post.ok());
  ASSERT_EQ(post->cards.size(), kMaxStickies);
  EXPECT_EQ(post->cards.back().ID, "c" + std::to_string(kMaxStickies - 1));
  EXPECT_EQ(post->tail_ids, (std::unordered_set<std::string>{"tail-a", "b"}));
  EXPECT_FALSE(post->deleted.has_value());
  // A bad card past the limit still makes the body invalid.
  body.insert(body.rfind(']'), R"(,{"y":0.5})");
  EXPECT_FALSE(BindStickyWall(body).ok());
}

}  // namespace
}  // namespace qel
