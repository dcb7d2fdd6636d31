#include "cmd/worker_jobs.h"

#include "service/import/pdf.h"
#include "service/import/xls.h"

namespace qel {

const WorkerJobTable& WorkerJobs() {
  static const WorkerJobTable* jobs = new WorkerJobTable{
      {"pdf.images", pdfImagesWorkerJob},  // the PDF import's pictures (qpdf)
      {"pdf.text", pdfTextWorkerJob},      // the PDF import's text (the reader and the layout)
      {"xls", xlsWorkerJob},               // the .xls reader
  };
  return *jobs;
}

}  // namespace qel
