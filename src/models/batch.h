// Shared steps of the derived-data tables (synonyms, topic vectors):
// multi-row inserts split into statements that stay under SQLite's limit on
// bound values, and the keys already made with a model.
#ifndef QEL_MODELS_BATCH_H_
#define QEL_MODELS_BATCH_H_

#include <cstddef>
#include <set>
#include <string>
#include <span>
#include <string_view>

#include "common/error.h"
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

// The keys of the rows of `sql`, a query of two columns (a key and a model),
// whose model equals `model` exactly: what a sweep has already made with
// the model it uses now.
Result<std::set<std::string>> KeysMadeWithModel(Database& db, std::string_view sql, std::string_view model);

}  // namespace qel

#endif  // QEL_MODELS_BATCH_H_
