// The monthly report routes (GET /api/report/monthly, /api/report/preview,
// /api/report/months); the reports themselves are service/report/report.h.
#ifndef QEL_CONTROLLER_REPORT_H_
#define QEL_CONTROLLER_REPORT_H_

#include "common/http.h"

namespace qel {

// ?month=YYYY-MM (blank: the current month)&refresh=1 (exactly "1"
// regenerates): 200 with the report, 500 {"error"} when it cannot be made
// (a month that does not parse among them). Up to 190 seconds for the
// model calls.
Response HandleMonthlyReport(const Request& req);
// ?month=: 200 with the preview, 500 {"error"}; 20 seconds, no model call.
Response HandleMonthlyReportPreview(const Request& req);
// 200 {"months": [...], "current": "YYYY-MM"}.
Response HandleReportMonths(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_REPORT_H_
