#include "controller/sticky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fuzz_test_support.h"
#include "models/sticky.h"
#include "service/assets/sticky_test_env.h"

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
      const Response res = HandleSaveStickies(req);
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

// The page posts the whole wall after every change, mostly the same bytes
// as before; a post that repeats them must still be saved as a fresh post
// would be once anything else has changed the cards.
TEST_F(StickyWallTest, ARepeatedPostIsSavedAsAFreshOneWouldBe) {
  // The route's way: the body bound, then saved.
  auto PostWall = [this](const std::string& posted) -> Result<StickySaveResult> {
    Result<StickyWallPost> post = BindStickyWall(posted);
    if (!post.ok()) return post.error();
    return SaveStickies(session_, post->cards, post->deleted, post->tail_ids);
  };
  auto body = [](const std::vector<Sticky>& cards, const char* tail = R"(,"deleted":[]})") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Sticky& c : cards) list.push_back(StickyToJSON(c));
    return R"({"stickies":)" + list.dump() + tail;
  };
  const std::vector<Sticky> wall = {Card("a", "text of a"), Card("b", "text of b"), Card("c", "text of c")};
  const std::string posted = body(wall);
  ASSERT_TRUE(PostWall(posted).ok());
  ASSERT_TRUE(PostWall(posted).ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"a.md", "b.md", "c.md"}));

  // The assistant changes b: the stale browser's b is a conflict, not a write.
  Sticky changed;
  ASSERT_TRUE(SetStickyTextIf(session_, "b", "assistant", "text of b", &changed).ok());
  Result<StickySaveResult> saved = PostWall(posted);
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(Ids(saved->conflicts), (std::vector<std::string>{"b"}));
  EXPECT_NE(Read("b").find("assistant"), std::string::npos);

  // A file edited beside the app, then listed: the post's c is written back.
  Put("c.md", "---\ncolor: pink\nseq: 2\n---\n\nedited elsewhere\n");
  ASSERT_TRUE(LoadStickies(session_).ok());
  ASSERT_TRUE(PostWall(posted).ok());
  EXPECT_NE(Read("c").find("text of c"), std::string::npos);

  // An earlier card that takes c's id: the repeated c is another card now.
  std::vector<Sticky> front = wall;
  front.insert(front.begin(), Card("c", "a new c"));
  ASSERT_TRUE(PostWall(body(front)).ok());
  std::set<std::string> files = Files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_NE(Read("c").find("a new c"), std::string::npos);
  for (const std::string& f : files) {
    if (f != "a.md" && f != "b.md" && f != "c.md") {
      EXPECT_NE(Read(f.substr(0, f.size() - 3)).find("text of c"), std::string::npos);
    }
  }

  // Without `deleted`, a card left out is removed, repeat or not.
  ASSERT_TRUE(PostWall(posted).ok());
  const std::vector<Sticky> two = {wall[0], wall[1]};
  ASSERT_TRUE(PostWall(body(two, "}")).ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"a.md", "b.md"}));
  // A body that is not a wall changes nothing.
  EXPECT_FALSE(BindStickyWall(R"({"stickies":[1]})").ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"a.md", "b.md"}));
}

// A posted wall, and mutations of it (with the card files' fuzzing in
// service/input_fuzz_test.cpp).
TEST(InputFuzzTest, PostedStickyWalls) {
  // What binds is a wall that, written
  // back as the API writes its cards, binds to the same cards again.
  using namespace std::string_literals;
  std::vector<std::string> walls = {
      // The browser's form.
      R"({"stickies":[{"id":"a1","list":"默认","text":"## T\n- [ ] x","color":"blue","look":"tape-top","x":10.5,)"
      R"("y":20,"w":0,"h":191,"col":1,"row":2,"pinned":true,"collapsed":false,"folded":[1,3],)"
      R"("colw":{"0":[120,80]},"archived":false,"created":"2026-09-01T08:00","updated":"2026-09-06T09:46",)"
      R"("ai_rev":2}],"deleted":["b2"]})",
      "{}",
      R"({"stickies":null,"deleted":null})",
      R"({"stickies":[],"deleted":[]})",
      R"({"stickies":[{}]})",
      // The last of two members of a name counts, also over a wrong type.
      R"({"stickies":[{"id":"a","id":null,"y":1.5,"y":3,"text":"t","text":"u"}]})",
      R"({"stickies":[{"y":3,"y":1.5}]})",
      R"({"stickies":5,"stickies":[{"id":"x"}]})",
      R"({"stickies":[{"id":"x"}],"stickies":null})",
      R"({"deleted":["a"],"deleted":null})",
      // Escapes in keys and values, surrogate pairs, a lone surrogate.
      R"({"sti\u0063kies":[{"\u0069d":"\u00e9\ud83d\ude00\n\"\\\/"}]})",
      R"({"stickies":[{"text":"\ud800"}]})",
      R"({"stickies":[{"text":"\udc00x"}]})",
      R"({"stickies":[{"text":"\ud800\u0041"}]})",
      // Numbers: fractions, exponents, bounds, spellings of zero.
      R"({"stickies":[{"x":-0,"y":-0}]})",
      R"({"stickies":[{"x":-0.0}]})",
      R"({"stickies":[{"x":1e400}]})",
      R"({"stickies":[{"x":1e-400}]})",
      R"({"stickies":[{"x":18446744073709551615}]})",
      R"({"stickies":[{"y":9223372036854775807}]})",
      R"({"stickies":[{"y":9223372036854775808}]})",
      R"({"stickies":[{"y":-9223372036854775809}]})",
      R"({"stickies":[{"y":1e2}]})",
      R"({"stickies":[{"x":"1"}]})",
      R"({"stickies":[{"pinned":"yes"}]})",
      R"({"stickies":[{"pinned":null}]})",
      // Lists and maps of integers.
      R"({"stickies":[{"folded":[1,null,2]}]})",
      R"({"stickies":[{"folded":[1.5]}]})",
      R"({"stickies":[{"folded":{}}]})",
      R"({"stickies":[{"colw":{"1":[1],"01":[2],"+1":[3]}}]})",
      R"({"stickies":[{"colw":{"1":[1],"1":[5]}}]})",
      R"({"stickies":[{"colw":{"a":[1]}}]})",
      R"({"stickies":[{"colw":{"2":null}}]})",
      R"({"stickies":[{"colw":[]}]})",
      // Not a wall.
      "[]",
      "",
      "null",
      R"({"stickies":{}})",
      R"({"stickies":[1]})",
      R"({"deleted":[1]})",
      R"({"deleted":"a"})",
      R"({"stickies":[]} x)",
      R"({"stickies":[],})",
      R"({"stickies":[{"id":"a",}]})",
      "{\"a\":\"\x01\"}",
      "{\"stickies\":[{\"text\":\"\xff\"}]}",
      "{\"stickies\":[{\"text\":\"\xed\xa0\x80\"}]}",
      // Members of other names are checked, not bound.
      R"({"other":{"deep":[[[{"x":[1,2,{"y":null}]}]]]},"stickies":[{"seq":99,"extra":[true,false]}]})",
      R"({"other":[1,2,}})",
      R"({"a_name_longer_than_most_names_areA":1,"stickies":[{"id":"x"}]})",
      // A byte order mark first.
      "\xEF\xBB\xBF{\"stickies\":[]}",
      // A NUL byte ends the text.
      "{}\0\xff"s,
      "{\"stickies\":[{\"id\":\"a\0\"}]}"s,
      "{\0}"s,
  };
  auto check = [](const std::string& body) {
    Result<StickyWallPost> post = BindStickyWall(body);
    if (!post.ok()) return;
    ASSERT_LE(post->cards.size(), kMaxStickies) << body;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Sticky& card : post->cards) list.push_back(StickyToJSON(card));
    nlohmann::ordered_json deleted = nullptr;
    if (post->deleted) deleted = *post->deleted;
    const std::string again = nlohmann::ordered_json{{"stickies", list}, {"deleted", deleted}}.dump();
    Result<StickyWallPost> rebound = BindStickyWall(again);
    ASSERT_TRUE(rebound.ok()) << body;
    ASSERT_EQ(rebound->cards.size(), post->cards.size()) << body;
    for (size_t i = 0; i < post->cards.size(); ++i) {
      Sticky card = post->cards[i];
      if (card.X == 0) card.X = 0;  // a -0 is written as 0
      ASSERT_EQ(rebound->cards[i], card) << body;
    }
    ASSERT_EQ(rebound->deleted, post->deleted) << body;
    (void)SanitizeStickies(post->cards);
  };
  Fuzz(walls, 6000, check);
  // Walls of several cards, mutated a few bytes at a time.
  const std::string one = R"({"id":"c1","list":"默认","text":"## 甲\n- [ ] 乙","x":10,"y":20,"folded":[1]})";
  Fuzz({R"({"stickies":[)" + one + "," + one + "," + one + R"(],"deleted":[]})",
        R"({"stickies":[{"id":"a"},{"id":"b","text":"é"},{"id":"c"},{"id":"d"}]})"},
       4000, check);
}

}  // namespace
}  // namespace qel
