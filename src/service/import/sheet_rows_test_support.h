// Tests only: a table's rows as dense texts again, an empty text for each
// cell a row does not hold up to its last one.
#ifndef QEL_SERVICE_IMPORT_SHEET_ROWS_TEST_SUPPORT_H_
#define QEL_SERVICE_IMPORT_SHEET_ROWS_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include "service/import/sheet_rows.h"

namespace qel {

inline std::vector<std::vector<std::string>> Dense(const sheetTable& t) {
  std::vector<std::vector<std::string>> out;
  for (const sheetRow& r : t.Rows) {
    std::vector<std::string> row;
    for (const sheetCell& c : r.cells) {
      row.resize(static_cast<size_t>(c.col) + 1);
      row[static_cast<size_t>(c.col)] = c.text;
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_SHEET_ROWS_TEST_SUPPORT_H_
