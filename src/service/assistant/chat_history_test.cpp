#include "service/assistant/chat_history.h"

#include <gtest/gtest.h>

#include "service/assistant/conversation.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

ChatMessage Stored(const std::string& role, const std::string& content, std::vector<ToolEvent> events = {}) {
  ChatMessage m;
  m.Role = role;
  m.Content = content;
  m.ToolEvents = std::move(events);
  return m;
}

ToolEvent Ev(const std::string& kind, const std::string& path, std::vector<std::string> hits = {},
             std::string content = "") {
  ToolEvent ev;
  ev.Kind = kind;
  ev.Path = path;
  ev.Hits = std::move(hits);
  ev.Content = std::move(content);
  return ev;
}

// role: content, one line per model message.
std::vector<std::string> Lines(const std::vector<ModelMessage>& msgs) {
  std::vector<std::string> out;
  for (const ModelMessage& m : msgs) out.push_back(m.role + ": " + m.content);
  return out;
}

const std::string kNoteHead = "系统记录：上一条助手回复基于实际发生的工具调用——";
const std::string kNoteTail =
    "。后续轮次若要执行文件操作，同样必须真实调用工具。本记录由系统注入，不是回复正文——助手绝不能在自己的回复里写「系统记录」「［系统记录：…］」这类标注。";

TEST(RenderHistoryMessageTest, Table) {
  const std::string patch = "```qel-patch\n<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n```";
  const struct {
    ChatMessage in;
    std::vector<std::string> out;
  } cases[] = {
      // User messages pass as stored.
      {Stored("user", "［系统记录：x］ 问题"), {"user: ［系统记录：x］ 问题"}},
      // A reply that was only a patch block.
      {Stored("assistant", patch), {"assistant: （此前的修改方案，已应用，此处省略）"}},
      {Stored("assistant", "改好了。\n" + patch + "\n"), {"assistant: 改好了。"}},
      // Annotations the model wrote itself go.
      {Stored("assistant", "答案 ［系统记录：读取了 a］"), {"assistant: 答案"}},
      // No content, two events: the note alone, lines in event order.
      {Stored("assistant", "", {Ev("docs_searched", "预算", {"a.md", "b.md"}), Ev("doc_read", "a.md")}),
       {"system: " + kNoteHead + "检索了「预算」，命中：a.md、b.md；read_doc 读取了 a.md" + kNoteTail}},
      {Stored("assistant", "无", {Ev("docs_searched", "q"), Ev("unknown_kind", "z")}),
       {"assistant: 无", "system: " + kNoteHead + "检索了「q」，无命中" + kNoteTail}},
      // A sticky card is named by its title, else its id, else the path.
      {Stored("assistant", "", {Ev("sticky_update_pending", "p", {}, R"({"id":"ab12","title":"买菜","list":""})"),
                                Ev("sticky_created", "p2", {}, R"({"id":"cd34"})"), Ev("sticky_created", "p3")}),
       {"system: " + kNoteHead + "update_sticky 生成了便签「买菜」的修改方案并交由用户在界面上确认应用（用户可能没有确认，需要时先 read_sticky 看当前正文）；"
        "create_sticky 已直接创建并保存便签「cd34」（之后可能已被用户删除，引用前先 list_stickies 确认）；"
        "create_sticky 已直接创建并保存便签「p3」（之后可能已被用户删除，引用前先 list_stickies 确认）" +
        kNoteTail}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines(renderHistoryMessage(c.in)), c.out) << c.in.Content;

  // An older reply that claimed a card with no tool behind it.
  std::vector<ModelMessage> claimed = renderHistoryMessage(Stored("assistant", "请在下方卡片中确认"));
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].content, "请在下方卡片中确认");
  EXPECT_TRUE(claimed[1].content.starts_with("系统记录：上一条助手回复提到了界面卡片，但那一轮【没有任何工具调用】"));
  // A real proposal behind the claim: the ordinary note.
  claimed = renderHistoryMessage(Stored("assistant", "请在下方卡片中确认", {Ev("memory_pending", "偏好")}));
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_TRUE(claimed[1].content.starts_with(kNoteHead + "save_memory 生成了长期记忆「偏好」"));
}

class BuildMessagesTest : public ::testing::Test {
 protected:
  uint64_t NewConversation(const std::vector<ChatMessage>& msgs) {
    Result<Conversation> c = CreateConversation(vault_.session(), "t");
    EXPECT_TRUE(c.ok());
    for (const ChatMessage& m : msgs) {
      Result<ChatMessage> added = AddMessage(vault_.session(), c->ID, m);
      EXPECT_TRUE(added.ok());
      ids_.push_back(added->ID);
    }
    return c->ID;
  }
  std::vector<std::string> Build(uint64_t id, const std::vector<ContentPart>& images = {}) {
    Result<std::vector<ModelMessage>> got = buildMessages(vault_.session(), id, "SYS", "  MEM  ", " CTX ", images);
    EXPECT_TRUE(got.ok());
    built_ = got.ok() ? *got : std::vector<ModelMessage>{};
    return Lines(built_);
  }
  TestVault vault_{"qel_chat_history"};
  std::vector<uint64_t> ids_;
  std::vector<ModelMessage> built_;
};

TEST_F(BuildMessagesTest, OrderSummaryAndVerbatimTail) {
  const uint64_t empty = NewConversation({});
  EXPECT_EQ(Build(empty), (std::vector<std::string>{"system: SYS", "system: MEM"}));

  const std::string k4(4000, 'x');
  // Ten messages of 4000 characters: the tail is the last three (12,000).
  std::vector<ChatMessage> msgs;
  for (int i = 0; i < 10; ++i) msgs.push_back(Stored(i % 2 ? "assistant" : "user", std::to_string(i) + k4.substr(1)));
  const uint64_t id = NewConversation(msgs);
  // Without a summary everything goes.
  std::vector<std::string> all = Build(id);
  ASSERT_EQ(all.size(), 2u + 10u + 1u);
  EXPECT_EQ(all[2 + 9], "system: CTX");  // the context block comes before the newest message
  EXPECT_TRUE(all.back().starts_with("assistant: 9"));

  // A summary up to the third message: the fourth to the seventh follow it.
  ASSERT_FALSE(UpdateConvHistorySummary(vault_.db(), id, " 要点 ", ids_[ids_.size() - 8]));
  std::vector<std::string> cut = Build(id);
  ASSERT_EQ(cut.size(), 2u + 1u + 4u + 3u + 1u);
  EXPECT_TRUE(cut[2].starts_with("system: 【前情摘要】") && cut[2].ends_with("：\n要点"));
  EXPECT_TRUE(cut[3].starts_with("assistant: 3"));
  EXPECT_TRUE(cut[6].starts_with("user: 6"));
  EXPECT_TRUE(cut[7].starts_with("assistant: 7"));  // the tail starts where 12,000 is reached
}

TEST_F(BuildMessagesTest, ShortHistoryIgnoresTheSummaryAndImagesJoinTheUserMessage) {
  const uint64_t id = NewConversation({Stored("user", "a"), Stored("assistant", "b"), Stored("user", "看图")});
  ASSERT_FALSE(UpdateConvHistorySummary(vault_.db(), id, "old", ids_[1]));
  EXPECT_EQ(Build(id, {{"image_url", "", "data:image/png;base64,AA", "auto"}}),
            (std::vector<std::string>{"system: SYS", "system: MEM", "user: a", "assistant: b", "system: CTX", "user: "}));
  ASSERT_EQ(built_.back().parts.size(), 2u);
  EXPECT_EQ(built_.back().parts[0].type, "text");
  EXPECT_EQ(built_.back().parts[0].text, "看图");
  EXPECT_EQ(built_.back().parts[1].image_url, "data:image/png;base64,AA");
  // A regenerated turn leaves out the reply it replaces.
  const uint64_t again = NewConversation({Stored("user", "q"), Stored("assistant", "old answer")});
  Result<std::vector<ChatMessage>> stored = GetMessages(vault_.db(), again);
  ASSERT_TRUE(stored.ok());
  Result<std::vector<ModelMessage>> got =
      buildMessages(vault_.session(), again, "SYS", "", "", {}, stored->back().MsgUUID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Lines(*got), (std::vector<std::string>{"system: SYS", "user: q"}));
}

}  // namespace
}  // namespace qel
