/*
 * Checks how model-call errors are sorted into retryable and permanent ones, and how often and
 * when the retry wrapper runs a call again. The sorting is tested on a table of error values
 * alone. The wrapper is driven either by real requests to a scripted fake provider or by lambdas
 * that count their runs and return fixed errors. Its tests share the process-wide timings, which
 * the fixture shortens before each test and puts back afterwards.
 */
#include "service/ai/llm_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "service/ai/fake_provider.h"
#include "service/ai/llm.h"
#include "service/ai/openai_client.h"

namespace qel {
namespace {

TEST(AIErrorClassTest, Table) {
  struct Case {
    Error err;
    bool retryable;
    bool permanent;
  } cases[] = {
      {Error(), false, false},
      {DecodeProviderError(503, ""), true, false},
      {DecodeProviderError(429, ""), true, false},
      {DecodeProviderError(500, "x"), true, false},
      {DecodeProviderError(400, ""), false, true},
      {DecodeProviderError(401, ""), false, true},
      {DecodeProviderError(403, ""), false, true},
      {Errorf("chat: %w", DecodeProviderError(404, "")), false, true},
      {DecodeProviderError(422, ""), false, false},
      {Errorf("dial: %w", ErrAINetwork()), true, false},
      {Errorf("search: %w", ErrWebSearchUnsupported()), false, true},
      {ErrAINotConfigured(), false, true},
      {Errorf("x: %w", ErrCanceled()), false, false},
      {ErrDeadlineExceeded(), false, false},
      {Error::New("decode answer: not a JSON object"), false, false},
  };
  // Both predicates are checked on each row, since an error may belong to neither class: 422, a
  // cancelled context and a decode failure are false in both columns. The rows wrapped with %w
  // show that the class is found along the cause chain.
  for (const auto& c : cases) {
    EXPECT_EQ(IsRetryableAIError(c.err), c.retryable) << c.err.message();
    EXPECT_EQ(IsPermanentAIError(c.err), c.permanent) << c.err.message();
  }
}

class WithAIRetryTest : public ::testing::Test {
 protected:
  // RetriesOnceAfterTheWait uses the same 40 ms as its lower bound, so the two must change
  // together.
  void SetUp() override { LLMTimings().retry_wait = std::chrono::milliseconds(40); }
  // Restores the 800 ms default, so that a value set inside a test, such as the 30 s of
  // CancelDuringTheWait, does not leak into later tests.
  void TearDown() override { LLMTimings() = LLMTimingSettings(); }
};

TEST_F(WithAIRetryTest, RetriesOnceAfterTheWait) {
  FakeProvider fake;
  // Replies are used up in the order they are scripted: the first request gets the 503, the second
  // the 200.
  fake.Script("/v1/chat/completions", PlainReply(503, "busy"));
  fake.Script("/v1/chat/completions", PlainReply(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  OpenAIClient c;
  c.base_url = fake.BaseURL();
  c.api_key = "k";
  nlohmann::json req = {{"model", "m"}, {"messages", nlohmann::json::array()}};
  std::string answer;
  // The wrapper sees only an Error, so the answer leaves through the captured string, which is
  // written on success alone.
  Error err = WithAIRetry(Context::Background(), "edit", [&]() -> Error {
    Result<ChatCompletion> got = CreateChatCompletion(Context::Background(), c, req);
    if (!got.ok()) return got.error();
    answer = got->content;
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(answer, "ok");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(40));
}

TEST_F(WithAIRetryTest, PermanentAndOtherErrorsReturnAtOnce) {
  for (Error e : {DecodeProviderError(400, ""), DecodeProviderError(401, ""), DecodeProviderError(403, ""),
                  DecodeProviderError(404, ""), Error::New("bad json")}) {
    int calls = 0;
    Error got = WithAIRetry(Context::Background(), "edit", [&] {
      ++calls;
      return e;
    });
    EXPECT_EQ(got, e);
    EXPECT_EQ(calls, 1);
  }
  // A second retryable error is returned as it is.
  int calls = 0;
  Error busy = DecodeProviderError(503, "");
  EXPECT_EQ(WithAIRetry(Context::Background(), "edit",
                        [&] {
                          ++calls;
                          return busy;
                        }),
            busy);
  EXPECT_EQ(calls, 2);
}

TEST_F(WithAIRetryTest, CancelDuringTheWait) {
  // With 30 s to wait, a quick return can only come from the cancellation.
  LLMTimings().retry_wait = std::chrono::seconds(30);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::promise<void> failed;
  std::thread t([done = failed.get_future(), cancel = cancel] {
    done.wait();  // the first call has failed: the wait is next
    cancel();
  });
  Error got = WithAIRetry(ctx, "edit", [&] {
    // Only the first run may set the promise: a second set_value would throw std::future_error.
    if (++calls == 1) failed.set_value();
    return DecodeProviderError(503, "");
  });
  t.join();
  EXPECT_EQ(got, ErrCanceled());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qel
