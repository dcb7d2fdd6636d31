// What tests change of the worker processes (common/worker_process.h).
#ifndef QEL_COMMON_WORKER_PROCESS_TEST_UTIL_H_
#define QEL_COMMON_WORKER_PROCESS_TEST_UTIL_H_

#include <optional>
#include <string>

#include "common/worker_process.h"

namespace qel {

// For tests: while it lives, RunWorker of `job` runs the job `instead`,
// and with `limits` when they are given (a job that hangs, with a short
// timeout). Process-wide; tests that make one do not run in parallel with
// others that start the same job.
class ScopedWorkerSwap {
 public:
  ScopedWorkerSwap(std::string job, std::string instead, std::optional<WorkerLimits> limits = std::nullopt);
  ~ScopedWorkerSwap();
  ScopedWorkerSwap(const ScopedWorkerSwap&) = delete;
  ScopedWorkerSwap& operator=(const ScopedWorkerSwap&) = delete;

 private:
  std::string job_;
};

}  // namespace qel

#endif  // QEL_COMMON_WORKER_PROCESS_TEST_UTIL_H_
