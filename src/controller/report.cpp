/*
 * Answers the report routes by running the report service under a time limit and sending its
 * result as JSON. The two routes that build something log a failure before replying, with
 * FailureReply choosing the final status; the month list takes no time limit and has no failure
 * branch.
 */
#include "controller/report.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "controller/reply.h"
#include "service/report/report.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr auto kReportRouteLimit = std::chrono::seconds(190);
constexpr auto kReportPreviewLimit = std::chrono::seconds(20);

}  // namespace

Response HandleMonthlyReport(const Request& req) {
  const std::string month = req.Query("month");
  const bool refresh = req.Query("refresh") == "1";
  auto [ctx, release] = Context::WithTimeout(Context::Background(), kReportRouteLimit);
  Result<ReportData> r = EnsureMonthlyReport(ctx, CurrentSession(), month, refresh);
  // Called before the result is examined, so the failure and success paths both leave with the
  // context released.
  release();
  if (!r.ok()) {
    QLOG("[report] request failed (month=%q, refresh=%v): %v", month, refresh, r.error());
    return FailureReply(req, 500, r.error());
  }
  // ReportDataJSON supplies the body as finished text, so it is sent with the JSON content type
  // instead of going through JSON(), which takes a value to serialize.
  return Text(200, ReportDataJSON(*r), kJSONContentType);
}

Response HandleMonthlyReportPreview(const Request& req) {
  auto [ctx, release] = Context::WithTimeout(Context::Background(), kReportPreviewLimit);
  // The month goes to the service as received; a missing one is not refused here.
  Result<ReportPreview> p = MonthlyReportPreview(ctx, CurrentSession(), req.Query("month"));
  release();
  if (!p.ok()) {
    QLOG("[report] preview failed: %v", p.error());
    return FailureReply(req, 500, p.error());
  }
  return Text(200, ReportPreviewJSON(*p), kJSONContentType);
}

Response HandleReportMonths(const Request&) {
  return JSON(200, nlohmann::ordered_json{{"months", MonthlyReportMonths(CurrentSession())},
                                          {"current", CurrentReportMonth()}});
}

}  // namespace qel
