// A value that is installed once at start-up and read by many threads after
// that: the hooks through which a wing calls the wings above it, filled by
// the command layer (cmd/wiring.cpp). Readers get a copy, so a value
// replaced later (a test installing its own) never changes under a caller.
//
//   Installed<DocumentsHooks>& Hooks() { static auto* h = new Installed<DocumentsHooks>; return *h; }
//   Hooks().Set(hooks);                   // at start-up
//   DocumentsHooks now = Hooks().Get();   // anywhere, any thread
#ifndef QEL_COMMON_INSTALLED_H_
#define QEL_COMMON_INSTALLED_H_

#include <mutex>
#include <utility>

namespace qel {

template <typename T>
class Installed {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
  }
  T Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;  // held only to copy the value in or out
  T value_{};
};

}  // namespace qel

#endif  // QEL_COMMON_INSTALLED_H_
