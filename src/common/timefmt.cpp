/*
 * Turns instants with a UTC offset into text and back, and spells out durations. The time
 * formatters first get civil fields from WallClock, which shifts the instant by the value's own
 * offset. Both public parsers share Parse, which moves a Scanner over the text from left to right,
 * checks the ranges and then builds the instant with DaysFromCivil, the inverse of the date half
 * of WallClock. The db flag widens the accepted grammar. Durations take a separate path through
 * the uint64_t overload of AppendFraction.
 */
#include "common/timefmt.h"

#include <time.h>

#include <cstdio>

namespace qel {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid for any year an int64 can hold here.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of a year: 2024-02-29 belongs to
  // year 2023 here.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the truncating division round down for negative years, which keeps yoe
  // within 0..399: y = -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with March 1 as 0. The 153/5 term gives the days before a month: April is
  // month 1, (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Division rounded down, not toward zero. For -1 second, FloorDiv(-1, 86400) is -1, leaving second
// 86399 of the day before the epoch; plain division would give day 0 and a negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The wall clock of t in its own offset.
Civil WallClock(const TimeValue& t) {
  const int64_t ns = t.instant.time_since_epoch().count();
  // Split without overflow, also at the ends of the int64 range.
  int64_t secs = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  // The fraction must count forward from its second: -500000000 ns splits into 0 and -500000000,
  // which becomes second -1 plus 500000000, printed as 23:59:59.5.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  // The offset goes onto the whole seconds, after the split: near the ends of the range, adding it
  // to ns could overflow.
  secs += t.offset_seconds;
  Civil c{};
  c.nanos = rem;
  int64_t z = FloorDiv(secs, kSecondsPerDay);
  const int64_t tod = secs - z * kSecondsPerDay;
  c.hour = static_cast<unsigned>(tod / 3600);
  c.minute = static_cast<unsigned>(tod / 60 % 60);
  c.second = static_cast<unsigned>(tod % 60);
  // civil_from_days.
  z += 719468;
  // Same rounding down as in DaysFromCivil, now in days: 146096 is one less than the length of an
  // era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days already passed. Day 1460 is the leap day ending the fourth
  // year: (1460 - 1) / 365 = 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which also belong to the
  // next civil year.
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

// ".106941962" with trailing zeros dropped; empty for a zero fraction.
void AppendFraction(std::string& out, int64_t nanos) {
  // The trimming loop below relies on this return: with a nonzero digit present it stops before it
  // reaches the dot.
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string_view f(buf);
  while (f.back() == '0') f.remove_suffix(1);
  out.append(f);
}

// "+08:00" / "-03:30". Seconds of the offset are dropped.
void AppendOffset(std::string& out, int offset_seconds) {
  // The sign is taken before the value is made positive, so hours and minutes both print unsigned:
  // -12600 seconds are -210 minutes, giving "-03:30".
  int64_t minutes = static_cast<int64_t>(offset_seconds) / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  out.append(buf);
}

std::string FormatWith(const TimeValue& t, char sep, bool z_for_utc) {
  const Civil c = WallClock(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                sep, c.hour, c.minute, c.second);
  std::string out(buf);
  AppendFraction(out, c.nanos);
  // The offset decides here, not t.utc, so a value read from "+00:00" prints as "Z" in RFC 3339.
  if (z_for_utc && t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.offset_seconds);
  }
  return out;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, since it indexes the table; Parse checks the month before it calls this.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; every read checks the bounds.
class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool Accept(char c) {
    if (done() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits.
  bool Digits(size_t n, int64_t* v) {
    // pos_ never passes the end, so this subtraction cannot wrap. On failure neither the position
    // nor *v changes.
    if (s_.size() - pos_ < n) return false;
    int64_t r = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (!IsDigit(c)) return false;
      r = r * 10 + (c - '0');
    }
    pos_ += n;
    *v = r;
    return true;
  }
  // One or more digits as nanoseconds; digits past the ninth are ignored.
  bool Fraction(int64_t* nanos) {
    size_t n = 0;
    int64_t r = 0;
    while (!done() && IsDigit(s_[pos_])) {
      // Later digits are still consumed, so the zone is found after them, but r stays below one
      // second's worth of nanoseconds.
      if (n < 9) r = r * 10 + (s_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (n == 0) return false;
    // Scales a short fraction up to nine digits: "1" becomes 100000000.
    for (size_t i = n; i < 9; ++i) r *= 10;
    *nanos = r;
    return true;
  }
  // A zone name as the time texts print it: "CST", "UTC", "+08".
  bool ZoneName() {
    size_t n = 0;
    while (!done()) {
      char c = s_[pos_];
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '+' || c == '-' || c == '_';
      if (!ok) break;
      ++n;
      ++pos_;
    }
    return n > 0 && n <= 32;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Error ParseError(std::string_view text, std::string_view why) { return Errorf("parse time %q: %s", text, why); }

// With db set, a bare date, a time without seconds and a missing zone are also accepted. The first
// rule that fails decides the message.
Result<TimeValue> Parse(std::string_view text, bool db) {
  Scanner sc(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  if (!sc.Digits(4, &year) || !sc.Accept('-') || !sc.Digits(2, &month) || !sc.Accept('-') || !sc.Digits(2, &day)) {
    return ParseError(text, "want a date as YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) {
    return ParseError(text, "day out of range");
  }
  bool have_zone = false;
  bool utc = false;
  int64_t offset = 0;
  if (sc.done() && db) {
    utc = true;
  } else {
    if (!sc.Accept('T') && !sc.Accept('t') && !sc.Accept(' ')) {
      return ParseError(text, "want 'T' or a blank after the date");
    }
    if (!sc.Digits(2, &hour) || !sc.Accept(':') || !sc.Digits(2, &minute)) {
      return ParseError(text, "want a time as hh:mm:ss");
    }
    bool have_seconds = false;
    if (sc.Accept(':')) {
      if (!sc.Digits(2, &second)) return ParseError(text, "want a time as hh:mm:ss");
      have_seconds = true;
    } else if (!db) {
      return ParseError(text, "want a time as hh:mm:ss");
    }
    if (hour > 23) return ParseError(text, "hour out of range");
    if (minute > 59) return ParseError(text, "minute out of range");
    if (second > 59) return ParseError(text, "second out of range");
    // A fraction needs seconds before it: "09:44.5" leaves the dot unread and fails at the zone
    // step, with db set too.
    if (have_seconds && sc.Accept('.')) {
      if (!sc.Fraction(&nanos)) return ParseError(text, "want digits after '.'");
    }
    // Remembered because a blank promises a zone: "01:44:54 " with nothing after it is an error
    // even for database texts.
    const bool blank = sc.Accept(' ');
    if (sc.Accept('Z') || sc.Accept('z')) {
      have_zone = true;
      utc = true;
    } else if (sc.peek() == '+' || sc.peek() == '-') {
      const bool neg = sc.peek() == '-';
      sc.Accept(sc.peek());
      int64_t oh = 0, om = 0;
      if (!sc.Digits(2, &oh)) return ParseError(text, "want a zone offset as ±hh:mm");
      // The colon is optional, so "+0800" and "+08:00" read alike.
      sc.Accept(':');
      if (!sc.Digits(2, &om)) return ParseError(text, "want a zone offset as ±hh:mm");
      if (oh > 23 || om > 59) return ParseError(text, "zone offset out of range");
      offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
      have_zone = true;
    } else if (blank || !sc.done() || !db) {
      return ParseError(text, "want a zone as Z or ±hh:mm");
    }
    if (!have_zone) utc = true;  // SQLite's zone-less texts are UTC.
    // An optional zone name after the offset: "+0800 CST".
    if (have_zone && sc.Accept(' ')) {
      if (!sc.ZoneName()) return ParseError(text, "want a zone name after the offset");
    }
  }
  if (!sc.done()) return ParseError(text, "extra text after the time");

  // Seconds since the epoch, then nanoseconds with an overflow check.
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A four-digit year keeps this sum far inside int64, so overflow can first arise in the
  // conversion to nanoseconds. The offset is subtracted because the fields are local time:
  // 09:44:54+08:00 is 01:44:54 UTC.
  const int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  int64_t ns = 0;
  // Both steps need the check: 2262-04-11T23:47:16.854775808Z passes the multiplication and
  // overflows by one in the addition.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return ParseError(text, "time out of range");
  }
  TimeValue t;
  t.instant = TimeInstant(std::chrono::nanoseconds(ns));
  t.offset_seconds = static_cast<int>(offset);
  t.utc = utc;
  return t;
}

}  // namespace

std::string FormatRFC3339(const TimeValue& t) { return FormatWith(t, 'T', true); }

std::string FormatDBTime(const TimeValue& t) { return FormatWith(t, ' ', false); }

// The fraction is cut off, not rounded, and the offset is not written.
std::string FormatFileStamp(const TimeValue& t) {
  const Civil c = WallClock(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

TimeValue LocalTimeOf(TimeInstant instant) {
  // Rounds down so that an instant before 1970 gets the second it lies in: -0.5 s becomes -1, not
  // 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  TimeValue t;
  t.instant = instant;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // If the conversion fails, the offset stays 0. utc stays false even where the process zone is
  // UTC.
  if (localtime_r(&tt, &tm) != nullptr) t.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return t;
}

TimeValue UTCTimeOf(TimeInstant instant) {
  TimeValue t;
  t.instant = instant;
  t.utc = true;
  return t;
}

TimeValue NowLocal() {
  return LocalTimeOf(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

TimeValue NowUTC() {
  return UTCTimeOf(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Result<TimeValue> ParseTime(std::string_view text) { return Parse(text, false); }

Result<TimeValue> ParseDBTime(std::string_view text) { return Parse(text, true); }

int64_t UnixNano(const TimeValue& t) { return t.instant.time_since_epoch().count(); }

namespace {
// Appends v / 10^prec with the fraction's trailing zeros dropped.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Puts back the leading zeros lost by to_string: with prec 9, a fraction of 4000000 becomes
  // "004000000" and is then trimmed to "004".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude of the most negative value still fits in an unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  uint64_t hours = secs / 3600;
  uint64_t mins = (secs / 60) % 60;
  secs %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are printed once there are hours, giving "1h0m0s". Hours are the largest unit and
  // have no upper limit.
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  // Seconds and fraction are joined into one count of nanoseconds: 3 s and 4000000 ns print as
  // "3.004".
  AppendFraction(out, secs * 1000000000ULL + frac, 9);
  out += 's';
  return out;
}

std::string FormatDurationMillis(std::chrono::nanoseconds d) {
  // Adds half a millisecond away from zero before the truncating division: 1499999 ns gives 1,
  // 1500000 gives 2 and -1500000 gives -2.
  int64_t ms = (d.count() + (d.count() >= 0 ? 500000 : -500000)) / 1000000;
  return FormatDuration(std::chrono::milliseconds(ms));
}

}  // namespace qel
