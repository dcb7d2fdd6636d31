// Time values and their texts: RFC 3339 with up to nine fractional digits
// and the database's local-time form ("2026-10-08 09:44:54.106941962+08:00").
//
// A TimeValue is an instant plus the UTC offset it was written or read with,
// so a time read from a text prints back in the same zone.
#ifndef QEL_COMMON_TIMEFMT_H_
#define QEL_COMMON_TIMEFMT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

using TimeInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TimeValue {
  TimeInstant instant{};
  // Seconds east of UTC.
  int offset_seconds = 0;
  // The value is in UTC (read from "Z" or made by NowUTC / UTCTimeOf).
  bool utc = false;
};

// "2026-10-08T09:44:54.106941962+08:00": up to nine fractional digits with
// trailing zeros dropped (no dot when the fraction is zero), "Z" for a zero
// offset, else ±hh:mm.
std::string FormatRFC3339(const TimeValue& t);

// "2026-10-08 09:44:54.106941962+08:00": as FormatRFC3339 with a blank
// between date and time, and "+00:00" (never "Z") for a zero offset.
std::string FormatDBTime(const TimeValue& t);

// "20261008-094454": the local wall clock of t, for file names.
std::string FormatFileStamp(const TimeValue& t);

// The current time in the process time zone / in UTC.
TimeValue NowLocal();
TimeValue NowUTC();

// `instant` with the offset of the process time zone at that instant.
TimeValue LocalTimeOf(TimeInstant instant);
// `instant` in UTC.
TimeValue UTCTimeOf(TimeInstant instant);

// Reads "YYYY-MM-DD[T|t| ]hh:mm:ss[.fraction]ZONE" where ZONE is "Z", "z",
// "±hh:mm" or "±hhmm", optionally after one blank and optionally followed by
// a blank and a zone name ("2026-10-08 09:44:54.1 +0800 CST", a form
// some stored times were written in). Digits of the fraction past the
// ninth are ignored. Invalid dates, out-of-range fields and instants that
// 64-bit nanoseconds cannot hold (before 1677-09-21 or after 2262-04-11)
// are errors ("parse time \"...\": month out of range").
Result<TimeValue> ParseTime(std::string_view text);

// As ParseTime, and also the texts SQLite and its drivers write without a
// zone: "YYYY-MM-DD hh:mm:ss[.fraction]", "YYYY-MM-DD hh:mm" and
// "YYYY-MM-DD", all read as UTC.
Result<TimeValue> ParseDBTime(std::string_view text);

// A duration: under a second in ns, µs or ms, from a second on in hours,
// minutes and seconds (the larger units only when needed, once one is
// there every smaller one follows), fractions with trailing zeros dropped:
// "0s", "850µs", "12ms", "1.5s", "2m3.004s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// The same, rounded to the nearest millisecond first (the form log lines use).
std::string FormatDurationMillis(std::chrono::nanoseconds d);

// Nanoseconds since 1970-01-01T00:00:00Z.
int64_t UnixNano(const TimeValue& t);

}  // namespace qel

#endif  // QEL_COMMON_TIMEFMT_H_
