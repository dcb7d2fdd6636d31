/*
 * Exercises RunWorker end to end: each call starts this test executable again as a child, so the
 * jobs run for real and the checks see only the returned Result and, where it matters, the elapsed
 * time. Successful answers are compared byte for byte, failures by sentinel and by message text.
 * Time bounds are set well below the timeouts that must not be what ended the child. The swap test
 * changes process-wide state, so its swaps are confined to scopes.
 */
#include "common/worker_process.h"
#include "common/worker_process_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The jobs named here are the test executable's (cmd/worker_test_jobs.h).

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(WorkerProcess, InputReachesTheJobAndItsResultComesBack) {
  std::string input;
  // 7 is odd, so the low byte of i * 7 takes all 256 values before it repeats; a transfer that
  // stops at a zero byte or alters one value shows up as a difference.
  for (int i = 0; i < (3 << 20); ++i) input += static_cast<char>(i * 7);  // 3 MiB with zero bytes
  Result<std::string> out = RunWorker("test.echo", input);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, input);
  // An empty answer with status 0 is a success, distinct from a child that failed without output.
  Result<std::string> empty = RunWorker("test.echo", "");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");
  // Only the three standard descriptors reach the child, which keeps one
  // more for its answer.
  Result<std::string> fds = RunWorker("test.fds", "");
  ASSERT_TRUE(fds.ok()) << fds.error().message();
  EXPECT_EQ(*fds, "4");
  // What the job prints to standard output is not part of its answer.
  Result<std::string> noisy = RunWorker("test.noisy", "the answer");
  ASSERT_TRUE(noisy.ok()) << noisy.error().message();
  EXPECT_EQ(*noisy, "the answer");
}

TEST(WorkerProcess, EveryWayAWorkerFailsIsAnErrorOfItsOwn) {
  struct Case {
    const char* job;
    std::string input;
    WorkerLimits limits;
    // Null when more than one kind of failure is acceptable; then only a timeout is ruled out and
    // the text is still checked.
    const Error* want;
    const char* text;  // in the error's text
  };
  WorkerLimits quick{.timeout = 500ms};
  // The wall clock is far longer than the one second of processor time, so RLIMIT_CPU has to end
  // the job first.
  WorkerLimits one_second_cpu{.cpu_seconds = 1, .timeout = 60s};
  WorkerLimits little_memory{.memory = size_t{256} << 20, .timeout = 60s};
  WorkerLimits small_output{.max_output = 64 * 1024};
  const Case cases[] = {
      {"test.fail", "the input", {}, &ErrWorkerJobFailed(), "worker test.fail: failed: failed on cue: the input"},
      {"test.crash", "", {}, &ErrWorkerCrashed(), "worker test.crash: crashed"},
      {"test.hang", "", quick, &ErrWorkerTimedOut(), "worker test.hang: timed out after 500 ms"},
      {"test.spin", "", one_second_cpu, &ErrWorkerCrashed(), "processor time spent"},
      {"test.alloc", "", little_memory, nullptr, "worker test.alloc: "},
      {"test.flood", "1000000", small_output, &ErrWorkerOutputTooLarge(), "output too large"},
      {"no.such.job", "", {}, &ErrWorkerCrashed(), "exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> out = RunWorker(c.job, c.input, c.limits);
    ASSERT_FALSE(out.ok());
    if (c.want != nullptr) {
      EXPECT_TRUE(IsError(out.error(), *c.want)) << out.error().message();
    }
    EXPECT_FALSE(c.want == nullptr && IsError(out.error(), ErrWorkerTimedOut())) << out.error().message();
    EXPECT_NE(out.error().message().find(c.text), std::string::npos) << out.error().message();
    // Half of the 60 s timeouts above, so a child that only its wall clock ended fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

// A worker whose context ends is killed at once, long before its timeout,
// and the context's error is the result: ended before it started, and
// while it runs.
TEST(WorkerProcess, AWorkerStopsWithItsContext) {
  auto [ended, end] = Context::WithCancel(Context::Background());
  end();
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> out = RunWorker("test.hang", "", WorkerLimits{.timeout = 120s, .cancel = &ended});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsError(out.error(), ErrCanceled())) << out.error().message();
  // The job's prefix is added to the text, yet IsError above still matches the context's sentinel.
  EXPECT_EQ(out.error().message(), "worker test.hang: context canceled");

  auto [live, cancel] = Context::WithCancel(Context::Background());
  Result<std::string> later = std::string();
  std::thread worker([&] { later = RunWorker("test.hang", "", WorkerLimits{.timeout = 120s, .cancel = &live}); });
  // May run before or after the thread has started its child; both orders must give ErrCanceled.
  cancel();
  // `later` is written by the thread, so it is read only after the join.
  worker.join();
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(IsError(later.error(), ErrCanceled())) << later.error().message();
  // `start` dates from the first half, so the bound covers both calls and is half of one 120 s
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(WorkerProcess, ASwapRunsAnotherJobWithItsLimits) {
  {
    ScopedWorkerSwap swap("xls", "test.hang", WorkerLimits{.timeout = 200ms});
    Result<std::string> out = RunWorker("xls", "bytes");
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(IsError(out.error(), ErrWorkerTimedOut()));
    // The error names the job that was asked for, not the one that ran in its place.
    EXPECT_TRUE(out.error().message().starts_with("worker xls: ")) << out.error().message();
  }
  // The block above has ended the first swap of this job; without limits of its own, this one
  // changes only the job.
  ScopedWorkerSwap echo("xls", "test.echo");
  Result<std::string> out = RunWorker("xls", "bytes");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "bytes");
}

TEST(WorkerProcess, WorkersRunSideBySide) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &got] {
      // Length and letter differ per thread (i = 2 sends 100,002 times 'c'), so answers that
      // crossed between workers would be noticed.
      Result<std::string> out = RunWorker("test.echo", std::string(100'000 + i, static_cast<char>('a' + i)));
      // Each thread writes only its own element of a vector that never grows, so no lock is
      // needed; an error's text lands there and shows in the comparison.
      got[i] = out.ok() ? *out : out.error().message();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], std::string(100'000 + i, static_cast<char>('a' + i)));
}

}  // namespace
}  // namespace qel
