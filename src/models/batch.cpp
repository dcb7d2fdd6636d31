/*
 * Turns a flat list of values into multi-row INSERT statements of bounded size. The upsert only
 * builds the head and the ON CONFLICT tail of the SQL and leaves splitting, binding and the
 * transaction to the insert. The model lookup stands apart and just filters the rows of a query.
 */
#include "models/batch.h"

#include <algorithm>
#include <string>

namespace qel {

Error ExecBatchedInsert(Database& db, std::string_view insert, size_t columns, std::string_view conflict,
                        std::span<const DbArg> values, size_t max_bound) {
  if (columns == 0 || values.empty()) return Error();
  // A partial last row would shift values into the wrong columns, so the list must divide evenly.
  if (values.size() % columns != 0) return Errorf("batched insert: %d values for %d columns", values.size(), columns);
  const size_t rows = values.size() / columns;
  // With 7 columns and a bound of 30000 this is 4285 rows. The lower limit of 1 keeps the loop
  // below advancing when one row alone has more columns than the bound.
  const size_t per_statement = std::max<size_t>(1, max_bound / columns);
  std::string group = "(";
  for (size_t c = 0; c < columns; ++c) group += c == 0 ? "?" : ", ?";
  group += ")";
  auto run = [&]() -> Error {
    for (size_t first = 0; first < rows; first += per_statement) {
      const size_t n = std::min(per_statement, rows - first);
      std::string sql(insert);
      for (size_t r = 0; r < n; ++r) {
        sql += r == 0 ? " " : ", ";
        sql += group;
      }
      if (!conflict.empty()) {
        sql += ' ';
        sql.append(conflict);
      }
      auto result = db.Exec(sql, values.subspan(first * columns, n * columns));
      if (!result.ok()) return result.error();
    }
    return Error();
  };
  // One statement is all or nothing by itself.
  return rows <= per_statement ? run() : db.WithTransaction(run);
}

Error ExecBatchedUpsert(Database& db, std::string_view table, std::span<const std::string_view> columns,
                        std::span<const DbArg> values) {
  if (columns.size() < 2) return Errorf("batched upsert: %d columns", columns.size());
  std::string insert = "INSERT INTO ";
  insert.append(table);
  std::string conflict = "ON CONFLICT(";
  conflict.append(columns[0]);
  conflict += ") DO UPDATE SET ";
  for (size_t c = 0; c < columns.size(); ++c) {
    insert += c == 0 ? " (" : ", ";
    insert.append(columns[c]);
    // The key column is listed for the insert but never assigned on conflict. For columns a, b, c
    // the tail reads "ON CONFLICT(a) DO UPDATE SET b = excluded.b, c = excluded.c".
    if (c == 0) continue;
    if (c > 1) conflict += ", ";
    conflict.append(columns[c]);
    conflict += " = excluded.";
    conflict.append(columns[c]);
  }
  insert += ") VALUES";
  return ExecBatchedInsert(db, insert, columns.size(), conflict, values);
}

Result<std::set<std::string>> KeysMadeWithModel(Database& db, std::string_view sql, std::string_view model) {
  std::set<std::string> out;
  Error err = db.Query(sql, {}, [&](const DbRow& row) {
    if (row.Text(1) == model) out.insert(row.Text(0));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace qel
