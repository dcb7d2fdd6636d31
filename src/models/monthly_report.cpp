/*
 * Keeps one stored payload per month. Writing a month again replaces its payload, reading gives
 * the record or nothing, and the list gives the stored months. The payload passes through as text
 * and is not checked here.
 */
#include "models/monthly_report.h"

namespace qel {

Result<std::optional<MonthlyReport>> GetMonthlyReport(Database& db, std::string_view month) {
  std::optional<MonthlyReport> out;
  Error err = db.Query("SELECT id, month, payload, created_at, updated_at FROM monthly_reports WHERE month = ?",
                       {month}, [&](const DbRow& row) {
                         Result<TimeValue> created = row.Time(3);
                         // A time that can't be read ends the query with that error, and no partly
                         // filled report is returned.
                         if (!created.ok()) return created.error();
                         Result<TimeValue> updated = row.Time(4);
                         if (!updated.ok()) return updated.error();
                         out = MonthlyReport{static_cast<uint64_t>(row.Int(0)), row.Text(1), row.Text(2), *created,
                                             *updated};
                         return Error();
                       });
  if (err) return err;
  return out;
}

Error UpsertMonthlyReport(Database& db, std::string_view month, std::string_view payload) {
  // One clock reading serves both columns, so a new row has equal times. On a conflict only
  // payload and updated_at change, and created_at keeps the first write's time.
  const TimeValue now = NowLocal();
  return db
      .Exec("INSERT INTO monthly_reports (month, payload, created_at, updated_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(month) DO UPDATE SET payload = excluded.payload, updated_at = excluded.updated_at",
            {month, payload, now, now})
      .error();
}

Result<std::vector<std::string>> ListMonthlyReportMonths(Database& db) {
  std::vector<std::string> out;
  // The order is that of the text, descending: "2026-03" comes before "2025-12".
  Error err = db.Query("SELECT month FROM monthly_reports ORDER BY month DESC", {}, [&](const DbRow& row) {
    out.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace qel
