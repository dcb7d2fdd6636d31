/*
 * Takes conversations through distilling, from rows in a test vault's database to the bytes of the
 * saved note, with a fake provider in place of the model. The text helpers are tested first on
 * plain values; the fixture tests then insert a conversation, distil it and compare the returned
 * title and path, the saved file and the last request the model was sent. The answer scripted in
 * the fixture's set-up holds until a test scripts another, so a new answer or configuration has to
 * be in place before the distilling call that should meet it.
 */
#include "service/assistant/distill.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/timefmt.h"
#include "models/document.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/llm.h"
#include "service/assistant/chat_test_env.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

ChatMessage DistillMsg(const std::string& role, const std::string& content, std::vector<ToolEvent> events = {}) {
  ChatMessage m;
  m.Role = role;
  m.Content = content;
  m.ToolEvents = std::move(events);
  return m;
}

// Carries only the kind and the path, so a title in the source list has to come from the document
// index or the file name.
ToolEvent DocRead(const std::string& path) { return ToolEvent{"doc_read", path, {}, "", "", nullptr}; }

TEST(DistillTextTest, TranscriptHeadingFenceAndFallbackTitle) {
  // The first placeholder is padded to show that text is trimmed before it is compared. The fifth
  // message is nothing but a patch block, so it is empty once the block is gone and drops out
  // entirely.
  const std::vector<ChatMessage> msgs = {
      DistillMsg("user", "  [图片] "),
      DistillMsg("user", "[附件]"),
      DistillMsg("user", "  怎么做预算？  "),
      DistillMsg("assistant", "先列收入。\n```qel-patch\n<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n```"),
      DistillMsg("assistant", "```qel-patch\nx\n```"),
      DistillMsg("system", "记录"),
  };
  // Three of the six messages remain. The system message gets the user label: a role other than
  // assistant counts as the user here.
  EXPECT_EQ(buildDistillTranscript(msgs), "用户：怎么做预算？\n\n助手：先列收入。\n\n用户：记录");
  // The title does not skip placeholders as the transcript does: the first user message still has
  // text after trimming.
  EXPECT_EQ(fallbackTitle(msgs), "[图片]");
  // The blank user message is passed over, and 30 letters are cut to 20 with an ellipsis added.
  EXPECT_EQ(fallbackTitle({DistillMsg("assistant", "答"), DistillMsg("user", " "), DistillMsg("user", std::string(30, 'q'))}),
            std::string(20, 'q') + "…");
  EXPECT_EQ(fallbackTitle({DistillMsg("assistant", "答")}), "对话笔记");

  // Spaces around the mark and the text are dropped. Deeper levels, a mark with no space after it
  // and a mark with no text are not headings, so the third case goes on to its last line.
  struct Case {
    const char* text;
    const char* heading;
  } headings[] = {
      {"intro\n  #  Budget plan  \n# Second", "Budget plan"},
      {"## Only second\n### third\n#no space", ""},
      {"#\n# \n# x", "x"},
  };
  for (const Case& c : headings) EXPECT_EQ(firstHeading(c.text), c.heading) << c.text;

  // The opening line goes as a whole, language word included; a fence that starts later in the
  // text is part of the note and stays.
  struct Fence {
    const char* text;
    const char* want;
  } fences[] = {
      {"```markdown\n# T\n\nbody\n```", "# T\n\nbody"},
      {"```md\n# T\n```\n以上是笔记。", "# T"},  // a remark after the closing fence
      {"```\n# T\nno closing", "# T\nno closing"},
      {"```# T", "```# T"},  // no line break: left alone
      {"# T\n```code```", "# T\n```code```"},
  };
  for (const Fence& f : fences) EXPECT_EQ(stripWholeCodeFence(f.text), f.want) << f.text;
}

class DistillTest : public ::testing::Test {
 protected:
  // The configuration needs the provider's address, so the fake has to be running by now. The
  // default answer has a heading of its own, which makes 笔记 the title wherever a test scripts
  // nothing else.
  void SetUp() override {
    ai_.WriteChat(fake_.BaseURL(), "sk-test", "chat-m");
    fake_.Script(chat_test::kCompletions, chat_test::ChatAnswer("# 笔记\n\n正文"));
  }
  uint64_t NewConv(const std::vector<ChatMessage>& msgs) {
    Conversation c;
    // The counter keeps the UUIDs distinct when one test makes several conversations.
    c.UUID = "c" + std::to_string(++convs_);
    c.CreatedAt = c.UpdatedAt = NowLocal();
    // An insert returns an error that is false on success. The row's ID is read from c afterwards,
    // so the conversation must go in before its messages.
    EXPECT_FALSE(InsertConversation(vault_.db(), c));
    // Taken by value because the conversation's ID and a time are written into each message.
    for (ChatMessage m : msgs) {
      m.ConversationID = c.ID;
      m.CreatedAt = NowLocal();
      EXPECT_FALSE(InsertMessage(vault_.db(), m));
    }
    return c.ID;
  }
  Result<DistilledNote> Distill(uint64_t id, const std::string& dir = "") {
    return DistillConversation(Context::Background(), vault_.session(), id, dir);
  }
  // The system and user messages of the last model request.
  std::pair<std::string, std::string> LastPrompt() const {
    // Needs at least one request made before: back() on an empty list is undefined.
    nlohmann::json body = nlohmann::json::parse(fake_.Requests().back().body);
    return {body["messages"][0]["content"], body["messages"][1]["content"]};
  }
  std::string Saved(const std::string& rel) { return ReadFile(vault_.Full(rel)).value(); }
  static std::string Today() { return FormatDBTime(NowLocal()).substr(0, 10); }

  ScopedAIConfig ai_;
  FakeProvider fake_;
  TestVault vault_;
  int convs_ = 0;
};

TEST_F(DistillTest, EmptyConversationsAskNoModel) {
  // Each message is one the transcript leaves out, so the conversation has rows but no text.
  const uint64_t placeholders = NewConv({DistillMsg("user", "[图片]"), DistillMsg("user", " [附件] "), DistillMsg("assistant", "  ")});
  // 999 was never inserted; an unknown conversation reads as an empty one.
  for (uint64_t id : {placeholders, uint64_t{999}}) {
    Result<DistilledNote> got = Distill(id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "对话内容为空，无法提炼成笔记");
  }
  EXPECT_EQ(Distill(0).error().message(), "请提供会话 ID");
  // The refusals come before the model call, so no request was made for any of the three IDs.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(DistillTest, NoteWithSourcesAndFooterUnderASanitisedName) {
  // The heading differs from the file name a, which shows that the source title comes from the
  // index. The other path has no row and falls back to b.
  ASSERT_FALSE(SaveDoc(vault_.session(), "personal/post/a.md", "# 预算手册\n\n内容"));
  // Three reads of a.md must give one line, and the event with an empty path none.
  const uint64_t id = NewConv({
      DistillMsg("user", "怎么做年度预算？"),
      DistillMsg("assistant", "先看文档。", {DocRead("personal/post/a.md"), DocRead("personal/post/gone/b.md")}),
      DistillMsg("assistant", "再看一次。", {DocRead("personal/post/a.md"), DocRead("")}),
      DistillMsg("assistant", "第三次。", {DocRead("personal/post/a.md")}),
  });
  // The answer is fenced with a remark behind the fence, and its first heading is of level two.
  // The title must come from the level-one line below it, and no second heading may be put on top.
  fake_.Rescript(chat_test::kCompletions,
                 chat_test::ChatAnswer("```markdown\n## 背景\n\n# 预算/年度\n\n要点\n```\n以上是整理结果。"));
  Result<DistilledNote> got = Distill(id, " personal/post/plans/ ");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->title, "预算/年度");
  // The slash would split the file name into a folder and a file, so it is dropped there while the
  // title keeps it.
  EXPECT_EQ(got->rel_path, "personal/post/plans/预算年度.md");
  EXPECT_EQ(Saved(got->rel_path), "## 背景\n\n# 预算/年度\n\n要点\n\n## 来源\n\n- [预算手册](personal/post/a.md)\n"
                                  "- [b](personal/post/gone/b.md)\n\n---\n\n*本笔记由 AI 于 " +
                                      Today() + " 从一次对话中提炼。*\n");
  EXPECT_TRUE(FindDocByPath(vault_.db(), got->rel_path).ok());
  auto [system, user] = LastPrompt();
  EXPECT_NE(system.find("「用户 ↔ AI 助手」"), std::string::npos);
  EXPECT_EQ(user, "用户：怎么做年度预算？\n\n助手：先看文档。\n\n助手：再看一次。\n\n助手：第三次。");

  // The same title again is numbered; the model gave no heading this time.
  fake_.Rescript(chat_test::kCompletions, chat_test::ChatAnswer("## 只有二级标题\n\n内容"));
  // With no level-one heading in the answer, the title is the first user message, and it is also
  // put above the text as the heading.
  const uint64_t plain = NewConv({DistillMsg("user", "预算/年度"), DistillMsg("assistant", "回答")});
  // The first name is free because the earlier note went into plans; each further save of the same
  // title takes the next number.
  for (const char* want : {"personal/post/预算年度.md", "personal/post/预算年度 (1).md", "personal/post/预算年度 (2).md"}) {
    Result<DistilledNote> again = Distill(plain);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->rel_path, want);
    EXPECT_EQ(again->title, "预算/年度");
  }
  // The footer follows the text directly: no document was read, so there is no source section.
  EXPECT_TRUE(Saved("personal/post/预算年度 (2).md").starts_with("# 预算/年度\n\n## 只有二级标题\n\n内容\n\n---\n"));
}

TEST_F(DistillTest, EnglishConversationWithoutUserText) {
  fake_.Rescript(chat_test::kCompletions, chat_test::ChatAnswer("Some notes without a heading."));
  const uint64_t id = NewConv({DistillMsg("assistant", "The budget plan lists income first.")});
  Result<DistilledNote> got = Distill(id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // There is no user message to take a title from, so the fixed title is used, in English like the
  // footer and the prompt.
  EXPECT_EQ(got->title, "Conversation note");
  EXPECT_EQ(got->rel_path, "personal/post/Conversation note.md");
  EXPECT_EQ(Saved(got->rel_path), "# Conversation note\n\nSome notes without a heading.\n\n---\n\n"
                                  "*Distilled from a conversation by AI on " +
                                      Today() + ".*\n");
  EXPECT_TRUE(LastPrompt().first.starts_with("Turn this user–assistant conversation"));
}

TEST_F(DistillTest, LongTranscriptIsCutInTheMiddle) {
  // "用户：" and the text: 3 + n runes.
  const std::string whole = std::string(29997, 'a');
  // 3 + 29997 = 30000 runes, the longest transcript that is sent whole.
  ASSERT_TRUE(Distill(NewConv({DistillMsg("user", whole)})).ok());
  EXPECT_EQ(LastPrompt().second, "用户：" + whole);

  const std::string text = "用户：" + std::string(20000, 'h') + std::string(9998, 't');  // 30001 runes
  // The label is cut off here because the transcript puts it back in front.
  ASSERT_TRUE(Distill(NewConv({DistillMsg("user", text.substr(std::string("用户：").size()))})).ok());
  // The first 12000 runes are kept (3 + 11997) and the last 18000 (8002 + 9998). Of the 30001
  // runes just one h gives way to the marker, which comes on top of the 30000.
  EXPECT_EQ(LastPrompt().second, "用户：" + std::string(11997, 'h') + "\n\n（……中间内容略……）\n\n" +
                                     std::string(8002, 'h') + std::string(9998, 't'));
}

TEST_F(DistillTest, FolderMustLieUnderPersonalPost) {
  const uint64_t id = NewConv({DistillMsg("user", "问题"), DistillMsg("assistant", "回答")});
  EXPECT_EQ(Distill(id, "system").error().message(), "目标目录必须位于 personal/post/ 下");
  // Shares its first letters with the allowed folder but is a sibling of it; a plain prefix
  // comparison would let it in.
  EXPECT_EQ(Distill(id, "personal/postfix").error().message(), "目标目录必须位于 personal/post/ 下");
  EXPECT_FALSE(Distill(id, "personal/post/../../etc").ok());
  // Slashes at either end are tolerated and do not show up in the saved path.
  Result<DistilledNote> got = Distill(id, "/personal/post/");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->rel_path, "personal/post/笔记.md");
}

TEST_F(DistillTest, ModelErrorsPassThrough) {
  // Replaces the configuration from the set-up with an empty one, so the failure comes from the AI
  // settings and not from the conversation.
  ai_.Write("");
  const uint64_t id = NewConv({DistillMsg("user", "问题"), DistillMsg("assistant", "回答")});
  Result<DistilledNote> got = Distill(id);
  ASSERT_FALSE(got.ok());
  // Compares which error it is, not its wording, so callers can still recognise a missing
  // configuration.
  EXPECT_TRUE(IsError(got.error(), ErrAINotConfigured())) << got.error().message();
  fake_.Rescript(chat_test::kCompletions, chat_test::ChatAnswer("  "));
  // The settings must work again before the second call, or it would fail on them and never reach
  // the blank answer.
  ai_.WriteChat(fake_.BaseURL(), "sk-test", "chat-m");
  EXPECT_EQ(Distill(id).error().message(), "提炼结果为空，请稍后重试");
}

}  // namespace
}  // namespace qel
