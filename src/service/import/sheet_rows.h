// The worksheets of a spreadsheet import as its readers (service/import/
// xlsx.h, xls.h, the CSV reader of excel.h) fill them: rows of cell texts
// within fixed limits, the budget that keeps the JSON they make under the
// sheet library's limit, and that JSON.
#ifndef QEL_SERVICE_IMPORT_SHEET_ROWS_H_
#define QEL_SERVICE_IMPORT_SHEET_ROWS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace qel {

inline constexpr int kMaxSheetTables = 20;
inline constexpr size_t kMaxSheetRows = 20'000;
inline constexpr size_t kMaxSheetCells = 256;      // per row
inline constexpr size_t kMaxSheetCellRunes = 2'000;
// The largest spreadsheet JSON the import makes: the sheet library's own
// limit (SaveSheet), which the import checks while it reads.
inline constexpr size_t kMaxSheetJSON = size_t{20} << 20;

// One cell that is not empty, at its column.
struct sheetCell {
  int col = 0;
  std::string text;
};

// One row: only its non-empty cells are held, in column order.
struct sheetRow {
  std::vector<sheetCell> cells;
  bool blank = true;  // every cell empty after trimming white space
};

// What the reading of one worksheet left out besides a `failure`: the
// reply lists each (sheetLeftOutReasons).
struct sheetLeftOut {
  size_t rows = 0;         // the worksheet's rows, to its last non-empty cell, once past kMaxSheetRows
  size_t columns = 0;      // its columns, to the right-most non-empty cell, once past kMaxSheetCells
  size_t cut_cells = 0;    // cells cut at kMaxSheetCellRunes (appendSheetRow counts them)
  size_t no_result = 0;    // formula cells without a saved result, left empty
  size_t comments = 0;     // notes and comments
  size_t drawings = 0;     // pictures, charts and shapes on the worksheet
  bool not_cells = false;  // a chart sheet, macro sheet or module: nothing of it imported

  bool any() const {
    return rows > 0 || columns > 0 || cut_cells > 0 || no_result > 0 || comments > 0 || drawings > 0 || not_cells;
  }
};

// One worksheet as read.
struct sheetTable {
  std::string Name;  // empty for CSV
  std::vector<sheetRow> Rows;
  bool Skip = false;  // a worksheet beyond the twentieth: not imported
  // When the worksheet is not read whole: why, as the reply lists it (left
  // out, cut after a row, bytes that could not be decoded), and the
  // reading's error behind it.
  std::string failure;
  Error fault;
  sheetLeftOut left;
};

// The bytes of spreadsheet JSON the cells read so far of one import will
// take, counted as they are added, so that a file whose cells would pass
// kMaxSheetJSON is refused while it is read (a short text repeated in
// millions of cells grows without bound otherwise).
struct sheetBudget {
  size_t json_bytes = 0;
};

// The refusal of SaveSheet for a spreadsheet over its limit ("电子表格数据过大
// （超过 20MB 上限）").
Error sheetTooLargeError();

// Adds one row: at most 256 cells (the first ones), each of at most 2,000
// code points (a longer one keeps its first 2,000 and "…"); a row of empty
// cells too. What it cuts is noted in table.left. Fails with
// sheetTooLargeError when the workbook's JSON would pass its limit.
Error appendSheetRow(sheetTable& table, std::vector<std::string> cells, sheetBudget& budget);

// A cell with content at (row, col), counted from 0, that a reader passes
// over because it lies past kMaxSheetRows or kMaxSheetCells: noted in
// table.left (cells inside both are not).
void noteSheetCellPastCaps(sheetTable& table, size_t row, size_t col);

// The reply's reasons for one table, zh-CN texts of the catalogue in this
// order: left out as a worksheet past the twentieth, the reading's
// `failure`, then each count of `left`.
std::vector<std::string> sheetLeftOutReasons(const sheetTable& table);

// Drops the blank rows at both ends; blank rows between others stay.
void trimSheetRows(sheetTable& table);

struct sheetWorkbook {
  std::string json;  // compact
  int sheets = 0;
};

// The sheet library's JSON of the tables that are neither skipped nor
// without rows: {"data": [{name, id, order, status, row, column,
// celldata: [{r, c, v: {v, m}}]}]}.
sheetWorkbook sheetTablesToWorkbook(const std::vector<sheetTable>& tables);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_SHEET_ROWS_H_
