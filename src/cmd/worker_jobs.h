// The jobs a worker process of this executable can run
// (common/worker_process.h): the executable's entry hands this table to
// RunWorkerMain. A job's name is what RunWorker is called with.
#ifndef QEL_CMD_WORKER_JOBS_H_
#define QEL_CMD_WORKER_JOBS_H_

#include "common/worker_process.h"

namespace qel {

const WorkerJobTable& WorkerJobs();

}  // namespace qel

#endif  // QEL_CMD_WORKER_JOBS_H_
