/*
 * Checks the Gemini handling around the OpenAI-style client: which base URLs count as Gemini, how
 * two extra_content values merge, and how the extras of tool calls travel. The fixture tests on
 * extras script a streamed reply, run a round under a context from withGeminiTurn, then send or
 * build a follow-up that names the same call ids and look at what it carries. Recorded requests
 * are read back by position, so the order of calls within a test matters. The last test covers
 * error bodies that arrive as an array.
 */
#include "service/ai/gemini.h"

#include <gtest/gtest.h>

#include "service/ai/ai_test_env.h"
#include "service/ai/openai_client_test_util.h"
#include "service/ai/toolcalls.h"

namespace qel {
namespace {

// Scheme case, an explicit port 443 and a trailing slash make no difference. A query, user info,
// another port, plain http or another version in the path each turn the match off.
TEST(GeminiTest, IsGeminiBase) {
  struct Case {
    const char* base;
    bool want;
  } cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/openai", true},
      {"https://generativelanguage.googleapis.com/v1beta/openai/", true},
      {"HTTPS://generativelanguage.googleapis.com:443/v1beta/openai", true},
      {"https://generativelanguage.googleapis.com/v1beta/openai?x=1", false},
      {"https://u:p@generativelanguage.googleapis.com/v1beta/openai", false},
      {"https://generativelanguage.googleapis.com:8443/v1beta/openai", false},
      {"http://generativelanguage.googleapis.com/v1beta/openai", false},
      {"https://generativelanguage.googleapis.com/v1/openai", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGeminiBase(c.base), c.want) << c.base;
}

// Objects merge key by key at depth, so x and y end up side by side. When the newer value is no
// object (3 or [1]) it replaces the older one, and an older value that is empty or null gives way
// to the newer.
TEST(GeminiTest, MergeGeminiExtra) {
  EXPECT_EQ(MergeGeminiExtra(R"({"a":{"x":1}})", R"({"a":{"y":2}})"), R"({"a":{"x":1,"y":2}})");
  EXPECT_EQ(MergeGeminiExtra(R"({"a":{"x":1}})", R"({"a":3})"), R"({"a":3})");
  EXPECT_EQ(MergeGeminiExtra("", R"({"b":1})"), R"({"b":1})");
  EXPECT_EQ(MergeGeminiExtra("null", R"({"b":1})"), R"({"b":1})");
  EXPECT_EQ(MergeGeminiExtra(R"({"b":1})", "[1]"), "[1]");
}

using nlohmann::json;

constexpr const char* kChat = "/v1beta/openai/chat/completions";

class GeminiReplayTest : public ::testing::Test {
 protected:
  GeminiReplayTest() { env_.Reach(fake_); }

  OpenAIClient Client(const std::string& key = "g-key") const {
    return clientWith(std::string(preset_base::kGemini) + "/", key);
  }
  // A streamed round; the reply's events are scripted first.
  Error Stream(const Context& ctx, const OpenAIClient& c, const json& request) const {
    return CreateChatCompletionStream(ctx, c, request, [](const ChatChunk&) { return Error(); });
  }
  // A request of the turn that carries the assistant's call "call-1" back.
  static json FollowUp(const std::string& model) {
    return {{"model", model},
            {"messages",
             {{{"role", "user"}, {"content", "q"}},
              {{"role", "assistant"},
               {"content", ""},
               {"tool_calls",
                {{{"id", "call-1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}},
              {{"role", "tool"}, {"tool_call_id", "call-1"}, {"content", "done"}}}}};
  }
  // Reads the first call of the second message, the place where FollowUp puts "call-1". A missing
  // field comes back as a null json, which is what the tests compare with for "nothing echoed".
  json SentExtra(size_t request) const {
    json body = json::parse(fake_.Requests().at(request).body);
    const json& call = body["messages"][1]["tool_calls"][0];
    return call.contains("extra_content") ? call["extra_content"] : json();
  }
  // Four fragments for call index 0, of which the second belongs to choice 1, so its b must not
  // reach the result. The null in the third must not wipe what is stored. For choice 0 that leaves
  // {"x":1} joined with {"y":2} under a.
  void ScriptStream() {
    FakeReply r;
    r.events = {
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call-1","function":{"name":"f"},"extra_content":{"a":{"x":1}}}]}}]})",
        R"({"choices":[{"index":1,"delta":{"tool_calls":[{"index":0,"extra_content":{"b":9}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"extra_content":null}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"},"extra_content":{"a":{"y":2}}}]}}]})",
        "[DONE]",
    };
    fake_.Script(kChat, r);
  }

  // Declared before env_, so it is destroyed after it and outlives the environment that was
  // pointed at it.
  FakeProvider fake_{{"generativelanguage.googleapis.com"}};
  ScopedAIConfig env_;
};

TEST_F(GeminiReplayTest, ExtrasAreEchoedWithinTheTurnOnly) {
  ScriptStream();
  auto [turn, release] = withGeminiTurn(Context::Background());
  // Already carries call-1, but goes out before any extra has been received, so request 0 is
  // expected without one.
  ASSERT_FALSE(Stream(turn, Client(), FollowUp("gemini-x")));
  // Same URL, key and model: merged extras go back; another model or key
  // gets nothing; a request outside the turn neither.
  const json merged = json::parse(R"({"a":{"x":1,"y":2}})");
  ASSERT_FALSE(Stream(turn, Client(), FollowUp("gemini-x")));
  ASSERT_FALSE(Stream(turn, Client(), FollowUp("gemini-y")));
  ASSERT_FALSE(Stream(turn, Client("other-key"), FollowUp("gemini-x")));
  ASSERT_FALSE(Stream(Context::Background(), Client(), FollowUp("gemini-x")));
  release();
  // Uses the turn's own context again after release, which shows that release itself ends the
  // echo.
  ASSERT_FALSE(Stream(turn, Client(), FollowUp("gemini-x")));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].host, "generativelanguage.googleapis.com");
  EXPECT_EQ(SentExtra(0), json());
  EXPECT_EQ(SentExtra(1), merged);
  // Requests 2 to 5 in the order sent: other model, other key, no turn, released turn.
  for (size_t i = 2; i < reqs.size(); ++i) EXPECT_EQ(SentExtra(i), json()) << i;
  // Other endpoints are untouched by the replay.
  EXPECT_TRUE(clientWith(preset_base::kOpenAI, "k").hooks.empty());
}

TEST_F(GeminiReplayTest, TurnEndsWithItsContextAndRefusesBadBodies) {
  ScriptStream();
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [turn, release] = withGeminiTurn(parent);
  ASSERT_FALSE(Stream(turn, Client(), FollowUp("m")));
  cancel();
  // The turn is over: nothing is stored or echoed any more (checked through
  // a request that still carries the turn's values under a live context).
  OpenAIClient c = Client();
  // The hook is called directly with the endpoint and key that Client() uses, so a missing extra
  // comes from the ended turn and not from a mismatch.
  Result<std::string> echoed = c.hooks.at(0).request(
      turn, {std::string(preset_base::kGemini) + "/chat/completions", "Bearer g-key"}, FollowUp("m").dump());
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(json::parse(*echoed), FollowUp("m"));
  release();

  // Within a live turn a chat body that is no JSON object is refused unsent.
  auto [live, release_live] = withGeminiTurn(Context::Background());
  // "[1]" is valid JSON, so the refusal here is about the body not being an object, not about a
  // parse failure.
  Result<std::string> refused =
      c.hooks.at(0).request(live, {std::string(preset_base::kGemini) + "/chat/completions", ""}, "[1]");
  EXPECT_FALSE(refused.ok());
  release_live();
}

// Calls without an index are numbered as the client numbers them: each is
// a new call, so two parallel calls keep their own extras. An extra that
// grows past what a call may hold is not kept.
TEST_F(GeminiReplayTest, UnindexedCallsAreNewCallsAndExtrasAreBounded) {
  // The quotes make this a JSON string literal two bytes longer than kMaxToolCallBytes, so the
  // extra is over the limit even before its enclosing object is counted.
  const std::string huge = "\"" + std::string(kMaxToolCallBytes, 'z') + "\"";
  FakeReply r;
  // The unindexed calls become 0, 1 and 2. The third event names index 1 and so must add c to
  // call-2, although it carries no id.
  r.events = {
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"call-1","function":{"name":"f"},"extra_content":{"a":1}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"call-2","function":{"name":"g"},"extra_content":{"b":2}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"extra_content":{"c":3}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"call-3","extra_content":{"big":)" + huge + "}}]}}]}",
      "[DONE]",
  };
  fake_.Script(kChat, r);
  auto [turn, release] = withGeminiTurn(Context::Background());
  // The answer itself numbers them alike: three calls.
  std::vector<ToolCallPart> calls;
  ASSERT_FALSE(CreateChatCompletionStream(turn, Client(), FollowUp("m"), [&](const ChatChunk& chunk) {
    for (const ToolCallPart& p : chunk.choices.at(0).tool_calls) EXPECT_TRUE(MergeToolCallDelta(calls, p).ok());
    return Error();
  }));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].id, "call-2");
  json follow = FollowUp("m");
  json& tool_calls = follow["messages"][1]["tool_calls"];
  for (const char* id : {"call-2", "call-3"}) {
    // A copy, not a reference: push_back may move the array's elements while it grows.
    json more = tool_calls[0];
    more["id"] = id;
    tool_calls.push_back(more);
  }
  ASSERT_FALSE(Stream(turn, Client(), follow));
  const json sent = json::parse(fake_.Requests().at(1).body)["messages"][1]["tool_calls"];
  EXPECT_EQ(sent[0]["extra_content"], json::parse(R"({"a":1})"));
  EXPECT_EQ(sent[1]["extra_content"], json::parse(R"({"b":2,"c":3})"));
  // The oversized extra costs call-3 only its extra_content; the call itself is still sent.
  EXPECT_FALSE(sent[2].contains("extra_content"));
  release();
}

// Only an array of exactly one element that holds an "error" object is unwrapped. Two elements, or
// one without "error", keep the status 400 but must not yield the plain provider message.
TEST_F(GeminiReplayTest, OneElementErrorArraysAreUnwrapped) {
  struct Case {
    std::string path, body;
    bool unwrapped;
  };
  const Case cases[] = {
      {kChat, R"([{"error":{"code":400,"message":"API key not valid"}}])", true},
      {"/v1beta/openai/embeddings", R"([{"error":{"code":400,"message":"API key not valid"}}])", true},
      {kChat, R"([{"error":{"message":"API key not valid"}},{"x":1}])", false},
      {kChat, R"([{"message":"API key not valid"}])", false},
  };
  // Each path answers its cases in order.
  for (const Case& c : cases) {
    FakeReply r;
    r.status = 400;
    r.body = c.body;
    fake_.Script(c.path, r);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Error err = c.path == kChat ? CreateChatCompletion(Context::Background(), Client(), FollowUp("m")).error()
                                : CreateEmbeddings(Context::Background(), Client(), "e", {"t"}).error();
    EXPECT_EQ(ProviderErrorStatus(err), 400);
    // Compares two booleans, so a case marked false fails if its message does come out unwrapped.
    EXPECT_EQ(err.message() == "error, status code: 400, message: API key not valid", c.unwrapped) << err.message();
  }
}

}  // namespace
}  // namespace qel
