#include "service/ai/toolcalls.h"

#include <gtest/gtest.h>

#include <tuple>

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

// What a call may gather: a call that grows past its limit keeps nothing of
// its arguments and says so; the others are whole.
TEST(MergeToolCallDeltaTest, SizeLimits) {
  const std::string kib(1024, 'a');
  struct Case {
    std::string name;
    // Fragments, each (index, arguments) repeated `times`.
    std::vector<std::tuple<int64_t, size_t, int>> feed;  // index, fragment KiB, times
    std::vector<bool> cut;                                // per call
    std::vector<size_t> kept;                             // argument bytes per call
  } cases[] = {
      {"within", {{0, 1, 1023}}, {false}, {1023 * 1024}},
      {"one call past its limit", {{0, 1, 1025}}, {true}, {0}},
      {"later fragments of a cut call are dropped", {{0, 512, 3}, {0, 1, 1}}, {true}, {0}},
      {"the neighbours stay whole", {{0, 600, 2}, {1, 1, 2}, {2, 900, 1}}, {true, false, false}, {0, 2048, 900 * 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ToolCallPart> calls;
    for (const auto& [index, kb, times] : c.feed) {
      const std::string piece = [&] {
        std::string p;
        for (size_t i = 0; i < kb; ++i) p += kib;
        return p;
      }();
      if (calls.size() <= static_cast<size_t>(index)) {
        ASSERT_TRUE(MergeToolCallDelta(calls, Part(index, "id" + std::to_string(index), "f", "")).ok());
      }
      for (int t = 0; t < times; ++t) ASSERT_TRUE(MergeToolCallDelta(calls, Part(index, "", "", piece)).ok());
    }
    ASSERT_EQ(calls.size(), c.cut.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].arguments_cut, c.cut[i]) << i;
      EXPECT_EQ(calls[i].arguments.size(), c.kept[i]) << i;
      EXPECT_EQ(calls[i].id, "id" + std::to_string(i)) << i;
      EXPECT_EQ(calls[i].name, "f") << i;
    }
  }
  // A name or an id that grows past the limit cuts the call too.
  std::vector<ToolCallPart> calls;
  ASSERT_TRUE(MergeToolCallDelta(calls, Part(0, "x", "", "{}")).ok());
  ASSERT_TRUE(MergeToolCallDelta(calls, Part(0, "", std::string(kMaxToolCallBytes, 'n'), "")).ok());
  ASSERT_TRUE(MergeToolCallDelta(calls, Part(1, std::string(kMaxToolCallBytes + 1, 'i'), "g", "{}")).ok());
  EXPECT_TRUE(calls[0].arguments_cut);
  EXPECT_TRUE(calls[0].name.empty());
  EXPECT_TRUE(calls[1].arguments_cut);
  EXPECT_TRUE(calls[1].id.empty());
}

TEST(MergeToolCallDeltaTest, SlotOfAFragment) {
  EXPECT_EQ(*ToolCallSlot(0, std::nullopt), 0u);
  EXPECT_EQ(*ToolCallSlot(3, std::nullopt), 3u);
  EXPECT_EQ(*ToolCallSlot(3, 1), 1u);
  EXPECT_EQ(*ToolCallSlot(0, kMaxToolCallIndex), static_cast<size_t>(kMaxToolCallIndex));
  EXPECT_FALSE(ToolCallSlot(kMaxToolCallIndex + 1, std::nullopt).ok());
  EXPECT_FALSE(ToolCallSlot(0, -1).ok());
}

}  // namespace
}  // namespace qel
