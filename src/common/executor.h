// A small pool of background threads with timers and cancellation, for
// delayed and periodic work (boot steps, debounces, hourly ticks).
//
//   TaskHandle tick = BackgroundExecutor().PostRepeating(1h, [] { Rotate(); });
//   ...
//   tick.CancelAndWait();
//
// Tasks run on one of the pool's threads; with more than one thread, tasks
// due at the same time may run in parallel. A task that throws is caught and
// logged, and the pool goes on. Shutdown() drops what has not started and
// joins the threads.
#ifndef QEL_COMMON_EXECUTOR_H_
#define QEL_COMMON_EXECUTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel {

namespace internal {
struct TaskState;
}  // namespace internal

// Refers to one posted task; copies refer to the same task, and a const one
// can still cancel it. A handle may outlive its executor.
class TaskHandle {
 public:
  // Refers to no task: done(), not cancelled(), Cancel() does nothing.
  TaskHandle() = default;

  // A task that has not started never runs; a repeating one is not run
  // again. A run in progress is not interrupted and not waited for.
  void Cancel() const;
  // Cancel(), then wait for a run in progress to end. Called from inside the
  // task itself it does not wait (that would never end).
  void CancelAndWait() const;

  // The task will not run (again) and is not running: it ran to the end, or
  // was cancelled or dropped by shutdown and no run is in progress.
  bool done() const;
  // Cancel() was called before the task finished, or the executor dropped it
  // (posted after shutdown, or pending at shutdown).
  bool cancelled() const;

 private:
  friend class Executor;
  explicit TaskHandle(std::shared_ptr<internal::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::TaskState> state_;
};

class Executor {
 public:
  // Starts `threads` workers (at least one) and a timer thread.
  explicit Executor(int threads);
  // Shutdown().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn as soon as a worker is free. Tasks posted from one thread start
  // in the order they were posted.
  TaskHandle Post(std::function<void()> fn);
  // Runs fn once `delay` has passed (measured on the steady clock).
  TaskHandle PostDelayed(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn once the wall clock reaches `when` ("at the top of the hour").
  // Follows changes to the wall clock and suspends to within about a second.
  TaskHandle PostAt(std::chrono::system_clock::time_point when, std::function<void()> fn);
  // Runs fn every `interval` (at least 1 ms), the first time one interval
  // from now, until cancelled. Runs of one task never overlap; ticks missed
  // while a run took too long are skipped, not made up.
  TaskHandle PostRepeating(std::chrono::milliseconds interval, std::function<void()> fn);

  // Stops accepting work (later posts are dropped and their handles report
  // cancelled), drops every task that has not started, timers included, lets
  // the runs in progress end, and joins the threads. Idempotent. Called from
  // inside a task it does all but the join of its own thread, which the
  // destructor then does.
  void Shutdown();

 private:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  using StatePtr = std::shared_ptr<internal::TaskState>;

  TaskHandle Enqueue(StatePtr state);
  void ScheduleLocked(const StatePtr& state);
  void WorkerLoop();
  void TimerLoop();
  void Run(const StatePtr& state);

  std::mutex mu_;
  std::condition_variable work_cv_;   // ready_ not empty, or stopping_
  std::condition_variable timer_cv_;  // timers changed, or stopping_
  bool stopping_ = false;
  std::deque<StatePtr> ready_;
  // Due times; equal keys keep their insertion order.
  std::multimap<Steady::time_point, StatePtr> steady_timers_;
  std::multimap<Wall::time_point, StatePtr> wall_timers_;

  std::mutex join_mu_;  // one Shutdown joins at a time
  std::vector<std::thread> threads_;
};

// The process-wide executor (kBackgroundWorkers workers), made on first use. Any code may post
// to it. The server's exit does not shut it down: it closes the vault, which
// cancels that vault's own timers, and what still runs ends with the process.
inline constexpr int kBackgroundWorkers = 4;
Executor& BackgroundExecutor();

// The pool that ParallelFor runs on unless told otherwise: one worker fewer
// than the processor has cores (at least one), made on first use and never
// shut down (idle, it holds nothing). Kept apart from BackgroundExecutor(),
// whose tasks may block for long, so that a loop finds its workers free.
Executor& ParallelExecutor();

// fn(i) for every i in [0, n), on up to `threads` threads at once: the
// caller's, and workers of `executor` as they come free, each taking the
// next index when it is done with one. The caller takes indices too, so the
// call ends even when no worker is ever free (called from a task of the same
// executor, or after shutdown). Returns once every fn(i) has returned; a
// call that throws does not stop the others, and the first exception is
// rethrown on the caller once all have returned.
void ParallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn,
                 Executor& executor = ParallelExecutor());

// ParallelFor for calls that mostly wait (downloads, requests to a
// provider): up to `threads` at once, on workers made for this call alone
// and joined before it returns, so that the waits never hold the workers
// of ParallelExecutor() or BackgroundExecutor().
void ParallelForBlocking(size_t n, size_t threads, const std::function<void(size_t)>& fn);


// A flag a long job polls or sleeps on, shared by every copy.
//
//   CancelToken stop;
//   executor.Post([stop] { while (!stop.WaitFor(100ms)) Step(); });
//   stop.Cancel();
class CancelToken {
 public:
  CancelToken();

  void Cancel();
  bool cancelled() const;
  // Sleeps up to `timeout`, returning early once cancelled. True when the
  // token is cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel

#endif  // QEL_COMMON_EXECUTOR_H_
