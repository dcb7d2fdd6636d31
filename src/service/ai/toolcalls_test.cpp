#include "service/ai/toolcalls.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

ToolCallPart Part(std::optional<int64_t> index, std::string id, std::string name, std::string args) {
  ToolCallPart p;
  p.index = index;
  p.id = std::move(id);
  p.name = std::move(name);
  p.arguments = std::move(args);
  return p;
}

TEST(MergeToolCallDeltaTest, OutOfOrderIdOnlyFirstAndNoIndex) {
  std::vector<ToolCallPart> calls;
  // Index 1 before index 0; the id comes only with the first fragment.
  ASSERT_TRUE(MergeToolCallDelta(calls, Part(1, "b", "search", "{\"q\":")).ok());
  ASSERT_TRUE(MergeToolCallDelta(calls, Part(0, "a", "read", "{}")).ok());
  ASSERT_TRUE(MergeToolCallDelta(calls, Part(1, "", "", "\"x\"}")).ok());
  // Without an index: a new call after the others.
  ASSERT_TRUE(MergeToolCallDelta(calls, Part(std::nullopt, "c", "list", "")).ok());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "a");
  EXPECT_EQ(calls[0].name, "read");
  EXPECT_EQ(calls[1].id, "b");
  EXPECT_EQ(calls[1].arguments, "{\"q\":\"x\"}");
  EXPECT_EQ(calls[1].type, "function");
  EXPECT_EQ(calls[2].id, "c");
}

TEST(MergeToolCallDeltaTest, IndexBounds) {
  std::vector<ToolCallPart> calls;
  EXPECT_FALSE(MergeToolCallDelta(calls, Part(-1, "x", "", "")).ok());
  EXPECT_FALSE(MergeToolCallDelta(calls, Part(kMaxToolCallIndex + 1, "x", "", "")).ok());
  EXPECT_FALSE(MergeToolCallDelta(calls, Part(int64_t{1} << 40, "x", "", "")).ok());
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(MergeToolCallDelta(calls, Part(kMaxToolCallIndex, "x", "", "")).ok());
  EXPECT_EQ(calls.size(), static_cast<size_t>(kMaxToolCallIndex + 1));
}

}  // namespace
}  // namespace qel
