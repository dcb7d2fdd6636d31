#include "common/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

const Error& ErrCanceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

// Cancellation flows from a parent to its children through a list of weak
// references that the parent walks when it is cancelled.
struct Context::State {
  std::shared_ptr<State> parent;
  Clock::time_point deadline = Clock::time_point::max();
  std::atomic<bool> canceled{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<State>> children;
  // Set once at creation (WithValue), read-only afterwards.
  const void* key = nullptr;
  std::shared_ptr<void> value;

  void Cancel() {
    if (canceled.exchange(true)) return;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
  }

  bool IsCanceled() const {
    for (const State* s = this; s; s = s->parent.get()) {
      if (s->canceled.load()) return true;
    }
    return false;
  }
};

// A context with no state never ends: Background() costs nothing (every
// request gets one).
Context Context::Background() { return Context(nullptr); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weak = s;
  auto cancel = [weak] {
    if (auto p = weak.lock()) p->Cancel();
  };
  if (!parent.state_) return {Context(s), cancel};
  s->parent = parent.state_;
  s->deadline = parent.state_->deadline;
  {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    // A parent that lives long (the server's, every request's context
    // descends from it) sees many children come and go: the gone ones are
    // dropped whenever the list would grow, which keeps it within about
    // twice the live ones.
    std::vector<std::weak_ptr<State>>& kids = parent.state_->children;
    if (kids.size() == kids.capacity()) {
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
    }
    kids.push_back(s);
  }
  if (parent.state_->IsCanceled()) s->Cancel();
  return {Context(s), cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Clock::duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  Clock::time_point when = Clock::now() + d;
  if (when < ctx.state_->deadline) ctx.state_->deadline = when;
  return {ctx, cancel};
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  Context child = WithCancel(parent).first;
  child.state_->key = key;
  child.state_->value = std::move(value);
  return child;
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key && s->value) return s->value;
  }
  return nullptr;
}

Error Context::Err() const {
  if (!state_) return Error();
  if (state_->IsCanceled()) return ErrCanceled();
  if (Clock::now() >= state_->deadline) return ErrDeadlineExceeded();
  return Error();
}

Context::Clock::time_point Context::Deadline() const {
  return state_ ? state_->deadline : Clock::time_point::max();
}

bool Context::SleepFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  Clock::time_point until = Clock::now() + d;
  if (state_->deadline < until) until = state_->deadline;
  // Wake on our own cancellation or poll ancestors in short steps.
  std::unique_lock<std::mutex> lock(state_->mu);
  while (Clock::now() < until) {
    if (state_->IsCanceled()) return false;
    auto step = std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50));
    state_->cv.wait_for(lock, step);
  }
  return Err().ok();
}

}  // namespace qel
