// The monthly regeneration: at 00:05 local time on the 1st of every month
// the previous month's report of the open vault is made again, AI parts
// included, and replaces the stored one.
//
// The due moment is kept as a wall-clock time and compared with the clock
// at least hourly (and at the moment itself), so a machine that sleeps
// through the 1st makes the report when it wakes, for the month before the
// moment it missed, once. StartMonthlyReport starts it on the background
// executor at the first vault open of the process (a boot step); it then
// serves whichever vault is open when a moment comes.
#ifndef QEL_SERVICE_REPORT_REPORT_SCHEDULE_H_
#define QEL_SERVICE_REPORT_REPORT_SCHEDULE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "service/vault/vault_session.h"

namespace qel {

// 00:05 local time on the 1st of the month after the local month of
// `now_ns` (nanoseconds since the epoch).
int64_t nextMonthlyReportDue(int64_t now_ns);

// Regenerates in `session` (with refresh) the month before each due moment
// that `now_ns` has reached, oldest first, moving `due_ns` on past them;
// returns the months it made. A failure is logged.
std::vector<std::string> monthlyReportTick(int64_t& due_ns, int64_t now_ns, const VaultSession& session);

// Starts the monthly regeneration once per process; later calls do nothing.
void StartMonthlyReport();

}  // namespace qel

#endif  // QEL_SERVICE_REPORT_REPORT_SCHEDULE_H_
