// The .xls (Excel 97-2003 and 5.0/95) reader of the spreadsheet import:
// the compound file (service/import/xls_container.h) and its workbook
// stream's records (service/import/xls_workbook.h), read in a worker
// process of this executable (common/worker_process.h), so that whatever a
// damaged file does to the reading, the server goes on. The worker gets
// the bytes on its standard input and sends back the tables it read
// (already within the import's limits, with what they left out) in a small
// framing of its own.
#ifndef QEL_SERVICE_IMPORT_XLS_H_
#define QEL_SERVICE_IMPORT_XLS_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/worker_process.h"
#include "service/import/sheet_rows.h"

namespace qel {

// The limits of one .xls worker: 1 GiB, 30 s of processor time, killed
// after 30 s.
WorkerLimits xlsWorkerLimits();

// The tables of the first 20 worksheets, skipped tables with the names of
// the others, each with what its reading left out. Errors: "该文件设有打开密码
// ..." (an encrypted workbook), "该文件不是 Excel 工作簿..." (a compound file
// without one, such as a Word document), "解析 .xls 失败（文件可能损坏）..."
// (a file that does not hold together, or a worker that crashed, hung or
// answered nonsense), the sheet library's size refusal; the error of
// `cancel` once it ends (the worker is then stopped).
Result<std::vector<sheetTable>> readXLS(std::string_view bytes, const Context* cancel = nullptr);

// The worker's job "xls": the file's bytes -> the framed tables.
Result<std::string> XLSWorkerJob(std::string_view bytes);

// The framing of the tables the worker sends, and its reading (an error
// for anything malformed).
std::string xlsEncodeTables(const std::vector<sheetTable>& tables, const std::vector<std::string>& log);
Result<std::vector<sheetTable>> xlsDecodeTables(std::string_view data, std::vector<std::string>* log);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_XLS_H_
