/*
 * Checks the card wording, the detection of proposals and the collapsing of repeated ones, using
 * events built by hand. Most comparisons need just kind and path, so Ev sets those two and Kinds
 * turns a list into strings.
 */
#include "service/assistant/proposals.h"

#include <gtest/gtest.h>

#include "common/logger.h"

namespace qel {
namespace {

ToolEvent Ev(const char* kind, const char* path) {
  ToolEvent ev;
  ev.Kind = kind;
  ev.Path = path;
  return ev;
}

// Content is left out of the string, so two events with equal kind and path look the same here;
// the collapse test compares Content separately to tell them apart.
std::vector<std::string> Kinds(const std::vector<ToolEvent>& events) {
  std::vector<std::string> out;
  for (const ToolEvent& ev : events) out.push_back(ev.Kind + " " + ev.Path);
  return out;
}

// The last row does name the card below, but its patch fence takes precedence and makes the answer
// false.
TEST(ReplyClaimsCardTest, Phrases) {
  const struct {
    const char* text;
    bool claims;
  } cases[] = {
      {"已生成导图，请在下方卡片中确认", true},
      {"请在卡片上选择保存目录后保存", true},
      {"点击「应用修改」即可", true},
      {"请确认删除", true},
      {"请回复下方的卡片", true},
      {"我可以帮你修改这张卡片的内容", false},  // "修改" and "卡片" alone are no claim
      {"", false},
      {"改动如下，请在下方卡片中确认\n```qel-patch\n<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n```", false},
  };
  for (const auto& c : cases) EXPECT_EQ(replyClaimsCard(c.text), c.claims) << c.text;
}

TEST(HasProposalEventTest, ProposalsAndOlderWritesCount) {
  EXPECT_TRUE(hasProposalEvent({Ev("sticky_created", "a")}));
  EXPECT_TRUE(hasProposalEvent({Ev("doc_read", "a"), Ev("memory_pending", "m")}));
  EXPECT_FALSE(hasProposalEvent({Ev("doc_read", "a"), Ev("docs_searched", "q")}));
  EXPECT_FALSE(hasProposalEvent({}));
}

// The rows show the limits of a target: a different kind on the same path is another target, and
// an empty path is none.
TEST(CollapseRepeatedProposalsTest, KeepsTheLastProposalOfEachTarget) {
  // The capture must exist before the first collapse, since the log line looked for at the end is
  // written while the table runs.
  ScopedLogCapture log;
  const struct {
    std::vector<ToolEvent> in;
    std::vector<std::string> out;
  } cases[] = {
      {{Ev("doc_pending", "a.md"), Ev("doc_read", "a.md"), Ev("doc_pending", "a.md")},
       {"doc_read a.md", "doc_pending a.md"}},
      {{Ev("mindmap_pending", "x"), Ev("mindmap_update_pending", "x")},
       {"mindmap_pending x", "mindmap_update_pending x"}},
      {{Ev("doc_pending", ""), Ev("doc_pending", "")}, {"doc_pending ", "doc_pending "}},
      {{Ev("doc_read", "a"), Ev("doc_read", "a")}, {"doc_read a", "doc_read a"}},  // reads are never collapsed
  };
  for (const auto& c : cases) EXPECT_EQ(Kinds(collapseRepeatedProposals(c.in)), c.out);
  // The second of the first case is the one kept: its content says so.
  std::vector<ToolEvent> twice = {Ev("memory_pending", "m"), Ev("memory_pending", "m")};
  twice[0].Content = "first";
  twice[1].Content = "second";
  std::vector<ToolEvent> kept = collapseRepeatedProposals(twice);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Content, "second");
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged |= line.find("[chat] superseded proposal dropped: kind=doc_pending path=a.md") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qel
