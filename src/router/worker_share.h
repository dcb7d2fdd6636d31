// A share of the server's workers: how many requests of one kind may hold a
// worker at once. The server keeps two, one for the long-running routes
// (their handlers call models, stream, import) and one for the plain
// routes' bodies while they arrive, so that neither kind can take every
// worker and a request without a body always finds one.
#ifndef QEL_ROUTER_WORKER_SHARE_H_
#define QEL_ROUTER_WORKER_SHARE_H_

#include <atomic>
#include <cstddef>
#include <memory>

namespace qel {

class WorkerShare {
 public:
  explicit WorkerShare(size_t limit) : limit_(limit) {}

  WorkerShare(const WorkerShare&) = delete;
  WorkerShare& operator=(const WorkerShare&) = delete;

  // A place, given back when the last copy of it goes; null when all are
  // taken. The share must outlive its places.
  std::shared_ptr<void> TryEnter();

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The share a kind of request gets when its option is 0: a quarter of the
// workers, at least one.
size_t DefaultWorkerShare(size_t threads);

}  // namespace qel

#endif  // QEL_ROUTER_WORKER_SHARE_H_
