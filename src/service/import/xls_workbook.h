// The workbook stream of an .xls file (BIFF8, Excel 97-2003, and BIFF5,
// Excel 5.0/95): its records read into the import's tables. Each cell as
// the workbook shows it, as the .xlsx reader does: shared and inline
// strings, numbers through their cell's number format
// (service/import/xlsx_format.h) in the workbook's date system, booleans as
// TRUE/FALSE, errors as Excel writes them (#DIV/0!), and formula cells as
// their saved results (numbers, texts, booleans, errors).
//
// Every length and index of a record is checked against the record; the
// tables stay within the import's limits, and what they leave out is noted
// in each table's `left`.
#ifndef QEL_SERVICE_IMPORT_XLS_WORKBOOK_H_
#define QEL_SERVICE_IMPORT_XLS_WORKBOOK_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/import/sheet_rows.h"

namespace qel {

// Why a workbook stream gave no tables (compare with IsError).
const Error& ErrXlsEncrypted();  // a FILEPASS record: the workbook is encrypted
const Error& ErrXlsDamaged();    // no workbook globals where the stream begins

// The tables of the worksheets in the workbook's order, the first 20 read
// and the others skipped (their names kept). A worksheet whose records
// cannot be found is a table without rows, with its `failure`; one that
// breaks off keeps the rows before the break and says so the same way.
// `log` gets a line for each. The sheet library's size refusal once the
// cells would pass it.
Result<std::vector<sheetTable>> xlsReadWorkbook(std::string_view stream, std::vector<std::string>* log);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_XLS_WORKBOOK_H_
