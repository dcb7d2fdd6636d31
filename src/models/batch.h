// Shared steps of the derived-data tables (synonyms, topic vectors):
// multi-row inserts split into statements that stay under SQLite's limit on
// bound values, and the keys already made with a model.
#ifndef QEL_MODELS_BATCH_H_
#define QEL_MODELS_BATCH_H_

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"

namespace qel {

// Bound values per statement: well under the 32766 SQLite allows.
inline constexpr size_t kMaxBoundValues = 30000;

// Runs `insert` (up to and including "VALUES"), one "(?, ...)" group of
// `columns` placeholders per row, then `conflict` (an ON CONFLICT clause or
// empty), for all rows of `values` (row after row, `columns` values each),
// in as few statements as the limit allows and in one transaction: either
// every row is written or none. Nothing is run for no rows.
Error ExecBatchedInsert(Database& db, std::string_view insert, size_t columns, std::string_view conflict,
                        std::span<const DbArg> values, size_t max_bound = kMaxBoundValues);

// ExecBatchedInsert of `values` into `table` with `columns` (at least two),
// the first of which is the key: a row whose key exists gets the values of
// the other columns.
Error ExecBatchedUpsert(Database& db, std::string_view table, std::span<const std::string_view> columns,
                        std::span<const DbArg> values);

// Upserts records into `table`, whose columns are `columns`: the key first,
// the creation time last. `append(record, values)` adds the values of the
// columns between; a record with no creation time gets the time of the
// call. A row whose key exists gets every other column of the record. As
// ExecBatchedInsert: all rows or none, nothing run for no records.
template <typename Record, typename Append>
Error UpsertStampedRecords(Database& db, std::string_view table, std::span<const std::string_view> columns,
                           const std::vector<Record>& records, Append append) {
  std::vector<DbArg> values;
  values.reserve(records.size() * columns.size());
  const TimeValue now = NowLocal();
  for (const Record& r : records) {
    append(r, values);
    values.emplace_back(IsZeroTime(r.CreatedAt) ? now : r.CreatedAt);
  }
  return ExecBatchedUpsert(db, table, columns, values);
}

// The keys of the rows of `sql`, a query of two columns (a key and a model),
// whose model equals `model` exactly: what a sweep has already made with
// the model it uses now.
Result<std::set<std::string>> KeysMadeWithModel(Database& db, std::string_view sql, std::string_view model);

}  // namespace qel

#endif  // QEL_MODELS_BATCH_H_
