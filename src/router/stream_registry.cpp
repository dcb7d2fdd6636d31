/*
 * Counts the tickets out under one mutex, so that a stop can refuse new ones, cancel the shared
 * context and wait for the count to reach zero.
 */
#include "router/stream_registry.h"

namespace qel {

StreamRegistry::StreamRegistry() : root_(Context::WithCancel(Context::Background())) {}

std::shared_ptr<void> StreamRegistry::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return nullptr;
  ++active_;
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) {
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  });
}

void StreamRegistry::StopAll(std::chrono::steady_clock::duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Set under the lock Enter takes, so no ticket slips in after the cancel.
  stopping_ = true;
  root_.second();
  cv_.wait_for(lock, limit, [this] { return active_ == 0; });
}

void StreamRegistry::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace qel
