/*
 * Tests the log preview and the chat call against a fake provider that records each request. The
 * ChatModel tests write a configuration, script the provider's replies, make the call and then
 * compare the request body, the returned text or error, and in one case the log lines. Replies
 * have to be scripted before the call that consumes them.
 */
#include "service/llm.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "service/ai_test_env.h"

namespace qel {
namespace {

TEST(PreviewTextTest, CollapsesBlanksAndCutsByCharacters) {
  EXPECT_EQ(previewText("  alpha \n\n\t beta  ", 10), "alpha beta");
  EXPECT_EQ(previewText("abcdef", 6), "abcdef");
  // The limit applies to the text alone: six letters stay and the ellipsis is the seventh
  // character.
  EXPECT_EQ(previewText("abcdefg", 6), "abcdef\xE2\x80\xA6");
  EXPECT_EQ(previewText("", 5), "");
  std::string han;
  // Each of these characters takes three bytes, so the text is 900 bytes long. A cut by bytes
  // would keep 85 whole characters instead of 256.
  for (int i = 0; i < 300; ++i) han += "\xE6\x96\x87";  // 文
  std::string want;
  for (int i = 0; i < 256; ++i) want += "\xE6\x96\x87";
  EXPECT_EQ(previewText(han, 256), want + "\xE2\x80\xA6");
  // The ideographic space counts as white space.
  EXPECT_EQ(previewText("a\xE3\x80\x80" "b", 5), "a b");
}

using nlohmann::json;

constexpr const char* kAnswer =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":" hi there "}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})";

FakeReply Reply(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Members no call of the model layer may send.
void ExpectNoSamplingMembers(const json& body) {
  for (const char* m : {"temperature", "tool_choice", "top_p", "seed"}) EXPECT_FALSE(body.contains(m)) << m;
}

class ChatModelTest : public ::testing::Test {
 protected:
  ScopedAIConfig env_;
  ScopedLogCapture log_;
};

TEST_F(ChatModelTest, SendsTheConfiguredModelAndReturnsTheFirstChoice) {
  FakeProvider fake;
  // Scripted once, yet it answers all four calls of the loop below.
  fake.Script("/v1/chat/completions", Reply(kAnswer));
  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");

  struct Case {
    std::string model, system;
    json want;
  };
  // An empty and a blank model both fall back to llama3, " other " keeps its spaces, and the Qwen
  // name adds the member that turns thinking off. An empty system prompt leaves no system message.
  const Case cases[] = {
      {"", "be brief", json::parse(R"({"model":"llama3","messages":[{"role":"system","content":"be brief"},
        {"role":"user","content":"question"}]})")},
      {"   ", "", json::parse(R"({"model":"llama3","messages":[{"role":"user","content":"question"}]})")},
      {" other ", "", json::parse(R"({"model":" other ","messages":[{"role":"user","content":"question"}]})")},
      {"Qwen3-max", "", json::parse(R"({"model":"Qwen3-max","messages":[{"role":"user","content":"question"}],
        "chat_template_kwargs":{"enable_thinking":false}})")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].model);
    Result<std::string> got = ChatModel(Context::Background(), "test", cases[i].model, cases[i].system, "question");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, " hi there ");  // as received, not trimmed
    auto reqs = fake.Requests();
    // The fake keeps its requests over the whole loop, so i + 1 also shows that each call sends
    // exactly one.
    ASSERT_EQ(reqs.size(), i + 1);
    json body = json::parse(reqs.back().body);
    EXPECT_EQ(body, cases[i].want);
    ExpectNoSamplingMembers(body);
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer sk-local");
  }
  bool logged = false;
  for (const std::string& line : log_.Lines()) {
    if (line.find("[llm] test: completion done in ") != std::string::npos &&
        line.find("tokens=7 prompt + 3 completion") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(ChatModelTest, Failures) {
  FakeProvider fake;
  // Not configured: nothing is sent.
  EXPECT_EQ(ChatModel(Context::Background(), "test", "", "", "q").error(), ErrAINotConfigured());
  env_.WriteChat(fake.BaseURL(), "sk-local", "\"\"");
  // Naming a model in the call does not get past an unusable configuration, because the client is
  // made before the model is chosen.
  EXPECT_EQ(ChatModel(Context::Background(), "test", "m", "", "q").error(), ErrAINotConfigured());
  EXPECT_TRUE(fake.Requests().empty());

  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");
  // The two replies are used in order: the first call gets the empty list of choices, the second
  // the 401.
  fake.Script("/v1/chat/completions", Reply(R"({"choices":[]})"));
  fake.Script("/v1/chat/completions", Reply(R"({"error":{"message":"bad key"}})", 401));
  Result<std::string> empty = ChatModel(Context::Background(), "test", "", "", "q");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "模型未返回任何结果");
  Result<std::string> denied = ChatModel(Context::Background(), "test", "", "", "q");
  ASSERT_FALSE(denied.ok());
  // The HTTP status stays readable from the error, next to the provider's own text in the message.
  EXPECT_EQ(ProviderErrorStatus(denied.error()), 401);
  EXPECT_NE(denied.error().message().find("bad key"), std::string::npos);
  EXPECT_EQ(fake.Requests().size(), 2u);  // no retry
}

TEST_F(ChatModelTest, DeepSeekPresetGetsThinkingOff) {
  FakeProvider fake({"api.deepseek.com"});
  // The preset's real host name has to lead to the fake, since the test checks the host the
  // request was meant for.
  env_.Reach(fake);
  fake.Script("/v1/chat/completions", Reply(kAnswer));
  env_.WriteChat(std::string(preset_base::kDeepSeek), "sk-ds", "deepseek-v4-flash");
  Result<std::string> got = ChatModel(Context::Background(), "test", "", "", "q");
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].host, "api.deepseek.com");
  json body = json::parse(reqs[0].body);
  // This preset turns thinking off with a member of its own, not with the chat_template_kwargs of
  // the Qwen case.
  EXPECT_EQ(body["thinking"], json({{"type", "disabled"}}));
  ExpectNoSamplingMembers(body);
}

}  // namespace
}  // namespace qel
