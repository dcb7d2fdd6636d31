// For tests only: one-shot timers that fire only when the test moves their
// clock, on the thread that moves it. Header-only.
//
//   FakeTimers timers;
//   deps.start_timer = [&](milliseconds d, std::function<void()> fn) { return timers.Start(d, std::move(fn)); };
//   timers.Advance(seconds(30));  // runs what fell due
#ifndef QEL_COMMON_FAKE_TIMERS_H_
#define QEL_COMMON_FAKE_TIMERS_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qel {

class FakeTimers {
 public:
  using milliseconds = std::chrono::milliseconds;

  // Arms fn to run once the clock has moved by delay; the result stops it.
  std::function<void()> Start(milliseconds delay, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    auto stopped = std::make_shared<bool>(false);
    timers_.push_back({now_ + delay, std::move(fn), stopped});
    return [this, stopped] {
      std::lock_guard<std::mutex> lock(mu_);
      *stopped = true;
    };
  }
  // Moves the clock and runs what fell due, on this thread.
  void Advance(milliseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ += d;
      auto it = std::stable_partition(timers_.begin(), timers_.end(),
                                      [&](const Timer& t) { return t.due > now_ && !*t.stopped; });
      for (auto i = it; i != timers_.end(); ++i) {
        if (!*i->stopped) due.push_back(std::move(i->fn));
      }
      timers_.erase(it, timers_.end());
    }
    for (auto& fn : due) fn();
  }
  // The time the clock has been moved by.
  milliseconds Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // The delays still to wait of the armed timers, shortest first.
  std::vector<milliseconds> Armed() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<milliseconds> out;
    for (const Timer& t : timers_) {
      if (!*t.stopped) out.push_back(t.due - now_);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Timer {
    milliseconds due;
    std::function<void()> fn;
    std::shared_ptr<bool> stopped;
  };
  std::mutex mu_;
  milliseconds now_{0};
  std::vector<Timer> timers_;
};

}  // namespace qel

#endif  // QEL_COMMON_FAKE_TIMERS_H_
