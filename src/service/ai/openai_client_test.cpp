/*
 * Runs the chat and embeddings calls against a FakeProvider, a local server that answers each path
 * with a scripted reply and records the requests it got. A test scripts the reply, makes the call,
 * then checks the decoded result and often the recorded request. Besides good answers, the cases
 * cover error statuses, redirects, cancellation, deadlines, broken connections, body filters and
 * TLS trust.
 */
#include "service/ai/openai_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/ai/fake_provider.h"
#include "service/ai/openai_client_test_util.h"

namespace qel {
namespace {

using nlohmann::json;

// The slash appended to the base URL also checks that the client joins it with "/chat/completions"
// without doubling the slash.
OpenAIClient ClientFor(const FakeProvider& fake) {
  OpenAIClient c;
  c.base_url = fake.BaseURL() + "/";
  c.api_key = "sk-test";
  return c;
}

// json::array keeps "messages" a list although it holds one element. There is no "stream" member,
// so one found in a sent body was added by the client.
json Request() { return {{"model", "m1"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}; }

TEST(OpenAIClientTest, PlainAnswer) {
  FakeProvider fake;
  FakeReply r;
  r.body = R"({"model":"m1","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",
    "content":"hello","reasoning_content":"think","tool_calls":[{"id":"c1","type":"function",
    "function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
  fake.Script("/v1/chat/completions", r);
  Result<ChatCompletion> got = CreateChatCompletion(Context::Background(), ClientFor(fake), Request());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->content, "hello");
  EXPECT_EQ(got->reasoning, "think");
  ASSERT_EQ(got->tool_calls.size(), 1u);
  EXPECT_EQ(got->tool_calls[0].name, "f");
  ASSERT_TRUE(got->usage.has_value());
  EXPECT_EQ(Total(got->usage), 5);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  // Compared as parsed JSON: key order does not matter, but a member added by the client would
  // show.
  EXPECT_EQ(json::parse(reqs[0].body), Request());
}

// The text comes in two parts, "he" and "llo". "[DONE]" is not JSON, so the call can only succeed
// if that marker is kept from the decoder.
TEST(OpenAIClientTest, StreamedAnswer) {
  FakeProvider fake;
  FakeReply r;
  r.events = {
      R"({"choices":[{"index":0,"delta":{"content":"he"}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_content":"r","tool_calls":[{"index":1,"id":"c","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"llo"},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
      "[DONE]",
  };
  fake.Script("/v1/chat/completions", r);
  std::string text;
  std::vector<ToolCallPart> calls;
  std::optional<TokenUsage> usage;
  Error err = CreateChatCompletionStream(Context::Background(), ClientFor(fake), Request(), [&](const ChatChunk& c) {
    for (const auto& d : c.choices) {
      text += d.content;
      calls.insert(calls.end(), d.tool_calls.begin(), d.tool_calls.end());
    }
    // Read outside the loop because the chunk that carries usage has an empty choices list.
    if (c.usage) usage = c.usage;
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(text, "hello");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].index, 1);
  // The fragment is passed on as it came, unclosed JSON included; joining fragments is left to the
  // handler.
  EXPECT_EQ(calls[0].arguments, "{\"a\"");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->Completion, 2);
  json sent = json::parse(fake.Requests().at(0).body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], json({{"include_usage", true}}));
}

TEST(OpenAIClientTest, StreamCutIntoSmallWrites) {
  FakeProvider fake;
  FakeReply r;
  // Holds a comment line, CRLF ends and two three-byte UTF-8 characters, so a cut can fall inside
  // a line end or a character; the text must still come out byte for byte.
  r.raw_stream =
      ": ping\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"\xe4\xb8\xad\xe6\x96\x87\"}}]}\r\n\r\ndata: "
      "[DONE]\r\n\r\n";
  r.pieces = 1;
  fake.Script("/v1/chat/completions", r);
  std::string text;
  Error err = CreateChatCompletionStream(Context::Background(), ClientFor(fake), Request(), [&](const ChatChunk& c) {
    for (const auto& d : c.choices) text += d.content;
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(text, "\xe4\xb8\xad\xe6\x96\x87");
}

// The bodies are an error object, plain text and a bare string under "error"; a message found in
// the JSON is reported as "message:", the plain text as "body:".
TEST(OpenAIClientTest, ErrorBodiesKeepStatus) {
  struct Case {
    int status;
    std::string body;
    std::string want_text;
  } cases[] = {
      {401, R"({"error":{"message":"bad key","type":"auth"}})", "error, status code: 401, message: bad key"},
      {503, "upstream down", "error, status code: 503, body: upstream down"},
      {429, R"({"error":"slow down"})", "error, status code: 429, message: slow down"},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    FakeReply r;
    r.status = c.status;
    r.body = c.body;
    fake.Script("/v1/chat/completions", r);
    Result<ChatCompletion> got = CreateChatCompletion(Context::Background(), ClientFor(fake), Request());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want_text);
    EXPECT_EQ(ProviderErrorStatus(got.error()), c.status);
    EXPECT_EQ(ProviderErrorStatus(Errorf("chat: %w", got.error())), c.status);
    // The same for a streamed call.
    Error err = CreateChatCompletionStream(Context::Background(), ClientFor(fake), Request(),
                                           [](const ChatChunk&) { return Error(); });
    EXPECT_EQ(ProviderErrorStatus(err), c.status);
  }
  EXPECT_EQ(ProviderErrorStatus(Error::New("other")), 0);
}

TEST(OpenAIClientTest, RedirectIsNotFollowed) {
  FakeProvider fake;
  FakeReply moved;
  moved.status = 307;
  // The target is the fake itself, so a followed redirect would be recorded as a second request.
  moved.headers = {{"Location", fake.BaseURL() + "/elsewhere"}};
  fake.Script("/v1/chat/completions", moved);
  Result<ChatCompletion> got = CreateChatCompletion(Context::Background(), ClientFor(fake), Request());
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(OpenAIClientTest, CancelAndDeadlineEndAStalledCall) {
  FakeProvider fake;
  FakeReply r;
  r.stall = true;
  fake.Script("/v1/chat/completions", r);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled once the reply has stalled; the call ends soon after.
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{std::chrono::steady_clock::time_point::max()};
  // Waiting for the stall makes the cancellation hit a call in progress. The init-capture is
  // needed because a plain capture cannot name a structured binding before C++20.
  std::thread canceler([&fake, &cancelled_at, cancel = cancel] {
    fake.WaitForStalls(1);
    // Stored before cancel(), so a call ended by the cancellation finds the time already set.
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  Error err = CreateChatCompletionStream(ctx, ClientFor(fake), Request(), [](const ChatChunk&) { return Error(); });
  auto took = std::chrono::steady_clock::now() - cancelled_at.load();
  canceler.join();
  EXPECT_EQ(err, ErrCanceled());
  EXPECT_LT(took, std::chrono::seconds(2));

  // The script still stalls, so here the 80 ms deadline has to end the call, and its error must
  // differ from a cancellation.
  auto [short_ctx, done] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(80));
  Result<ChatCompletion> got = CreateChatCompletion(short_ctx, ClientFor(fake), Request());
  done();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrDeadlineExceeded());
}

TEST(OpenAIClientTest, NetworkErrorsAndAbruptClose) {
  OpenAIClient nowhere;
  {
    // Its destructor runs at the end of this block, leaving base_url with an address where the
    // server is gone.
    FakeProvider gone;
    nowhere.base_url = gone.BaseURL();
  }
  Result<ChatCompletion> got = CreateChatCompletion(Context::Background(), nowhere, Request());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsError(got.error(), ErrAINetwork()));

  FakeProvider fake;
  FakeReply r;
  r.events = {R"({"choices":[{"delta":{"content":"a"}}]})"};
  // The stream breaks off after one good event, without "[DONE]" or a finish reason; that must
  // count as a network failure, not as a short answer.
  r.close_after_events = true;
  fake.Script("/v1/chat/completions", r);
  Error err = CreateChatCompletionStream(Context::Background(), ClientFor(fake), Request(),
                                         [](const ChatChunk&) { return Error(); });
  EXPECT_TRUE(IsError(err, ErrAINetwork())) << err.message();
}

TEST(OpenAIClientTest, FiltersRewriteTheBody) {
  FakeProvider fake;
  fake.Script("/v1/chat/completions", PlainReply(200, R"({"choices":[]})"));
  OpenAIClient c = ClientFor(fake);
  c.filters.push_back([](std::string_view url, std::string body) -> Result<std::string> {
    EXPECT_NE(url.find("/v1/chat/completions"), std::string_view::npos);
    // A trailing space is valid JSON whitespace, so it marks the filtered bytes without changing
    // the request's meaning.
    return body + " ";
  });
  ASSERT_TRUE(CreateChatCompletion(Context::Background(), c, Request()).ok());
  EXPECT_EQ(fake.Requests().at(0).body.back(), ' ');
  const Error refused = Error::New("refused");
  // Runs after the first filter; its error must reach the caller with nothing sent, so the request
  // count stays at one.
  c.filters.push_back([&](std::string_view, std::string) -> Result<std::string> { return refused; });
  EXPECT_EQ(CreateChatCompletion(Context::Background(), c, Request()).error(), refused);
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(OpenAIClientTest, Embeddings) {
  FakeProvider fake;
  // Listed with index 1 first: the results must follow "index", so [1.5, 2] belongs to "a".
  fake.Script("/v1/embeddings",
              PlainReply(200, R"({"data":[{"index":1,"embedding":[3,4]},{"index":0,"embedding":[1.5,2]}]})"));
  auto got = CreateEmbeddings(Context::Background(), ClientFor(fake), "e1", {"a", "b"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)[0], (std::vector<float>{1.5f, 2.f}));
  EXPECT_EQ((*got)[1], (std::vector<float>{3.f, 4.f}));
  EXPECT_EQ(json::parse(fake.Requests().at(0).body), json({{"model", "e1"}, {"input", {"a", "b"}}}));
  // Three inputs against a reply of two vectors must fail rather than return a short list.
  EXPECT_FALSE(CreateEmbeddings(Context::Background(), ClientFor(fake), "e1", {"a", "b", "c"}).ok());
}

// The preset hosts reach the fake over TLS with verification on: the URL and
// the Host header are the real ones.
TEST(OpenAIClientTest, RealHostsOverTLS) {
  FakeProvider fake({"api.deepseek.com"});
  fake.Script("/v1/chat/completions", PlainReply(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  OpenAIClient c;
  c.base_url = "https://api.deepseek.com/v1";
  c.api_key = "k";
  c.transport = fake.Transport();
  Result<ChatCompletion> got = CreateChatCompletion(Context::Background(), c, Request());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->content, "ok");
  EXPECT_EQ(fake.Requests().at(0).host, "api.deepseek.com");

  // Without the test trust anchor the certificate is refused.
  c.transport.ca_file.clear();
  // connect_to is kept, so the call still goes to the fake and only the trust in its certificate
  // differs.
  got = CreateChatCompletion(Context::Background(), c, Request());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsError(got.error(), ErrAINetwork()));
}

}  // namespace
}  // namespace qel
