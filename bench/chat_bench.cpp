// The chat stream through the real server: POST /api/chat on a loopback
// HttpServer, the turn on the fake provider, the events read from a raw
// socket. Beside each figure the same read directly from the fake by the
// model client, so the difference is what the server adds per event.
//
//   FirstDelta/direct   fake writes its first event -> the client's callback
//   FirstDelta/server   fake writes its first event -> the page reads the
//                       first delta event
//   PerEvent/direct     2000 deltas, time per delta at the callback
//   PerEvent/server     2000 deltas, time per delta at the page
//   LongStream          a delta a minute for 300 s: the end event arrives
//                       (the turn's limit ends it with the error event);
//                       run alone: --benchmark_filter=LongStream (the
//                       others: --benchmark_filter=-LongStream)
//
// Manual time: the medians are these figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/logger.h"
#include "models/db.h"
#include "router/router.h"
#include "router/server.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/fake_provider.h"
#include "service/ai/llm.h"
#include "service/vault/test_vault.h"

using namespace qel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'b');

FakeReply Deltas(int n, std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  FakeReply r;
  for (int i = 0; i < n; ++i) {
    r.events.push_back(R"({"choices":[{"index":0,"delta":{"content":"token )" + std::to_string(i) + R"( "}}]})");
  }
  r.events.push_back(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2000}})");
  r.events.push_back("[DONE]");
  r.gap = gap;
  return r;
}

// A vault, the fake, and the server with the route table.
struct Stage {
  TestVault vault{"qel_chat_bench"};
  FakeProvider fake;
  ScopedAIConfig config;
  ScopedLogCapture quiet;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  int port = 0;

  Stage() {
    vault.MakeCurrent();
    config.WriteChat(fake.BaseURL(), "k", "m");
    RouterOptions options;
    options.AccessToken = kToken;
    server = std::make_unique<HttpServer>(SetupRouter(std::move(options)));
    port = server->Bind("127.0.0.1", 0).value();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Stage() {
    server->Stop();
    serving.join();
  }

  // Posts one chat message; calls on_event(line, now) for each event line
  // until the end event. False when the connection ended first.
  template <typename Fn>
  bool Chat(Fn on_event) {
    const std::string body = R"({"message":"hello"})";
    const std::string head = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nCookie: qel_token=" + kToken +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    (void)::send(s, head.data(), head.size(), MSG_NOSIGNAL);
    std::string buf;
    size_t at = 0;
    bool ended = false;
    char chunk[65536];
    while (!ended) {
      const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      const Clock::time_point now = Clock::now();
      buf.append(chunk, static_cast<size_t>(n));
      // Chunk framing aside, each event is "data: {...}\n\n".
      for (size_t start; (start = buf.find("data: ", at)) != std::string::npos;) {
        const size_t end = buf.find("\n\n", start);
        if (end == std::string::npos) break;
        const std::string_view line(buf.data() + start, end - start);
        on_event(line, now);
        if (line.find("\"done\":") != std::string_view::npos || line.find("\"error\":") != std::string_view::npos) {
          ended = true;
        }
        at = end + 2;
      }
    }
    ::close(s);
    return ended;
  }
};

void FirstDelta(benchmark::State& state, bool through_server) {
  Stage stage;
  stage.fake.Script("/v1/chat/completions", Deltas(20));
  const std::vector<ModelMessage> messages = {ModelMessage{.role = "user", .content = "hello"}};
  for (auto _ : state) {
    Clock::time_point first{};
    if (through_server) {
      if (!stage.Chat([&](std::string_view line, Clock::time_point now) {
            if (first == Clock::time_point{} && line.find("\"delta\"") != std::string_view::npos) first = now;
          })) {
        state.SkipWithError("the stream ended without its end event");
        break;
      }
    } else {
      Result<StreamedAnswer> got =
          ChatStreamTools(Context::Background(), "bench", messages, false, false, "", {}, [&](std::string_view) {
            if (first == Clock::time_point{}) first = Clock::now();
            return Error();
          });
      if (!got.ok()) {
        state.SkipWithError(got.error().message().c_str());
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(first - stage.fake.first_event_at()).count());
  }
}

void PerEvent(benchmark::State& state, bool through_server) {
  constexpr int kN = 2000;
  Stage stage;
  stage.fake.Script("/v1/chat/completions", Deltas(kN));
  const std::vector<ModelMessage> messages = {ModelMessage{.role = "user", .content = "hello"}};
  for (auto _ : state) {
    Clock::time_point first{}, last{};
    int seen = 0;
    if (through_server) {
      stage.Chat([&](std::string_view line, Clock::time_point now) {
        if (line.find("\"delta\"") == std::string_view::npos) return;
        if (seen++ == 0) first = now;
        last = now;
      });
    } else {
      (void)ChatStreamTools(Context::Background(), "bench", messages, false, false, "", {}, [&](std::string_view) {
        const Clock::time_point now = Clock::now();
        if (seen++ == 0) first = now;
        last = now;
        return Error();
      });
    }
    if (seen != kN) {
      state.SkipWithError("not every delta arrived");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - first).count() / (kN - 1));
  }
}

void LongStream(benchmark::State& state) {
  Stage stage;
  // Six deltas a minute apart: the turn's 300 s limit falls in the last gap.
  stage.fake.Script("/v1/chat/completions", Deltas(6, std::chrono::seconds(60)));
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::string end;
    int deltas = 0;
    const bool ended = stage.Chat([&](std::string_view line, Clock::time_point) {
      if (line.find("\"delta\"") != std::string_view::npos) ++deltas;
      end = std::string(line);
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["deltas"] = deltas;
    state.counters["end_event"] = ended ? 1 : 0;
    if (!ended) state.SkipWithError("the stream ended without its end event");
    state.SetLabel(end.substr(0, 120));
  }
}

}  // namespace

// Fixed iteration counts: a figure of microseconds per iteration would
// otherwise ask for tens of thousands of whole turns.
BENCHMARK_CAPTURE(FirstDelta, direct, false)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30)->Repetitions(5);
BENCHMARK_CAPTURE(FirstDelta, server, true)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30)->Repetitions(5);
BENCHMARK_CAPTURE(PerEvent, direct, false)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5)->Repetitions(5);
BENCHMARK_CAPTURE(PerEvent, server, true)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5)->Repetitions(5);
BENCHMARK(LongStream)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
