#include "cmd/worker_jobs.h"

#include "service/import/xls.h"

namespace qel {

const WorkerJobTable& WorkerJobs() {
  static const WorkerJobTable* jobs = new WorkerJobTable{
      {"xls", xlsWorkerJob},  // the .xls reader (FreeXL)
  };
  return *jobs;
}

}  // namespace qel
