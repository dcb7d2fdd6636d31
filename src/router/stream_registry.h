// The chunked bodies under way. Stop() ends them all (their context is
// cancelled) and waits for them before the library stops: the library calls
// no content provider once its stop has begun, so a body whose handler had
// returned would otherwise go out cut off. Once stopping, no new one starts.
#ifndef QEL_ROUTER_STREAM_REGISTRY_H_
#define QEL_ROUTER_STREAM_REGISTRY_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/context.h"

namespace qel {

class StreamRegistry {
 public:
  StreamRegistry();

  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // A ticket for one more body, released when the library is done with the
  // reply (whether or not it ever ran the body); null once stopping.
  std::shared_ptr<void> Enter();

  // The context every body's own context descends from.
  const Context& ctx() const { return root_.first; }

  // Ends every body and waits up to `limit` for them to finish.
  void StopAll(std::chrono::steady_clock::duration limit);

  // Waits until no ticket is held (the server is destroyed after that).
  void Drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  bool stopping_ = false;
  std::pair<Context, std::function<void()>> root_;  // and its cancel
};

}  // namespace qel

#endif  // QEL_ROUTER_STREAM_REGISTRY_H_
