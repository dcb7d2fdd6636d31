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
  EXPECT_FALSE(ParseStickyPost(R"({"deleted":null}x)").ok());
  Result<StickyPost> absent = ParseStickyPost(R"({"deleted":null})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->deleted.has_value());
}

}  // namespace
}  // namespace qel
