#include "models/sticky_post.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qel {
namespace {

TEST(StickyPostTest, WhatIsBound) {
  Result<StickyPost> post = ParseStickyPost(
      R"({"stickies":[{"id":"a","id":null,"text":"t\u00e9","x":-0,"y":3,"colw":{"1":[1],"+1":[3]}}],"deleted":[]})");
  ASSERT_TRUE(post.ok());
  ASSERT_EQ(post->cards.size(), 1u);
  const Sticky& c = post->cards[0];
  EXPECT_EQ(c.ID, "");  // the later null counts
  EXPECT_EQ(c.Text, "t\xc3\xa9");
  EXPECT_FALSE(std::signbit(c.X));
  EXPECT_EQ(c.Y, 3);
  EXPECT_EQ(c.Col, 0);  // missing members are zero
  EXPECT_EQ(c.ColW.at(1), (std::vector<int64_t>{1}));  // "1" sorts after "+1"
  ASSERT_TRUE(post->deleted.has_value());
  EXPECT_TRUE(post->deleted->empty());

  EXPECT_FALSE(ParseStickyPost(R"({"stickies":[{"y":1.5}]})").ok());
  EXPECT_FALSE(ParseStickyPost(R"({"stickies":[{"text":"\ud800"}]})").ok());
  EXPECT_FALSE(ParseStickyPost(R"({"stickies":[]}{})").ok());
  EXPECT_FALSE(ParseStickyPost(R"({"stickies":[],"deleted":null}x)").ok());
  Result<StickyPost> absent = ParseStickyPost(R"({"stickies":null,"stickies":[],"deleted":null})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->deleted.has_value());
}

// A post must name the wall it stands for: one that names none would remove
// every stored card.
TEST(StickyPostTest, APostWithoutAWallIsRefused) {
  for (const char* body : {R"({})", R"({"stickies":null})", R"({"stickies":{}})", R"({"stickies":"[]"})",
                           R"({"deleted":[]})", R"({"stickies":[],"stickies":null})", R"([])"}) {
    SCOPED_TRACE(body);
    Result<StickyPost> fast = ParseStickyPost(body);
    ASSERT_FALSE(fast.ok());
    EXPECT_TRUE(IsError(fast.error(), ErrNotAStickyPost));
    EXPECT_FALSE(sticky_internal::ParseStickyPostWithDOM(body).ok());
  }
}

// Cards past the wall's limit are checked and dropped as they are read;
// their ids are kept (in lower case) so that their stored cards survive.
TEST(StickyPostTest, CardsPastTheLimitAreCheckedNotKept) {
  std::string body = R"({"stickies":[)";
  for (size_t i = 0; i < kMaxStickies; ++i) body += R"({"id":"c)" + std::to_string(i) + R"("},)";
  body += R"({"id":"Tail-A"},{},{"id":"tail-a","text":"again"}],"deleted":null})";
  StickyPostMemo memo;
  for (int pass = 0; pass < 2; ++pass) {  // afresh, then with the memo of the first
    Result<StickyPost> post = pass == 0 ? ParseStickyPost(body) : ParseStickyPost(body, &memo);
    ASSERT_TRUE(post.ok());
    ASSERT_EQ(post->cards.size(), kMaxStickies);
    EXPECT_EQ(post->cards.back().ID, "c" + std::to_string(kMaxStickies - 1));
    EXPECT_EQ(post->tail_ids, (std::unordered_set<std::string>{"tail-a"}));
    if (pass == 0) (void)ParseStickyPost(body, &memo);
  }
  Result<StickyPost> dom = sticky_internal::ParseStickyPostWithDOM(body);
  ASSERT_TRUE(dom.ok());
  EXPECT_EQ(dom->cards.size(), kMaxStickies);
  EXPECT_EQ(dom->tail_ids, (std::unordered_set<std::string>{"tail-a"}));
  // A bad card past the limit still makes the body invalid.
  body.insert(body.rfind("]"), R"(,{"y":0.5})");
  EXPECT_FALSE(ParseStickyPost(body).ok());
}

// The text with the last byte of the first `character` replaced by 'A'.
std::string Broken(std::string text, const std::string& character) {
  text[text.find(character) + character.size() - 1] = 'A';
  return text;
}

// Binding with the memo of the last post gives what binding afresh gives,
// for posts that change, add, drop, move or repeat cards, and texts that
// break a character the two share.
TEST(StickyPostTest, AMemoOfTheLastPostBindsTheSame) {
  auto card = [](const std::string& id, const std::string& text) {
    return R"({"id":")" + id + R"(","list":"默认","text":")" + text + R"(","x":1.5,"y":2})";
  };
  auto wall = [](std::initializer_list<std::string> cards, const std::string& rest = R"(,"deleted":[]})") {
    std::string out = R"({"stickies":[)";
    for (const std::string& c : cards) out += (out.back() == '[' ? "" : ",") + c;
    return out + "]" + rest;
  };
  const std::string a = card("a", "甲"), b = card("b", "乙"), c = card("c", "丙"), d = card("d", "丁");
  struct Step {
    std::string body;
    std::vector<int32_t> same_as;  // empty: not checked
  };
  const Step steps[] = {
      {wall({a, b, c, d}), {-1, -1, -1, -1}},
      {wall({a, card("b", "乙 edited"), c, d}), {0, -1, 2, 3}},
      {wall({a, card("b", "乙 edited"), c, d}), {0, 1, 2, 3}},
      {wall({card("e", "new"), a, b, c, d}), {-1, -1, -1, 2, 3}},  // a card first, b as before
      {wall({a, b, c, d}), {1, 2, 3, 4}},                           // and gone again: all move
      {wall({a, c, b, d}), {0, -1, -1, 3}},                       // two swapped
      {wall({a, c, b, d}, R"(,"stickies":[)" + b + "," + b + "]}"), {}},  // the last stickies counts
      {wall({a, b, c, d}), {}},
      {wall({a, a, a}), {0, -1, -1}},
      {wall({a, b, c, d}), {0, -1, -1, -1}},
      {Broken(wall({a, b, c, d}), "乙"), {}},  // the texts share half of 乙: refused
      {wall({a, b, c, d}), {-1, -1, -1, -1}},  // a refused body left nothing to reuse
      {wall({a, b, c, d}, R"(,"deleted":["x"]})"), {0, 1, 2, 3}},
      {wall({a, b}), {0, 1}},
      {wall({a, b, c}), {0, 1, -1}},
      {wall({a, b, c}) + std::string("\0{x", 3), {0, 1, 2}},  // a NUL ends the text
      {R"({"deleted":null})", {}},
      {"{\"stickies\":[" + a + "]} x", {}},
  };
  StickyPostMemo memo;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    Result<StickyPost> fresh = ParseStickyPost(step.body);
    Result<StickyPost> reused = ParseStickyPost(step.body, &memo);
    ASSERT_EQ(reused.ok(), fresh.ok());
    if (!fresh.ok()) {
      EXPECT_TRUE(IsError(reused.error(), ErrNotAStickyPost));
      continue;
    }
    EXPECT_EQ(reused->cards, fresh->cards);
    EXPECT_EQ(reused->deleted, fresh->deleted);
    ASSERT_EQ(reused->same_as.size(), reused->cards.size());
    if (!step.same_as.empty()) {
      EXPECT_EQ(reused->same_as, step.same_as);
    }
    memo.cards = std::move(reused->cards);
  }
}

}  // namespace
}  // namespace qel
