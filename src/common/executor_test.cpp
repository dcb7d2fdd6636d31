#include "common/executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/executor_test_util.h"
#include "common/test_support.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Work that tests post to the process-wide executor may still be running
// when the last test ends (a rebuild's follow-up sweeps, say). It is joined
// once every test has run, as the program's own exit path does, so that no
// task meets the static objects while they are being destroyed.
class BackgroundExecutorJoin : public testing::Environment {
 public:
  void TearDown() override { ShutdownBackgroundExecutor(); }
};
testing::Environment* const kBackgroundExecutorJoin = testing::AddGlobalTestEnvironment(new BackgroundExecutorJoin);

// Counts notifications; waits for a number of them (with a generous timeout,
// so a broken executor fails the test instead of hanging it).
class Signal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> l(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool Wait(int n = 1, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Records the order in which tasks ran.
class Log {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back(s);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> l(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(ExecutorTest, TasksRunInDeadlineOrder) {
  Executor ex(1);
  Log log;
  Signal all;
  auto task = [&](std::string name) {
    return [&, name] {
      log.Add(name);
      all.Notify();
    };
  };
  ex.PostDelayed(30ms, task("30ms"));
  ex.PostDelayed(10ms, task("10ms"));
  ex.PostDelayed(20ms, task("20ms"));
  ex.PostDelayed(20ms, task("20ms again"));  // equal deadlines keep post order
  ex.Post(task("now"));
  ASSERT_TRUE(all.Wait(5));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"now", "10ms", "20ms", "20ms again", "30ms"}));
}

TEST(ExecutorTest, PostAtFollowsTheWallClock) {
  Executor ex(2);
  const auto when = std::chrono::system_clock::now() + 20ms;
  std::atomic<bool> early{false};
  Signal ran;
  ex.PostAt(when, [&] {
    early = std::chrono::system_clock::now() < when;
    ran.Notify();
  });
  Signal past;
  ex.PostAt(std::chrono::system_clock::now() - 1h, [&] { past.Notify(); });
  ASSERT_TRUE(past.Wait());
  ASSERT_TRUE(ran.Wait());
  EXPECT_FALSE(early);
}

TEST(ExecutorTest, CancelledTaskNeverRunsAndReleasesItsCaptures) {
  Executor ex(1);
  auto resource = std::make_shared<int>(1);
  std::atomic<bool> timer_ran{false}, queued_ran{false};

  // A pending timer.
  TaskHandle timer = ex.PostDelayed(10ms, [&, resource] { timer_ran = true; });
  timer.Cancel();
  EXPECT_TRUE(timer.done());
  EXPECT_TRUE(timer.cancelled());
  EXPECT_EQ(resource.use_count(), 1);  // not held until the deadline

  // A task queued behind a busy worker.
  Signal gate, blocked;
  ex.Post([&] {
    blocked.Notify();
    gate.Wait();
  });
  ASSERT_TRUE(blocked.Wait());
  TaskHandle queued = ex.Post([&] { queued_ran = true; });
  queued.Cancel();
  EXPECT_TRUE(queued.done());
  gate.Notify();

  // Once a later task has run, the cancelled ones would have had their turn.
  Signal after;
  ex.PostDelayed(20ms, [&] { after.Notify(); });
  ASSERT_TRUE(after.Wait());
  EXPECT_FALSE(timer_ran);
  EXPECT_FALSE(queued_ran);
}

TEST(ExecutorTest, CancelDoesNotWaitButCancelAndWaitDoes) {
  Executor ex(2);
  Signal started, gate;
  std::atomic<bool> finished{false};
  TaskHandle h = ex.Post([&] {
    started.Notify();
    gate.Wait();
    finished = true;
  });
  ASSERT_TRUE(started.Wait());
  h.Cancel();  // returns although the run goes on
  EXPECT_FALSE(h.done());
  EXPECT_TRUE(h.cancelled());
  gate.Notify();
  h.CancelAndWait();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(h.done());
}

TEST(ExecutorTest, RepeatingTaskStopsOnCancel) {
  Executor ex(4);
  std::atomic<int> runs{0}, inside{0}, overlap{0};
  Signal ticks;
  TaskHandle h = ex.PostRepeating(1ms, [&] {
    if (inside.fetch_add(1) != 0) overlap = 1;
    std::this_thread::sleep_for(2ms);  // longer than the interval
    inside.fetch_sub(1);
    ++runs;
    ticks.Notify();
  });
  ASSERT_TRUE(ticks.Wait(4));
  h.CancelAndWait();
  EXPECT_TRUE(h.done());
  EXPECT_TRUE(h.cancelled());
  const int seen = runs;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, seen);
  EXPECT_EQ(overlap, 0) << "runs of one repeating task overlapped";
}

TEST(ExecutorTest, TaskCanCancelItselfAndPostMore) {
  Executor ex(1);  // one thread: waiting on itself would hang
  std::promise<TaskHandle> handle;
  std::shared_future<TaskHandle> self = handle.get_future().share();
  std::atomic<int> runs{0};
  Signal inner;
  handle.set_value(ex.PostRepeating(1ms, [&] {
    if (++runs == 3) {
      self.get().CancelAndWait();  // must not wait for its own run
      ex.Post([&] { inner.Notify(); });
      ex.PostDelayed(1ms, [&] { inner.Notify(); });
    }
  }));
  ASSERT_TRUE(inner.Wait(2));
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(self.get().done());
}

TEST(ExecutorTest, ShutdownDropsPendingWorkAndJoins) {
  Executor ex(2);
  std::atomic<bool> pending_ran{false}, finished{false};
  std::vector<TaskHandle> pending = {
      ex.PostDelayed(1h, [&] { pending_ran = true; }),
      ex.PostAt(std::chrono::system_clock::now() + 1h, [&] { pending_ran = true; }),
      ex.PostRepeating(1h, [&] { pending_ran = true; }),
  };
  Signal started;
  TaskHandle running = ex.Post([&] {
    started.Notify();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  ASSERT_TRUE(started.Wait());

  const auto t0 = std::chrono::steady_clock::now();
  ex.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(finished) << "Shutdown returned before the running task ended";
  EXPECT_TRUE(running.done());
  for (const TaskHandle& h : pending) {
    EXPECT_TRUE(h.done());
    EXPECT_TRUE(h.cancelled());
  }
  EXPECT_FALSE(pending_ran);

  std::atomic<bool> late_ran{false};
  TaskHandle late = ex.Post([&] { late_ran = true; });
  EXPECT_TRUE(late.cancelled());
  EXPECT_TRUE(late.done());
  ex.Shutdown();  // again: nothing to do
  EXPECT_FALSE(late_ran);
}

TEST(ExecutorTest, ShutdownFromInsideATask) {
  auto ex = std::make_unique<Executor>(2);
  Signal done;
  ex->Post([&] {
    ex->Shutdown();
    done.Notify();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(ex->Post([] {}).cancelled());
  ex.reset();  // joins the thread that ran the task
}

std::mutex g_panics_mu;
std::vector<std::string>* g_panics = nullptr;

void RecordPanic(const std::string& message) {
  std::lock_guard<std::mutex> l(g_panics_mu);
  if (g_panics) g_panics->push_back(message);
}

TEST(ExecutorTest, ThrowingTaskIsLoggedAndTheExecutorGoesOn) {
  std::vector<std::string> panics;
  {
    std::lock_guard<std::mutex> l(g_panics_mu);
    g_panics = &panics;
  }
  SetExecutorPanicLogger(&RecordPanic);
  {
    Executor ex(1);
    Signal after;
    std::atomic<int> repeats{0};
    TaskHandle h = ex.PostRepeating(1ms, [&] {
      ++repeats;
      throw std::runtime_error("tick failed");
    });
    ex.Post([] { throw std::runtime_error("boom"); });
    ex.Post([] { throw 42; });
    ex.Post([&] { after.Notify(); });
    ASSERT_TRUE(after.Wait());
    while (repeats < 2) std::this_thread::sleep_for(1ms);
    h.CancelAndWait();
  }
  SetExecutorPanicLogger(nullptr);
  std::lock_guard<std::mutex> l(g_panics_mu);
  g_panics = nullptr;
  auto has = [&](const std::string& word) {
    for (const std::string& p : panics) {
      if (p.find(word) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("boom"));
  EXPECT_TRUE(has("unknown exception"));
  EXPECT_TRUE(has("tick failed"));
}

TEST(ExecutorTest, BackgroundExecutorIsOneInstance) {
  EXPECT_EQ(&BackgroundExecutor(), &BackgroundExecutor());
  Signal ran;
  BackgroundExecutor().Post([&] { ran.Notify(); });
  EXPECT_TRUE(ran.Wait());
}

TEST(ParallelForTest, RunsEveryIndexOnce) {
  Executor ex(2);
  struct Case {
    size_t n, threads;
  } cases[] = {{0, 4}, {1, 4}, {5, 1}, {7, 0}, {100, 3}, {1000, 8}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.n);
    ParallelFor(
        c.n, c.threads, [&](size_t i) { runs[i].fetch_add(1); }, ex);
    for (size_t i = 0; i < c.n; ++i)
      EXPECT_EQ(runs[i].load(), 1) << "n " << c.n << " threads " << c.threads << " i " << i;
  }
}

// Three indices that each wait for all three to have started: only the
// caller and both workers together get through.
TEST(ParallelForTest, FreeWorkersJoinTheCaller) {
  Executor ex(2);
  Signal started;
  std::atomic<int> met{0};
  ParallelFor(
      3, 3,
      [&](size_t) {
        started.Notify();
        if (started.Wait(3, 10s)) met.fetch_add(1);
      },
      ex);
  EXPECT_EQ(met.load(), 3);
}

// Called from tasks that hold every worker, or on an executor that is shut
// down, the callers do the work themselves.
TEST(ParallelForTest, EndsWhenNoWorkerIsFree) {
  for (int workers : {1, 2}) {
    Executor ex(workers);
    Signal done;
    std::vector<std::atomic<int>> runs(2 * 50);
    for (int task = 0; task < 2; ++task) {
      ex.Post([&, task] {
        ParallelFor(
            50, 8, [&](size_t i) { runs[task * 50 + i].fetch_add(1); }, ex);
        done.Notify();
      });
    }
    ASSERT_TRUE(done.Wait(2, 10s)) << workers;
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << workers << " " << i;
  }
  Executor shut(1);
  shut.Shutdown();
  std::atomic<int> ran{0};
  ParallelFor(
      10, 4, [&](size_t) { ran.fetch_add(1); }, shut);
  EXPECT_EQ(ran.load(), 10);
}

TEST(CancelTokenTest, WaitForEndsEarlyOnCancel) {
  CancelToken token;
  EXPECT_FALSE(token.WaitFor(5ms));  // timed out
  EXPECT_FALSE(token.cancelled());

  CancelToken copy = token;
  std::thread canceller([copy]() mutable {
    std::this_thread::sleep_for(5ms);
    copy.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  canceller.join();
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(token.WaitFor(0ms));
}

// Every call is made once, whatever the split between the caller and the
// workers, and all have returned when ParallelFor does.
TEST(ParallelForTest, MakesEveryCallOnceAndReturnsWhenAllHave) {
  const struct { size_t n, threads; } cases[] = {{0, 4}, {1, 4}, {5, 1}, {7, 3}, {64, 8}, {3, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " calls, " + std::to_string(c.threads) + " threads");
    std::vector<std::atomic<int>> made(c.n);
    std::atomic<size_t> returned{0};
    ParallelFor(c.n, c.threads, [&](size_t i) {
      std::this_thread::yield();
      ++made[i];
      ++returned;
    });
    EXPECT_EQ(returned.load(), c.n);
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(made[i].load(), 1) << i;
  }
}

// The caller never waits for a worker that has not started: with every
// worker busy it makes the calls itself, and tasks that each run a
// ParallelFor inside a ParallelFor, as many as there are workers, all end.
TEST(ParallelForTest, ABusyPoolOrNestedUseDoesNotStarve) {
  {
    ScopedBusyExecutor busy;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    ParallelFor(
        8, 8, [&](size_t) { elsewhere += std::this_thread::get_id() != caller; }, BackgroundExecutor());
    EXPECT_EQ(elsewhere.load(), 0);
    // One that throws is rethrown once the others are made.
    std::atomic<int> made{0};
    EXPECT_THROW(ParallelFor(
                     6, 6,
                     [&](size_t i) {
                       if (i == 2) throw std::runtime_error("boom");
                       ++made;
                     },
                     BackgroundExecutor()),
                 std::runtime_error);
    EXPECT_EQ(made.load(), 5);
  }
  Signal ended;
  std::atomic<int> inner{0};
  for (int t = 0; t < kBackgroundWorkers; ++t) {
    BackgroundExecutor().Post([&] {
      ParallelFor(4, 4, [&](size_t) { ParallelFor(4, 4, [&](size_t) { ++inner; }); });
      ended.Notify();
    });
  }
  ASSERT_TRUE(ended.Wait(kBackgroundWorkers, 60s));
  EXPECT_EQ(inner.load(), kBackgroundWorkers * 16);
}

// Calls that wait on each other all run at once on threads of their own,
// with the background executor's workers held busy, and every call is made
// once.
TEST(ParallelForTest, BlockingCallsRunAtOnceOnTheirOwnThreads) {
  ScopedBusyExecutor busy;
  for (size_t threads : {1, 5}) {
    SCOPED_TRACE(threads);
    Signal started;
    std::vector<std::atomic<int>> made(threads);
    std::atomic<int> met{0};
    ParallelForBlocking(threads, threads, [&](size_t i) {
      ++made[i];
      started.Notify();
      if (started.Wait(static_cast<int>(threads), 10s)) ++met;
    });
    EXPECT_EQ(met.load(), static_cast<int>(threads));
    for (size_t i = 0; i < threads; ++i) EXPECT_EQ(made[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace qel
