/*
 * Runs ApplyDocSuggestion against a scripted provider and a test vault, checking the returned text
 * as well as the requests sent. Each test saves a document, queues replies in the order the code
 * will ask for them, and reads the requests back by index. The edit loop gets plain replies and
 * the rewrite a streamed one, so the stream flag of a request shows which route it belongs to.
 * Requests add up over a test, so later indexes and counts go on from earlier runs.
 */
#include "service/assistant/doc_suggestion.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/llm.h"
#include "service/ai/llm_retry.h"
#include "service/assistant/chat_test_env.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

using json = nlohmann::json;

constexpr char kSuggestedDoc[] = "personal/post/计划.md";

// A plain completion of the edit loop: one edit_doc call replacing `from`
// by `to`, or none when `from` is empty.
FakeReply SuggestionLoopAnswer(const std::string& from = "", const std::string& to = "") {
  // Text and tool call exclude each other: an answer with text ends the loop, a call comes with
  // empty content.
  json msg = {{"role", "assistant"}, {"content", from.empty() ? "完成。" : ""}};
  if (!from.empty()) {
    json args = {{"edits", json::array({json{{"old_string", from}, {"new_string", to}}})}};
    // The arguments are a dumped string and not nested JSON, as the chat completions format has
    // them.
    msg["tool_calls"] = json::array(
        {json{{"id", "e1"}, {"type", "function"}, {"function", {{"name", "edit_doc"}, {"arguments", args.dump()}}}}});
  }
  return PlainReply(200, json{{"choices", {{{"index", 0}, {"message", msg}}}}}.dump());
}

// The streamed answer of a full rewrite.
FakeReply RewriteAnswer(const std::string& text) {
  // The answer comes in two pieces, so the code under test has to join them. Half the byte length
  // could fall inside a Chinese character and leave both pieces invalid UTF-8.
  const size_t half = utf8::RuneOffset(text, utf8::RuneCount(text) / 2);
  return chat_test::Round({chat_test::Content(text.substr(0, half)), chat_test::Content(text.substr(half))});
}

// `n` counts repeats and not bytes: 1000 times "字" is 3000 bytes but 1000 runes.
std::string Runes(const char* rune, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += rune;
  return s;
}

class DocSuggestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ai_.WriteChat(fake_.BaseURL(), "sk-test", "chat-m");
    // LLMTimings() gives access to shared settings, so the old values are kept for TearDown;
    // otherwise the 1 ms wait would reach other tests.
    old_timings_ = LLMTimings();
    LLMTimings().retry_wait = std::chrono::milliseconds(1);
  }
  void TearDown() override { LLMTimings() = old_timings_; }

  void Doc(const std::string& text) { ASSERT_FALSE(SaveDoc(vault_.session(), kSuggestedDoc, text)); }
  Result<std::string> Suggest(const std::string& patch, const Context& ctx = Context::Background()) {
    return ApplyDocSuggestion(ctx, vault_.session(), kSuggestedDoc, "改一下", "把甲改成乙", patch);
  }
  json Body(size_t i) const { return json::parse(fake_.Requests().at(i).body); }
  std::string Message(size_t request, size_t i) const { return Body(request)["messages"][i]["content"]; }
  bool Streamed(size_t request) const { return Body(request).value("stream", false); }

  ScopedAIConfig ai_;
  FakeProvider fake_;
  TestVault vault_;
  LLMTimingSettings old_timings_;
};

const char kTwoBlocks[] =
    "```qel-patch\n<<<<<<< SEARCH\n甲方\n=======\n乙方\n>>>>>>> REPLACE\n<<<<<<< SEARCH\n丙方\n=======\n丁方\n"
    ">>>>>>> REPLACE\n```";

TEST_F(DocSuggestionTest, PatchBlocksThenTheLoop) {
  Doc("# 计划书\n\n甲方\n丙方\n");
  // Every block applies and the loop adds nothing: the pre-applied text.
  fake_.Script(chat_test::kCompletions, SuggestionLoopAnswer());
  Result<std::string> got = Suggest(kTwoBlocks);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "# 计划书\n\n乙方\n丁方\n");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  // The loop must see the text after the patch, or it would be asked for the same two edits again.
  EXPECT_NE(Message(0, 1).find("【当前文档全文】\n# 计划书\n\n乙方\n丁方\n"), std::string::npos);
  EXPECT_NE(Message(0, 1).find("系统已按建议自动应用了 2 处修改"), std::string::npos);

  // A patch without blocks goes straight to the loop, which edits.
  fake_.Rescript(chat_test::kCompletions, SuggestionLoopAnswer("丙方", "戊方"));
  // The loop asks again after an edit, so a second reply without a call is needed to end it.
  fake_.Script(chat_test::kCompletions, SuggestionLoopAnswer());
  got = Suggest("只是一段说明，没有修改块");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "# 计划书\n\n甲方\n戊方\n");
  EXPECT_NE(Message(1, 1).find("请用 edit_doc 把上述修改建议完整落实到文档中"), std::string::npos);
}

TEST_F(DocSuggestionTest, FullRewriteStartsFromTheDocumentAsRead) {
  Doc("# 计划书\n\n甲方\n丙方\n");
  // One block applies, then the loop fails: the rewrite asks for the
  // document as read, not the pre-applied text.
  fake_.Script(chat_test::kCompletions, PlainReply(200, R"({"choices":[]})"));
  fake_.Script(chat_test::kCompletions, RewriteAnswer("```markdown\n# 计划书\n\n乙方\n丙方\n```\n"));
  Result<std::string> got = Suggest("<<<<<<< SEARCH\n甲方\n=======\n乙方\n>>>>>>> REPLACE\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "# 计划书\n\n乙方\n丙方");
  ASSERT_EQ(fake_.Requests().size(), 2u);
  ASSERT_TRUE(Streamed(1));
  // A missing field and a null one both equal json(), so either passes as "no tools".
  EXPECT_EQ(Body(1).value("tools", json()), json());
  const std::string system = Message(1, 0);
  EXPECT_NE(system.find("输出修改后的完整文档"), std::string::npos);
  EXPECT_EQ(system.find("Language rule"), std::string::npos);
  // Three newlines follow 丙方: the document's own and the two that open the next section.
  EXPECT_EQ(Message(1, 1),
            "【原文档全文】\n# 计划书\n\n甲方\n丙方\n\n\n【用户的修改要求】\n改一下\n\n"
            "【修改建议（请将其内容合理地融入文档）】\n把甲改成乙");
}

TEST_F(DocSuggestionTest, RewriteBoundsByLength) {
  // The cases sit on both sides of each bound. 20000 runes are still rewritten and 20001 are not;
  // 3 * 6667 = 20001 and 3 * 334 = 1002 reach their document's length, 3 * 333 = 999 falls short
  // of 1000.
  struct Case {
    size_t doc_runes;
    size_t answer_runes;
    const char* error;  // "" when the rewrite is returned
    // One request for the loop, plus one when the rewrite is asked for.
    size_t requests;
  } cases[] = {
      {20000, 6667, "", 2},
      {20001, 7000, "增量修改未能应用，且文档过长无法全文改写（上限 2 万字），请重试或手动编辑", 1},
      {1000, 334, "", 2},
      {1000, 333, "全文改写结果疑似被截断，已放弃；请重试或缩小修改范围", 2},
      {1000, 0, "模型未返回任何内容", 2},
  };
  for (const Case& c : cases) {
    Doc(Runes("字", c.doc_runes));
    const size_t before = fake_.Requests().size();
    // A loop that changes nothing leads to the rewrite.
    fake_.Rescript(chat_test::kCompletions, SuggestionLoopAnswer());
    // The blank answer trims to nothing. It is also shorter than a third of the document, so this
    // case pins that the check for empty text comes before the one for truncation.
    fake_.Script(chat_test::kCompletions, RewriteAnswer(c.answer_runes ? Runes("新", c.answer_runes) : " \n "));
    Result<std::string> got = Suggest("");
    const std::string label = std::to_string(c.doc_runes) + "/" + std::to_string(c.answer_runes);
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
    } else {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
      EXPECT_EQ(*got, Runes("新", c.answer_runes)) << label;
    }
    EXPECT_EQ(fake_.Requests().size() - before, c.requests) << label;
  }
}

TEST_F(DocSuggestionTest, EnglishDocumentsGetTheEnglishRule) {
  Doc("# Plan\n\nThe first step is to list the costs.\n");
  fake_.Script(chat_test::kCompletions, SuggestionLoopAnswer());
  fake_.Script(chat_test::kCompletions, RewriteAnswer("# Plan\n\nThe first step is to list every cost.\n"));
  Result<std::string> got = Suggest("");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "# Plan\n\nThe first step is to list every cost.");
  // ends_with pins the place as well as the wording: the rule comes last in the system text.
  EXPECT_TRUE(Message(1, 0).ends_with(
      "\nLanguage rule: this source document is in English. Write additions in natural English. Keep unaffected "
      "text, headings, links and layout exactly as they were; follow the source document's style, not the chat "
      "reply's style."));
}

TEST_F(DocSuggestionTest, TransientErrorsCancellationAndTheRoundLimit) {
  Doc("# 计划书\n\n甲方\n");
  // A provider that keeps failing with 503: two attempts, and no rewrite.
  fake_.Script(chat_test::kCompletions, PlainReply(503, R"({"error":{"message":"busy"}})"));
  Result<std::string> busy = Suggest("");
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(IsRetryableAIError(busy.error())) << busy.error().message();
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // Cancelled while the loop waits for its model: nothing more is asked.
  FakeReply held = SuggestionLoopAnswer("甲方", "乙方");
  // The held reply keeps the request open, and the canceller waits until it has arrived; the
  // cancellation thus falls inside the loop and not before it.
  held.hold = true;
  fake_.Rescript(chat_test::kCompletions, held);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(fake_.WaitForHeld(1));
    cancel();
  });
  Result<std::string> cancelled = Suggest("", ctx);
  // Joined ahead of the assertions: an ASSERT that returned with the thread still joinable would
  // end the whole process.
  canceller.join();
  fake_.ReleaseHeld();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(IsError(cancelled.error(), ErrCanceled())) << cancelled.error().message();
  // Two requests from the 503 run and the held one.
  EXPECT_EQ(fake_.Requests().size(), 3u);

  // Round 8 still editing: the round error, then the rewrite.
  fake_.Rescript(chat_test::kCompletions, SuggestionLoopAnswer("方", "方"));
  // With the reply above this makes eight rounds. Replacing 方 by itself leaves the text as it was,
  // so the same call fits each round.
  for (int i = 1; i < 8; ++i) fake_.Script(chat_test::kCompletions, SuggestionLoopAnswer("方", "方"));
  fake_.Script(chat_test::kCompletions, RewriteAnswer("# 计划书\n\n乙方\n"));
  Result<std::string> rewritten = Suggest("");
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  EXPECT_EQ(*rewritten, "# 计划书\n\n乙方");
  // Three earlier requests, eight rounds and one rewrite. Index 10 is the last round, index 11 the
  // rewrite.
  ASSERT_EQ(fake_.Requests().size(), 3u + 9u);
  EXPECT_FALSE(Streamed(10));
  EXPECT_TRUE(Streamed(11));

  // A document that cannot be read asks no model.
  Result<std::string> missing =
      ApplyDocSuggestion(Context::Background(), vault_.session(), "personal/post/无.md", "", "改", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("读取文档失败: ")) << missing.error().message();
  EXPECT_EQ(fake_.Requests().size(), 12u);
}

}  // namespace
}  // namespace qel
