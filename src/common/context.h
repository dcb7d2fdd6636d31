// A request or job context: a cancellation signal and an optional deadline.
// A child made from a context ends when its parent ends, or earlier by its
// own cancel or deadline.
#ifndef QEL_COMMON_CONTEXT_H_
#define QEL_COMMON_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"

namespace qel {

// Errors a context reports once it is done.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that is also cancelled by the returned function.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that ends at the earlier of its parent's deadline and now + d.
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration d);
  // A child that carries `value` under `key` (any address unique to its
  // user); it ends with its parent.
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

  // The value of the nearest context up the chain that carries `key`; null
  // when none does.
  std::shared_ptr<void> Value(const void* key) const;

  // ok() while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The deadline, or Clock::time_point::max() when there is none.
  Clock::time_point Deadline() const;
  // Sleeps up to d; returns false early when the context ends first.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qel

#endif  // QEL_COMMON_CONTEXT_H_
