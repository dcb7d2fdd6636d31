#include "cmd/worker_jobs.h"

#include "service/import/pdf.h"
#include "service/import/xls.h"

namespace qel {

const WorkerJobTable& WorkerJobs() {
  static const WorkerJobTable* jobs = new WorkerJobTable{
      {"pdf.images", PDFImagesWorkerJob},  // the PDF import's pictures (qpdf)
      {"pdf.text", PDFTextWorkerJob},      // the PDF import's text (the reader and the layout)
      {"xls", XLSWorkerJob},               // the .xls reader
  };
  return *jobs;
}

}  // namespace qel
