// The spreadsheet import: one uploaded .xlsx, .xls or CSV file becomes a new
// spreadsheet of the sheet library (never a document). The kind is told by
// the bytes before the name; every worksheet is read into rows of cell
// texts within fixed limits, blank edge rows are dropped, and the result is
// saved as the sheet library's JSON under a name no file has yet.
//
// The readers: service/import/xlsx.h (.xlsx), service/import/xls.h (.xls,
// in a worker process), readCSV below.
#ifndef QEL_SERVICE_IMPORT_EXCEL_H_
#define QEL_SERVICE_IMPORT_EXCEL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "service/import/import_result.h"
#include "service/import/sheet_rows.h"

namespace qel {

struct VaultSession;

// The kind of an upload (the log shows its number).
enum tableKind { kTableUnknown = 0, kTableXLSX = 1, kTableXLS = 2, kTableCSV = 3 };

// ZIP signature first, then the OLE2 compound file, then a name ending
// ".csv" (lower-cased).
tableKind sniffTableKind(std::string_view name, std::string_view bytes);

// How a CSV file's bytes were read.
struct textDecoding {
  std::string charset;  // "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE", "GB18030", "Windows-1252"
  size_t replaced = 0;  // byte sequences that became U+FFFD
};

// The text of a CSV file: UTF-8 with its mark (invalid bytes as U+FFFD);
// UTF-32 or UTF-16 with their marks, or without one when their NUL bytes
// show them; UTF-8; GB18030 where the bytes read as Chinese text (invalid
// ones as U+FFFD); else Windows-1252 (Latin text from an 8-bit code page).
Result<std::string> decodeTextBytes(std::string_view bytes, textDecoding* how = nullptr);

// iconv of the whole text from `charset` to UTF-8; a sequence it cannot
// convert becomes U+FFFD (counted in *replaced) and is passed over by
// `bad_step` bytes.
Result<std::string> convertToUTF8(std::string_view bytes, const char* charset, size_t bad_step, size_t* replaced);

// One table without a name: RFC 4180 records with a comma separator,
// records of any length, lenient quotes, empty lines skipped.
Result<std::vector<sheetTable>> readCSV(std::string_view bytes);

// The spreadsheet name (library-relative, without extension) for an upload
// named `name` into the library folder `dst_dir`: "<dst_dir>/<base>" or
// "<base> (N)" when taken; the library root when the folder is refused;
// "导入表格" for a base that is empty or cannot be a name.
Result<std::string> sheetImportDestination(const VaultSession& session, std::string_view dst_dir,
                                           std::string_view name);

// The importer of POST /api/import/excel (`sub_dir` is not used). The
// result's failures list, for each worksheet (as `url` its name, the
// file's name for CSV), whatever of it was not imported
// (sheetLeftOutReasons: the worksheet itself past the twentieth or when it
// cannot be read, rows and columns past the limits, cut cells, formulas
// without results, comments, drawings); a workbook with nothing
// to import is refused ("未提取到任何表格内容（文件可能为空）", or the DOCTYPE
// refusal when that is what kept its worksheets out). The reading stops
// with ctx's error once it ends.
Result<ImportResult> ImportExcel(const Context& ctx, const VaultSession& session, std::string_view name,
                                 std::string_view dst_dir, std::string_view sub_dir, std::string_view bytes);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_EXCEL_H_
