// The model client on a streamed answer from the fake provider on loopback:
// the time the client adds beyond the fake's own (from the request's arrival
// to the last event written), and the time from the fake writing the first
// event to the client handing on its delta. Manual time: the medians are
// these figures. The same figures are taken through the whole door of a
// chat round (configuration read, routing, tool-call assembly, logging).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/logger.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/fake_provider.h"
#include "service/ai/llm.h"
#include "service/ai/openai_client.h"

using namespace qel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 2000;

FakeReply StreamOf(int events) {
  FakeReply r;
  for (int i = 0; i < events; ++i) {
    r.events.push_back(R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"token )" + std::to_string(i) +
                       R"( "}}]})");
  }
  r.events.push_back(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2000,"total_tokens":2010}})");
  r.events.push_back("[DONE]");
  return r;
}

nlohmann::json Request() {
  return {{"model", "m"}, {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

void Run(benchmark::State& state, bool first_delta, bool whole_round) {
  FakeProvider fake;
  fake.Script("/v1/chat/completions", StreamOf(kEvents));
  OpenAIClient client;
  client.base_url = fake.BaseURL();
  client.api_key = "k";
  ScopedAIConfig config;
  config.WriteChat(fake.BaseURL(), "k", "m");
  ScopedLogCapture quiet;
  const std::vector<ModelMessage> messages = {ModelMessage{.role = "user", .content = "hi"}};
  for (auto _ : state) {
    size_t before = fake.Requests().size();
    Clock::time_point first{};
    size_t bytes = 0;
    Clock::time_point start = Clock::now();
    Error err;
    if (whole_round) {
      Result<StreamedAnswer> got =
          ChatStreamTools(Context::Background(), "bench", messages, false, false, "", {}, [&](std::string_view f) {
            if (first == Clock::time_point{}) first = Clock::now();
            bytes += f.size();
            return Error();
          });
      if (!got.ok()) err = got.error();
    } else {
      err = CreateChatCompletionStream(Context::Background(), client, Request(), [&](const ChatChunk& c) {
        if (first == Clock::time_point{}) first = Clock::now();
        for (const auto& d : c.choices) bytes += d.content.size();
        return Error();
      });
    }
    Clock::time_point end = Clock::now();
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes);
    auto reqs = fake.Requests();
    Clock::duration fake_time = fake.last_event_at() - reqs.at(before).at;
    Clock::duration figure = first_delta ? first - fake.first_event_at() : (end - start) - fake_time;
    state.SetIterationTime(std::chrono::duration<double>(figure).count());
  }
}

void BM_StreamOverhead(benchmark::State& state) { Run(state, false, false); }
void BM_TimeToFirstDelta(benchmark::State& state) { Run(state, true, false); }
void BM_ChatRoundOverhead(benchmark::State& state) { Run(state, false, true); }
void BM_ChatRoundTimeToFirstDelta(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_StreamOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_TimeToFirstDelta)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_ChatRoundOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_ChatRoundTimeToFirstDelta)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
