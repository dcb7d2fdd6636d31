// Monthly report records (table "monthly_reports"): one row per month key
// ("2025-03") holding the JSON of that month's report. Written by the
// monthly report service, which alone knows what the payload means.
#ifndef QEL_MODELS_MONTHLY_REPORT_H_
#define QEL_MODELS_MONTHLY_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"

namespace qel {

struct MonthlyReport {
  static constexpr std::string_view TableName() { return "monthly_reports"; }

  uint64_t ID = 0;       // JSON "id"
  std::string Month;     // JSON "month": at most 7 characters, unique
  std::string Payload;   // the report's JSON; never sent in JSON itself
  TimeValue CreatedAt;   // JSON "created_at"
  TimeValue UpdatedAt;   // JSON "updated_at"
};

// The row of `month`; nullopt (no error) when there is none.
Result<std::optional<MonthlyReport>> GetMonthlyReport(Database& db, std::string_view month);
// Inserts a row for `month` with `payload`, or, when the month has a row,
// replaces only its payload (and refreshes its updated_at), in one
// statement.
Error UpsertMonthlyReport(Database& db, std::string_view month, std::string_view payload);
// The months of every row, newest (by text, descending) first.
Result<std::vector<std::string>> ListMonthlyReportMonths(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_MONTHLY_REPORT_H_
