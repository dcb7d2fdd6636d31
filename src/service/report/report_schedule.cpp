#include "service/report/report_schedule.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "common/clock.h"
#include "common/context.h"
#include "common/executor.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "service/report/report.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr auto kReportScheduleLimit = std::chrono::seconds(180);
constexpr auto kReportCheckEvery = std::chrono::hours(1);

TimeValue ReportLocalAt(int64_t ns) { return LocalTimeOf(TimeInstant(std::chrono::nanoseconds(ns))); }

// Process-wide: the next due moment of the task. Only the task touches it,
// and its runs follow one another (each posts the next), so it needs no
// lock beyond the once-flag that starts the chain.
std::once_flag g_started;
int64_t g_due_ns = 0;

void PostNextCheck();

void CheckMonthlyReport() {
  monthlyReportTick(g_due_ns, WallClockNs(), CurrentSession());
  PostNextCheck();
}

// At the due moment, or in an hour when that comes first: a clock that
// moved, or a machine that slept, is noticed within the hour.
void PostNextCheck() {
  using std::chrono::system_clock;
  const system_clock::time_point due{std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(g_due_ns))};
  const system_clock::time_point hour =
      std::chrono::time_point_cast<system_clock::duration>(system_clock::now() + kReportCheckEvery);
  BackgroundExecutor().PostAt(std::min(due, hour), CheckMonthlyReport);
}

}  // namespace

int64_t nextMonthlyReportDue(int64_t now_ns) {
  const time_t secs = static_cast<time_t>(now_ns / 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::tm due{};
  due.tm_year = tm.tm_year;
  due.tm_mon = tm.tm_mon + 1;
  due.tm_mday = 1;
  due.tm_min = 5;
  due.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&due)) * 1'000'000'000;
}

std::vector<std::string> monthlyReportTick(int64_t& due_ns, int64_t now_ns, const VaultSession& session) {
  std::vector<std::string> made;
  while (now_ns >= due_ns) {
    const std::string key = reportMonthBefore(ReportLocalAt(due_ns));
    due_ns = nextMonthlyReportDue(due_ns);
    auto [ctx, release] = Context::WithTimeout(Context::Background(), kReportScheduleLimit);
    Result<ReportData> r = EnsureMonthlyReport(ctx, session, key, true);
    release();
    if (!r.ok()) QLOG("[report] scheduled generation failed for %s: %v", key, r.error());
    made.push_back(key);
  }
  return made;
}

void StartMonthlyReport() {
  std::call_once(g_started, [] {
    g_due_ns = nextMonthlyReportDue(WallClockNs());
    PostNextCheck();
  });
}

}  // namespace qel
