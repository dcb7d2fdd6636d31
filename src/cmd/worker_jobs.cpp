#include "cmd/worker_jobs.h"

namespace qel {

const WorkerJobTable& WorkerJobs() {
  static const WorkerJobTable* jobs = new WorkerJobTable{};
  return *jobs;
}

}  // namespace qel
