// The import routes: one uploaded file per request (multipart fields
// `file`, `dst_dir`, `sub_dir`) handed to an importer, answered with its
// ImportResult (service/import/import_result.h).
//
// Every route takes the same steps, in this order, the first failing one
// answering:
//   1. the body is capped at the route's limit + 1024 bytes (the route-table
//      row, with own_oversize: a larger body arrives without any field);
//   2. `dst_dir`, trimmed: 400 "请提供目标目录" when required and empty;
//   3. `sub_dir`, trimmed;
//   4. the file part: 400 with the route's missing-file text;
//   5. the lower-cased file name's extension: 400 with the route's text;
//   6. the size, 1 byte to the limit: 400 with the route's size text;
//   7. for the Word, spreadsheet and PDF imports, one of the few import
//      slots (service/import/import_gate.h): 503 "服务器正忙于其它导入，请稍后
//      再试" when none comes free in time;
//   8. the importer, under the request's context: its error answers 400
//      "导入失败: {{detail}}" with its text translated for the request's
//      language;
//   9. 200 with the result, its failures' reasons translated the same way.
#ifndef QEL_CONTROLLER_IMPORT_H_
#define QEL_CONTROLLER_IMPORT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "service/import/import_result.h"

namespace qel {

inline constexpr size_t kMaxImportMarkdown = size_t{5} << 20;  // 5 MiB
inline constexpr size_t kMaxImportWord = size_t{20} << 20;     // 20 MiB
inline constexpr size_t kMaxImportPDF = size_t{20} << 20;      // 20 MiB
inline constexpr size_t kMaxImportExcel = size_t{10} << 20;    // 10 MiB
// A form's other parts and headers fit in the 1024 bytes over the limit.
inline constexpr size_t kImportFormOverhead = 1024;

// POST /api/import: a .md or .markdown file of up to 5 MiB.
Response HandleImportMarkdown(const Request& req);

// POST /api/import/pdf: a .pdf file of up to 20 MiB.
Response HandleImportPDF(const Request& req);

// POST /api/import/word: a .docx file of up to 20 MiB; a name ending in
// .doc gets its own refusal.
Response HandleImportWord(const Request& req);

// POST /api/import/excel: an .xlsx, .xls or .csv file of up to 10 MiB
// becomes a spreadsheet; `dst_dir` (a folder of the sheet library) may be
// empty.
Response HandleImportExcel(const Request& req);

// What one import route's steps differ in: each route above is one of
// these, run by RunImportSteps. The texts come worded for the request.
struct ImportSteps {
  std::string kind;  // the log's word ("pdf", "word"); empty: the route logs nothing of its own
  size_t limit = 0;  // the file's largest size in bytes
  bool dst_required = true;
  // The importer parses the file (Word, spreadsheet, PDF): it runs in one of
  // the few import slots (service/import/import_gate.h).
  bool takes_slot = false;
  std::function<std::string(const Request&)> missing_file;
  // The refusal of a lower-cased file name, empty when it is accepted.
  std::function<std::string(const Request&, std::string_view lower_name)> check_ext;
  std::function<std::string(const Request&)> bad_size;
  Importer importer;
};

// The steps above for one route, with a log line for each outcome
// ("[import] <kind> ...") when the route has a kind.
Response RunImportSteps(const Request& req, const ImportSteps& steps);

}  // namespace qel

#endif  // QEL_CONTROLLER_IMPORT_H_
