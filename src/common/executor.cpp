#include "common/executor.h"
#include "common/executor_test_util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

namespace qel {

namespace internal {

// One posted task. `mu` guards phase, cancelled, runner and fn; the schedule
// fields belong to whoever holds the task at the moment (the poster before it
// is queued, then the executor, then the worker running it).
struct TaskState {
  enum class Phase { kPending, kRunning, kDone };
  enum class When { kNow, kSteady, kWall };

  std::mutex mu;
  std::condition_variable cv;  // phase became kDone
  Phase phase = Phase::kPending;
  bool cancelled = false;
  std::thread::id runner;  // the thread running it, while kRunning
  std::function<void()> fn;

  When when = When::kNow;
  std::chrono::steady_clock::time_point steady_due;
  std::chrono::system_clock::time_point wall_due;
  std::chrono::milliseconds interval{0};  // > 0: repeating
};

}  // namespace internal

namespace {

using internal::TaskState;
using Phase = TaskState::Phase;

// While wall-clock timers are pending the timer thread looks at the wall
// clock at least this often, to follow clock changes and suspends.
constexpr auto kWallRecheck = std::chrono::seconds(1);
// Longer delays are clamped so that deadlines do not overflow.
constexpr auto kMaxDelay = std::chrono::hours(24 * 365 * 100);

std::atomic<void (*)(const std::string&)> g_panic_logger{nullptr};

void ReportPanic(const std::string& what) {
  std::string message = "executor: task threw: " + what;
  if (auto* logger = g_panic_logger.load(std::memory_order_acquire)) {
    logger(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

// Marks a task that will never run as done. Its function is destroyed here,
// outside the task's lock, since what it captures may do anything on the way
// out (even touch this task's handle).
void Finish(TaskState& s, bool cancel) {
  std::function<void()> drop;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.phase != Phase::kPending) return;
    s.phase = Phase::kDone;
    if (cancel) s.cancelled = true;
    drop = std::move(s.fn);
    s.cv.notify_all();
  }
}

std::shared_ptr<TaskState> NewState(std::function<void()> fn) {
  auto s = std::make_shared<TaskState>();
  s->fn = std::move(fn);
  return s;
}

std::chrono::steady_clock::time_point SteadyAfter(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(delay, kMaxDelay);
}

}  // namespace

// --- TaskHandle -------------------------------------------------------------

void TaskHandle::Cancel() const {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->phase == Phase::kDone) return;
    state_->cancelled = true;
    if (state_->phase == Phase::kRunning) return;  // the worker finishes it
  }
  Finish(*state_, true);
}

void TaskHandle::CancelAndWait() const {
  if (!state_) return;
  Cancel();
  std::unique_lock<std::mutex> l(state_->mu);
  if (state_->phase == Phase::kRunning && state_->runner == std::this_thread::get_id()) return;
  state_->cv.wait(l, [&] { return state_->phase == Phase::kDone; });
}

bool TaskHandle::done() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->phase == Phase::kDone;
}

bool TaskHandle::cancelled() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->cancelled;
}

// --- Executor ---------------------------------------------------------------

Executor::Executor(int threads) {
  threads = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(threads) + 1);
  threads_.emplace_back([this] { TimerLoop(); });
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

Executor::~Executor() {
  Shutdown();
  // Only the thread running the destructor can be left (destroyed from one of
  // its own tasks, which callers must not do); it must not be joined by itself.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

TaskHandle Executor::Post(std::function<void()> fn) {
  auto s = NewState(std::move(fn));
  return Enqueue(std::move(s));
}

TaskHandle Executor::PostDelayed(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto s = NewState(std::move(fn));
  s->when = TaskState::When::kSteady;
  s->steady_due = SteadyAfter(delay);
  return Enqueue(std::move(s));
}

TaskHandle Executor::PostAt(std::chrono::system_clock::time_point when, std::function<void()> fn) {
  auto s = NewState(std::move(fn));
  s->when = TaskState::When::kWall;
  s->wall_due = when;
  return Enqueue(std::move(s));
}

TaskHandle Executor::PostRepeating(std::chrono::milliseconds interval, std::function<void()> fn) {
  auto s = NewState(std::move(fn));
  s->interval = std::clamp<std::chrono::milliseconds>(interval, std::chrono::milliseconds(1), kMaxDelay);
  s->when = TaskState::When::kSteady;
  s->steady_due = SteadyAfter(s->interval);
  return Enqueue(std::move(s));
}

TaskHandle Executor::Enqueue(StatePtr state) {
  bool accepted;
  {
    std::lock_guard<std::mutex> l(mu_);
    accepted = !stopping_;
    if (accepted) ScheduleLocked(state);
  }
  if (!accepted) Finish(*state, true);
  return TaskHandle(std::move(state));
}

void Executor::ScheduleLocked(const StatePtr& state) {
  switch (state->when) {
    case TaskState::When::kSteady:
      if (state->steady_due > Steady::now()) {
        steady_timers_.emplace(state->steady_due, state);
        timer_cv_.notify_one();
        return;
      }
      break;
    case TaskState::When::kWall:
      if (state->wall_due > Wall::now()) {
        wall_timers_.emplace(state->wall_due, state);
        timer_cv_.notify_one();
        return;
      }
      break;
    case TaskState::When::kNow:
      break;
  }
  ready_.push_back(state);
  work_cv_.notify_one();
}

void Executor::TimerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    const auto now = Steady::now();
    const auto wall_now = Wall::now();
    size_t moved = 0;
    while (!steady_timers_.empty() && steady_timers_.begin()->first <= now) {
      ready_.push_back(std::move(steady_timers_.begin()->second));
      steady_timers_.erase(steady_timers_.begin());
      ++moved;
    }
    while (!wall_timers_.empty() && wall_timers_.begin()->first <= wall_now) {
      ready_.push_back(std::move(wall_timers_.begin()->second));
      wall_timers_.erase(wall_timers_.begin());
      ++moved;
    }
    if (moved == 1) work_cv_.notify_one();
    if (moved > 1) work_cv_.notify_all();

    auto wake = Steady::time_point::max();
    if (!steady_timers_.empty()) wake = steady_timers_.begin()->first;
    if (!wall_timers_.empty()) {
      auto left = std::min<Wall::duration>(wall_timers_.begin()->first - wall_now, kWallRecheck);
      wake = std::min(wake, now + std::chrono::duration_cast<Steady::duration>(left));
    }
    if (wake == Steady::time_point::max()) {
      timer_cv_.wait(l);
    } else {
      timer_cv_.wait_until(l, wake);
    }
  }
}

void Executor::WorkerLoop() {
  for (;;) {
    StatePtr s;
    {
      std::unique_lock<std::mutex> l(mu_);
      work_cv_.wait(l, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      s = std::move(ready_.front());
      ready_.pop_front();
    }
    Run(s);
  }
}

void Executor::Run(const StatePtr& state) {
  TaskState& s = *state;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.phase != Phase::kPending) return;  // cancelled while queued
    s.phase = Phase::kRunning;
    s.runner = std::this_thread::get_id();
  }
  try {
    s.fn();
  } catch (const std::exception& e) {
    ReportPanic(e.what());
  } catch (...) {
    ReportPanic("unknown exception");
  }

  bool again;
  {
    std::lock_guard<std::mutex> l(s.mu);
    again = s.interval.count() > 0 && !s.cancelled;
    if (again) {
      s.phase = Phase::kPending;
      s.runner = std::thread::id();
    }
  }
  if (!again) {
    // Still kRunning, so nobody else touches fn: release what it captured
    // before waiters hear that the task is done.
    s.fn = nullptr;
    std::lock_guard<std::mutex> l(s.mu);
    s.runner = std::thread::id();
    s.phase = Phase::kDone;
    s.cv.notify_all();
    return;
  }

  // Next tick on the original grid; ticks already missed are skipped.
  const auto now = Steady::now();
  s.steady_due += s.interval;
  if (s.steady_due <= now) s.steady_due = now + s.interval;
  {
    std::lock_guard<std::mutex> l(mu_);
    again = !stopping_;
    if (again) ScheduleLocked(state);
  }
  if (!again) Finish(s, true);
}

void Executor::Shutdown() {
  std::vector<StatePtr> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      stopping_ = true;
      dropped.assign(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
      for (auto& [due, s] : steady_timers_) dropped.push_back(std::move(s));
      for (auto& [due, s] : wall_timers_) dropped.push_back(std::move(s));
      ready_.clear();
      steady_timers_.clear();
      wall_timers_.clear();
    }
    work_cv_.notify_all();
    timer_cv_.notify_all();
  }
  for (const StatePtr& s : dropped) Finish(*s, true);
  dropped.clear();

  std::lock_guard<std::mutex> l(join_mu_);
  for (std::thread& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

// --- the process-wide executor ----------------------------------------------

namespace {
std::mutex g_background_mu;
Executor* g_background = nullptr;  // never deleted: outlives every static user
bool g_background_shut = false;
}  // namespace

Executor& BackgroundExecutor() {
  std::lock_guard<std::mutex> l(g_background_mu);
  if (g_background == nullptr) {
    g_background = new Executor(kBackgroundWorkers);
    // A late first use after exit began gets an executor that drops work.
    if (g_background_shut) g_background->Shutdown();
  }
  return *g_background;
}

void ShutdownBackgroundExecutor() {
  Executor* e;
  {
    std::lock_guard<std::mutex> l(g_background_mu);
    g_background_shut = true;
    e = g_background;
  }
  if (e != nullptr) e->Shutdown();
}

Executor& ParallelExecutor() {
  static Executor* pool =  // never deleted: outlives every static user
      new Executor(std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1));
  return *pool;
}

void ParallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn, Executor& executor) {
  threads = std::min(threads, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // Shared with the helper tasks, which may start after the call has
  // returned: every index is taken by then, and they leave without calling fn.
  struct Loop {
    const std::function<void(size_t)>* fn;
    size_t n;
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;  // done reached n
    size_t done = 0;             // guarded by mu
    std::exception_ptr thrown;   // the first call that threw; guarded by mu

    void Work() noexcept {
      size_t ran = 0;
      std::exception_ptr first;
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        try {
          (*fn)(i);
        } catch (...) {
          if (!first) first = std::current_exception();  // and on with the calls left
        }
        ++ran;
      }
      if (ran == 0) return;
      std::lock_guard<std::mutex> l(mu);
      if (first && !thrown) thrown = first;
      done += ran;
      if (done == n) cv.notify_all();
    }
  };
  auto loop = std::make_shared<Loop>();
  loop->fn = &fn;
  loop->n = n;
  std::vector<TaskHandle> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.push_back(executor.Post([loop] { loop->Work(); }));
  loop->Work();
  // Every index is taken: helpers that have not started are not needed.
  for (const TaskHandle& h : helpers) h.Cancel();
  std::unique_lock<std::mutex> l(loop->mu);
  loop->cv.wait(l, [&] { return loop->done == n; });
  if (loop->thrown) std::rethrow_exception(loop->thrown);
}

void ParallelForBlocking(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  threads = std::min(threads, n);
  if (threads <= 1) return ParallelFor(n, 1, fn);
  Executor workers(static_cast<int>(threads - 1));
  ParallelFor(n, threads, fn, workers);
}

void SetExecutorPanicLogger(void (*logger)(const std::string& message)) {
  g_panic_logger.store(logger, std::memory_order_release);
}

// --- CancelToken ------------------------------------------------------------

struct CancelToken::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::Cancel() {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->cancelled = true;
  state_->cv.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->cancelled;
}

bool CancelToken::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return state_->cancelled; });
}

}  // namespace qel
