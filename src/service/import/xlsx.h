// The .xlsx reader of the spreadsheet import: the workbook's worksheets in
// order, each cell as the workbook shows it (shared and inline strings,
// booleans, errors, formula results, numbers through their cell's number
// format, service/import/xlsx_format.h).
//
// The archive is read through the bounded reader (common/zip_reader.h):
// at most 200 MiB unpacked in all, counted while the parts inflate. The
// worksheets and the shared strings are inflated and tokenised piece by
// piece (common/xml_tokens.h), never held whole; a shared string is kept
// only as long as a cell may show it.
#ifndef QEL_SERVICE_IMPORT_XLSX_H_
#define QEL_SERVICE_IMPORT_XLSX_H_

#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "service/import/sheet_rows.h"

namespace qel {

// The tables of the first 20 worksheets, skipped tables with the names of
// the others, each with what its reading left out (table.left: cells past
// the limits, formulas without results, the worksheet's notes and
// drawings; chart and macro sheets). Errors: "解析 .xlsx 失败：文件不是有效的
// zip 压缩包..." (an archive that cannot be read), "...文件中没有工作簿（%s）"
// (no workbook part), "...解压后超过 %d MB 上限" (more than 200 MiB
// unpacked), "解析 .xlsx 失败：%v" (anything else that ends the reading) and
// the sheet library's size refusal once the cells read would pass it. A worksheet
// that cannot be opened is left out (a table without rows, its `failure`
// and `fault` set); one that breaks off keeps the rows before the break
// (and says so the same way); both are logged. With `cancel`, a reading it
// ends fails with its error.
Result<std::vector<sheetTable>> readXLSX(std::string_view bytes, const Context* cancel = nullptr);

// The column of a cell reference ("B7" -> 1, "AA3" -> 26); -1 when it has
// no letters or more than three.
int xlsxColumnOf(std::string_view ref);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_XLSX_H_
