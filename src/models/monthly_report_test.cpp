/*
 * Runs the monthly report queries in sequence against one test database, where each step relies on
 * the rows the earlier ones left.
 */
#include "models/monthly_report.h"

#include <gtest/gtest.h>

#include "models/model_test_db.h"

namespace qel {
namespace {

TEST(MonthlyReportRecordTest, UpsertKeepsTheRowAndListsMonthsNewestFirst) {
  TestDatabase db;
  Result<std::optional<MonthlyReport>> none = GetMonthlyReport(*db, "2025-03");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // An Error tests true on failure, so ASSERT_FALSE demands that the write succeeded.
  ASSERT_FALSE(UpsertMonthlyReport(*db, "2025-03", "{\"a\":1}"));
  ASSERT_FALSE(UpsertMonthlyReport(*db, "2024-12", "{}"));
  const MonthlyReport first = GetMonthlyReport(*db, "2025-03").value().value();
  EXPECT_EQ(first.Payload, "{\"a\":1}");

  ASSERT_FALSE(UpsertMonthlyReport(*db, "2025-03", "{\"a\":2}"));
  const MonthlyReport second = GetMonthlyReport(*db, "2025-03").value().value();
  // A replace that deleted and reinserted the row would give it a new autoincrement id and fail
  // here.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Payload, "{\"a\":2}");
  EXPECT_EQ(UnixNano(second.CreatedAt), UnixNano(first.CreatedAt));
  // Not strictly greater, since both writes may get the same clock reading.
  EXPECT_GE(UnixNano(second.UpdatedAt), UnixNano(first.UpdatedAt));

  // Text order decides at the fourth character, "5" over "4"; the month written twice is listed
  // once.
  EXPECT_EQ(ListMonthlyReportMonths(*db).value(), (std::vector<std::string>{"2025-03", "2024-12"}));
}

}  // namespace
}  // namespace qel
