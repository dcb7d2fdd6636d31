/*
 * Drives the model layer against a scripted fake provider and checks both the JSON it sends and
 * what it makes of the replies. A typical test writes a configuration, scripts replies in the
 * order the requests will come, makes its calls and then reads back the recorded requests and the
 * captured log. The fixtures build on one another: the base one holds the configuration and the
 * log capture, the streaming one adds a runner and the list of fragments that reached the
 * callback. Text previews and the catalogue text of errors are checked without a provider.
 */
#include "service/ai/llm.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/utf8.h"
#include "service/ai/ai_test_env.h"

namespace qel {
namespace {

TEST(PreviewTextTest, CollapsesBlanksAndCutsByCharacters) {
  // The outer blanks go and the inner run of blanks becomes one space, which leaves ten
  // characters: exactly the limit, so no ellipsis is added.
  EXPECT_EQ(previewText("  alpha \n\n\t beta  ", 10), "alpha beta");
  EXPECT_EQ(previewText("abcdef", 6), "abcdef");
  // Seven characters against a limit of 6: six are kept and the ellipsis U+2026 comes on top, so a
  // cut preview is one character longer than the limit.
  EXPECT_EQ(previewText("abcdefg", 6), "abcdef\xE2\x80\xA6");
  EXPECT_EQ(previewText("", 5), "");
  // The limit counts characters and not bytes: each of these takes three bytes, so the 256 that
  // are kept fill 768 bytes.
  std::string han;
  for (int i = 0; i < 300; ++i) han += "\xE6\x96\x87";  // 文
  std::string want;
  for (int i = 0; i < 256; ++i) want += "\xE6\x96\x87";
  EXPECT_EQ(previewText(han, 256), want + "\xE2\x80\xA6");
  // The ideographic space counts as white space.
  EXPECT_EQ(previewText("a\xE3\x80\x80"
                        "b",
                        5),
            "a b");
}

using nlohmann::json;

// The blanks around the content tell the calls that hand the text on as received from those that
// trim it. The counts 7 and 3 are looked for again in the log line and in the usage of the web
// search.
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

// A substring match, so that a caller can leave out the parts of a line that change from run to
// run, such as the duration.
bool Logged(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so the tests below share neither
// configuration nor captured lines through it.
class ChatModelTest : public ::testing::Test {
 protected:
  ScopedAIConfig env_;
  ScopedLogCapture log_;
};

TEST_F(ChatModelTest, SendsTheConfiguredModelAndReturnsTheFirstChoice) {
  FakeProvider fake;
  // One scripted reply serves all four cases: the fake gives the last reply again when its script
  // has run out.
  fake.Script("/v1/chat/completions", Reply(kAnswer));
  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");

  struct Case {
    std::string model, system;
    json want;
  };
  // The bodies are compared whole, so an extra member fails as well as a missing one. A blank
  // model name falls back to the configured llama3, while " other " goes out with its spaces: the
  // name is tested for blanks but not trimmed. The Qwen name alone brings in the switch that turns
  // thinking off, although the configured base is the local fake.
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
    // One request per case so far; it also makes sure that back() below is the request of this
    // case and not of the one before.
    ASSERT_EQ(reqs.size(), i + 1);
    json body = json::parse(reqs.back().body);
    EXPECT_EQ(body, cases[i].want);
    ExpectNoSamplingMembers(body);
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer sk-local");
  }
  // Both pieces must stand on the same line with a changing duration between them, which Logged,
  // with its single text, cannot check.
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
  // With two quote characters as the model, the configuration counts as missing even though the
  // caller names a model of its own.
  env_.WriteChat(fake.BaseURL(), "sk-local", "\"\"");
  EXPECT_EQ(ChatModel(Context::Background(), "test", "m", "", "q").error(), ErrAINotConfigured());
  EXPECT_TRUE(fake.Requests().empty());

  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");
  // The first reply is a valid 200 without any choice, so the transport finds nothing wrong and
  // ChatModel has to report the missing answer itself. The second is an HTTP error, whose status
  // and provider text must both survive up to the caller.
  fake.Script("/v1/chat/completions", Reply(R"({"choices":[]})"));
  fake.Script("/v1/chat/completions", Reply(R"({"error":{"message":"bad key"}})", 401));
  Result<std::string> empty = ChatModel(Context::Background(), "test", "", "", "q");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "模型未返回任何结果");
  Result<std::string> denied = ChatModel(Context::Background(), "test", "", "", "q");
  ASSERT_FALSE(denied.ok());
  // The status is read from the cause of the error and not from its text, so it is found through
  // wrapping as well.
  EXPECT_EQ(ProviderErrorStatus(denied.error()), 401);
  EXPECT_NE(denied.error().message().find("bad key"), std::string::npos);
  EXPECT_EQ(fake.Requests().size(), 2u);  // no retry
}

TEST_F(ChatModelTest, DeepSeekPresetGetsThinkingOff) {
  // The fake takes the public host name, so a request to the preset address still lands here. The
  // recorded host below shows which address was used.
  FakeProvider fake({"api.deepseek.com"});
  env_.Reach(fake);
  fake.Script("/v1/chat/completions", Reply(kAnswer));
  env_.WriteChat(std::string(preset_base::kDeepSeek), "sk-ds", "deepseek-v4-flash");
  Result<std::string> got = ChatModel(Context::Background(), "test", "", "", "q");
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].host, "api.deepseek.com");
  json body = json::parse(reqs[0].body);
  // On the DeepSeek address the switch is a thinking object, unlike the chat_template_kwargs
  // member that goes out for Qwen names.
  EXPECT_EQ(body["thinking"], json({{"type", "disabled"}}));
  ExpectNoSamplingMembers(body);
}

// Builds a streamed reply in which each string is the payload of one event; a test that wants the
// closing [DONE] lists it as an event of its own.
FakeReply Events(std::vector<std::string> events) {
  FakeReply r;
  r.events = std::move(events);
  return r;
}

class ChatStreamToolsTest : public ChatModelTest {
 protected:
  // Runs one round on the fake with one user message; fragments gathers
  // what reached the callback.
  Result<StreamedAnswer> Run(const Context& ctx, std::vector<nlohmann::json> tools = {}, bool deep = false) {
    // The message mixes text with an inline image, so each round also runs the multi-part form of
    // the content.
    std::vector<ModelMessage> messages(1);
    messages[0].role = "user";
    messages[0].parts = {{"text", "look", "", ""}, {"image_url", "", "data:image/png;base64,AAAA", ""}};
    return ChatStreamTools(ctx, "chat", messages, deep, false, "", tools, [this](std::string_view f) {
      // The fragment is copied, because the view need not stay valid after the callback returns.
      fragments.emplace_back(f);
      return Error();
    });
  }
  // Run does not clear this: a test that makes several rounds sees their fragments add up unless
  // it clears the list in between.
  std::vector<std::string> fragments;
};

TEST_F(ChatStreamToolsTest, GathersToolCallsReasoningAndUsage) {
  FakeProvider fake;
  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");
  // The pieces of the tool calls arrive interleaved and are joined by index: index 1 gets {"p" and
  // later :1}, index 0 gets the names sea and rch. The piece without an index brings the id c and
  // opens a third call instead of being added to one of the others. The last chunk before [DONE]
  // has the usage and an empty list of choices.
  fake.Script(
      "/v1/chat/completions",
      Events({
          R"({"choices":[{"index":0,"delta":{"reasoning_content":"think "}}]})",
          R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"read","arguments":"{\"p\""}}]}}]})",
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"sea","arguments":""}}]}}]})",
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"rch","arguments":"{}"}}]}}]})",
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"c","function":{"name":"new"}}]}}]})",
          R"({"choices":[{"index":0,"delta":{"content":"lo","reasoning_content":"more"}}]})",
          R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":5}})",
          "[DONE]",
      }));
  nlohmann::json tool = {{"type", "function"}, {"function", {{"name", "read"}, {"parameters", json::object()}}}};
  Result<StreamedAnswer> got = Run(Context::Background(), {tool});
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Only content reaches the callback. The reasoning pieces "think " and "more" are joined in the
  // result instead, even though the last one shares its delta with content.
  EXPECT_EQ(fragments, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(got->reasoning, "think more");
  EXPECT_EQ(got->model, "llama3");
  ASSERT_EQ(got->tool_calls.size(), 3u);
  // The calls come out in the order of their indexes, although the stream began with index 1.
  EXPECT_EQ(got->tool_calls[0].id, "a");
  EXPECT_EQ(got->tool_calls[0].name, "search");
  // No piece of this call carried a type, so "function" must have been filled in.
  EXPECT_EQ(got->tool_calls[0].type, "function");
  EXPECT_EQ(got->tool_calls[1].id, "b");
  EXPECT_EQ(got->tool_calls[1].arguments, "{\"p\":1}");
  EXPECT_EQ(got->tool_calls[2].id, "c");
  ASSERT_TRUE(got->usage.has_value());
  EXPECT_EQ(got->usage->Prompt, 11);
  EXPECT_EQ(got->usage->Completion, 5);

  json body = json::parse(fake.Requests().at(0).body);
  EXPECT_EQ(body["model"], "llama3");
  EXPECT_EQ(body["stream"], true);
  // A stream reports its token counts only when asked; CreateChatCompletionStream adds this
  // member, and the usage checked above depends on it.
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  EXPECT_EQ(body["tools"], json::array({tool}));
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"look"},
    {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"auto"}}]}])"));
  ExpectNoSamplingMembers(body);
  // The four characters are those of "look". The image appears as a count in front of the text, so
  // its base64 data stays out of the log.
  EXPECT_TRUE(Logged(log_.Lines(), "[llm] chat: msg[0] role=user chars=4 preview=\"[+1 image] look\""));
  EXPECT_TRUE(Logged(log_.Lines(), "tool_calls=3, tokens=11 prompt + 5 completion"));
}

TEST_F(ChatStreamToolsTest, QuietStreamsAndBadIndexes) {
  FakeProvider fake;
  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");
  // Only tool calls; then nothing at all; then an index far out of range.
  fake.Script(
      "/v1/chat/completions",
      Events({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]}}]})",
              "[DONE]"}));
  fake.Script("/v1/chat/completions", Events({"[DONE]"}));
  fake.Script("/v1/chat/completions",
              Events({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":100000,"id":"x"}]}}]})"}));
  Result<StreamedAnswer> tools_only = Run(Context::Background());
  ASSERT_TRUE(tools_only.ok());
  // A round that only calls tools is a success without a single fragment.
  EXPECT_TRUE(fragments.empty());
  EXPECT_EQ(tools_only->tool_calls.size(), 1u);
  EXPECT_EQ(tools_only->reasoning, "");
  // With no tools the member is left out altogether rather than sent as an empty list.
  EXPECT_FALSE(fake.Requests()[0].body.find("\"tools\"") != std::string::npos);

  Result<StreamedAnswer> empty = Run(Context::Background());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->tool_calls.empty());
  // The result keeps "not reported" apart from zero by leaving the usage empty, while the log line
  // below prints zeros for it.
  EXPECT_FALSE(empty->usage.has_value());
  EXPECT_TRUE(Logged(log_.Lines(), "tool_calls=0, tokens=0 prompt + 0 completion"));

  Result<StreamedAnswer> bad = Run(Context::Background());
  ASSERT_FALSE(bad.ok());
  // An index that far out fails the whole round; the piece is not just skipped.
  EXPECT_NE(bad.error().message().find("out of range"), std::string::npos);
}

TEST_F(ChatStreamToolsTest, CancelEndsTheRequestAndIsNoError) {
  FakeProvider fake;
  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");
  FakeReply slow = Events({R"({"choices":[{"index":0,"delta":{"content":"a"}}]})",
                           R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t"}]}}]})",
                           R"({"choices":[{"index":0,"delta":{"content":"b"}}]})"});
  // With a gap of 20 s in the reply, the call can return within the 5 s checked below only if the
  // running request is broken off.
  slow.gap = std::chrono::seconds(20);
  fake.Script("/v1/chat/completions", slow);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<ModelMessage> messages(1);
  messages[0].role = "user";
  messages[0].content = "q";
  auto start = std::chrono::steady_clock::now();
  Result<StreamedAnswer> got = ChatStreamTools(ctx, "chat", messages, false, false, "", {}, [&](std::string_view f) {
    fragments.emplace_back(f);
    // The callback cancels but returns no error itself, so what ends the call is the context and
    // not the callback.
    cancel();  // the client went away
    return Error();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A cancelled stream counts as a normal end: the caller gets a result that still names the
  // model. The tool call and the "b" scripted after the first fragment are not in it.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->tool_calls.empty());
  EXPECT_EQ(got->model, "llama3");
  EXPECT_EQ(fragments, std::vector<std::string>{"a"});
  EXPECT_TRUE(Logged(log_.Lines(), "[llm] chat: stream canceled after"));

  // A callback error ends the call with that error.
  fake.Script("/v1/chat/completions", Events({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"}));
  // The context is still live here, so in contrast to the cancellation the error must come back,
  // and as the same error value.
  Error stop = Error::New("stop");
  Result<StreamedAnswer> stopped = ChatStreamTools(Context::Background(), "chat", messages, false, false, "", {},
                                                   [&](std::string_view) { return stop; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), stop);
}

// An answer that does not end is stopped at the limit of what it may
// bring, whichever part grows: the content up to it is handed on whole.
TEST_F(ChatStreamToolsTest, AnswersThatDoNotEnd) {
  FakeProvider fake;
  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");
  // With the two-byte é a content event brings 1025 bytes: 4092 of them make 4194300, four bytes
  // short of 4 MiB, so the limit falls inside the next piece. The other two cases repeat these
  // 1023 bytes alone.
  const std::string kib(1023, 'x');
  struct Case {
    std::string name;
    std::string event;
    size_t handed_on;
  } cases[] = {
      // 1023-byte pieces do not fall on the limit: the last one is cut.
      {"content", json{{"choices", {{{"index", 0}, {"delta", {{"content", kib + "\u00e9"}}}}}}}.dump(), kMaxAnswerBytes},
      {"reasoning", json{{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", kib}}}}}}}.dump(), 0},
      {"tool calls",
       json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", kib}}}}}}}}}}}}
           .dump(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply endless;
    endless.events = {c.event};
    // The reply has no last event, so the round can end only because the receiving side stops it.
    endless.endless = true;
    fake.Rescript("/v1/chat/completions", endless);
    // The rounds share the list: without this the 4 MiB of the content case would be counted again
    // in the next two, which expect nothing.
    fragments.clear();
    Result<StreamedAnswer> got = Run(Context::Background());
    ASSERT_FALSE(got.ok());
    // The error is recognised along its cause chain, and its text is compared as well because it
    // names the limit.
    EXPECT_TRUE(IsError(got.error(), ErrAnswerTooLong())) << got.error().message();
    EXPECT_EQ(got.error().message(), "回答超过 4 MiB，已停止");
    // The total may fall one byte short of the limit: a two-byte character that would straddle it
    // is left out whole.
    size_t total = 0;
    for (const std::string& f : fragments) total += f.size();
    // The cut never falls inside a character.
    EXPECT_TRUE(c.handed_on == 0 ? total == 0 : total + 1 >= c.handed_on && total <= c.handed_on) << total;
    if (!fragments.empty()) {
      EXPECT_TRUE(utf8::Valid(fragments.back()));
    }
  }
  EXPECT_TRUE(Logged(log_.Lines(), "[llm] chat: stream stopped after"));
}

TEST_F(ChatStreamToolsTest, DeepThinkingReachesTheProvider) {
  FakeProvider fake({"api.deepseek.com", "dashscope.aliyuncs.com"});
  env_.Reach(fake);
  // One entry per path is enough for two rounds each, since the last reply is repeated.
  fake.Script("/v1/chat/completions", Events({"[DONE]"}));
  fake.Script("/compatible-mode/v1/chat/completions", Events({"[DONE]"}));
  AIConfig cfg;
  cfg.APIBase = preset_base::kDeepSeek;
  cfg.APIKey = "sk-ds";
  cfg.Model = "deepseek-v4-pro";
  env_.Save(cfg);
  // The rounds run as DeepSeek deep and plain, then DashScope deep and plain, so positions 1 and 3
  // of the requests are those without deep thinking.
  ASSERT_TRUE(Run(Context::Background(), {}, true).ok());
  ASSERT_TRUE(Run(Context::Background(), {}, false).ok());
  // The key set above is kept; only the address and the model change for the second pair of
  // rounds.
  cfg.APIBase = preset_base::kDashScope;
  cfg.Model = "qwen3.7-max";
  env_.Save(cfg);
  ASSERT_TRUE(Run(Context::Background(), {}, true).ok());
  ASSERT_TRUE(Run(Context::Background(), {}, false).ok());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<json> bodies;
  for (const auto& r : reqs) {
    bodies.push_back(json::parse(r.body));
    ExpectNoSamplingMembers(bodies.back());
  }
  EXPECT_EQ(reqs[0].host, "api.deepseek.com");
  EXPECT_EQ(bodies[0]["thinking"], json({{"type", "enabled"}}));
  EXPECT_EQ(bodies[1]["thinking"], json({{"type", "disabled"}}));
  EXPECT_EQ(reqs[2].host, "dashscope.aliyuncs.com");
  // For Qwen on DashScope deep thinking is asked for by leaving the switch out, and only turning
  // it off is spelled out. DeepSeek gets its member both ways.
  EXPECT_FALSE(bodies[2].contains("chat_template_kwargs"));
  EXPECT_FALSE(bodies[2].contains("thinking"));
  EXPECT_EQ(bodies[3]["chat_template_kwargs"], json({{"enable_thinking", false}}));
}

class SubRequestTest : public ChatModelTest {};

TEST_F(SubRequestTest, WebSearchAnswer) {
  FakeProvider fake({"dashscope.aliyuncs.com"});
  env_.Reach(fake);
  env_.WriteChat(std::string(preset_base::kDashScope), "sk-q", "qwen3.7-max");
  fake.Script("/compatible-mode/v1/chat/completions", Reply(kAnswer));
  // This reply is for the second search at the end of the test, which must fail with the search's
  // own message and not with the one ChatModel gives for the same empty list.
  fake.Script("/compatible-mode/v1/chat/completions", Reply(R"({"choices":[]})"));
  Result<WebSearchReply> got = WebSearchAnswer(Context::Background(), "today's news");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->answer, " hi there ");
  EXPECT_EQ(got->usage->Prompt, 7);
  json body = json::parse(fake.Requests().at(0).body);
  EXPECT_EQ(body["model"], "qwen3.7-max");
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(body["enable_search"], true);
  EXPECT_EQ(body["search_options"], json({{"forced_search", true}}));
  EXPECT_EQ(body["chat_template_kwargs"], json({{"enable_thinking", false}}));
  // The instructions travel in the system message, so the user message holds the query and nothing
  // else.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("preserve source names and numbers."),
            std::string::npos);
  EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "today's news"}}));
  ExpectNoSamplingMembers(body);
  EXPECT_EQ(WebSearchAnswer(Context::Background(), "q").error().message(), "联网搜索未返回任何结果");
}

TEST_F(SubRequestTest, DescribeImage) {
  FakeProvider fake({"dashscope.aliyuncs.com"});
  env_.Reach(fake);
  // No vision binding: refused before anything is sent.
  env_.WriteChat(fake.BaseURL(), "sk-local", "llama3");
  // The chat model is configured here, so the refusal must be the one for missing vision and not
  // the one for a missing configuration.
  EXPECT_EQ(describeImage(Context::Background(), "data:image/png;base64,AA").error(), ErrVisionUnsupported());
  EXPECT_TRUE(fake.Requests().empty());

  env_.WriteChat(std::string(preset_base::kDashScope), "sk-q", "qwen3.7-max");
  fake.Script("/compatible-mode/v1/chat/completions", Reply(kAnswer));
  Result<ImageDescription> got = describeImage(Context::Background(), "data:image/png;base64,AA");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The reply holds " hi there ": unlike the search answer, a caption is trimmed.
  EXPECT_EQ(got->caption, "hi there");
  // The image goes to another model than the configured qwen3.7-max, and the result names the one
  // that was really used.
  EXPECT_EQ(got->model, "qwen3.7-plus");
  json body = json::parse(fake.Requests().at(0).body);
  EXPECT_EQ(body["max_tokens"], 500);
  const json& content = body["messages"][0]["content"];
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_TRUE(content[0]["text"].get<std::string>().starts_with("Create a searchable text description"));
  EXPECT_EQ(content[1],
            json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"auto"}})"));
  ExpectNoSamplingMembers(body);
}

// The error of a missing AI configuration carries the catalogue's zh-CN text.
TEST(CatalogTest, AIErrorsCarryTheCatalogueText) {
  // The id and the text are compared whole, so a change to either in the catalogue shows up here.
  EXPECT_EQ(ErrAINotConfigured().id(), "service.error.no_ai_large_model_configured_yet_please_fill_in_9aa417");
  EXPECT_EQ(ErrAINotConfigured().message(), "尚未配置 AI 大模型，请先在设置中填写 API Key");
}

}  // namespace
}  // namespace qel
