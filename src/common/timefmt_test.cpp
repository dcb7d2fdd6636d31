/*
 * Checks the time and duration texts against fixed tables, then checks that parsing and printing
 * agree with each other. Most time cases are built around one instant, kOct8, with a known offset
 * or fraction added, so expected values can be worked out by hand. Parser failures are matched on
 * part of the message, which pins down the rule that refused the text. The local-time tests change
 * the TZ variable of the whole process through ScopedTZ, which puts it back at the end of its
 * scope.
 */
#include "common/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace qel {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// Fills the fields directly, without the parser, so a formatting case does not depend on parsing.
// utc is separate from the offset: a zero offset may be left unmarked.
TimeValue At(int64_t unix_nanos, int offset_seconds, bool utc = false) {
  TimeValue t;
  t.instant = TimeInstant(std::chrono::nanoseconds(unix_nanos));
  t.offset_seconds = offset_seconds;
  t.utc = utc;
  return t;
}

// 2026-10-08T01:44:54Z.
constexpr int64_t kOct8 = 1791423894 * kSec;

// Each value is printed in both forms, which should differ in the separator and, for a zero
// offset, in "Z" against "+00:00".
TEST(TimeFmtFormat, Table) {
  struct Case {
    TimeValue t;
    const char* rfc3339;
    const char* db;
  } cases[] = {
      {At(kOct8 + 106941962, 8 * 3600), "2026-10-08T09:44:54.106941962+08:00", "2026-10-08 09:44:54.106941962+08:00"},
      // Trailing zeros of the fraction are dropped; no dot for a zero one.
      {At(kOct8 + 100000000, 8 * 3600), "2026-10-08T09:44:54.1+08:00", "2026-10-08 09:44:54.1+08:00"},
      {At(kOct8, 8 * 3600), "2026-10-08T09:44:54+08:00", "2026-10-08 09:44:54+08:00"},
      {At(kOct8 + 1, 0, true), "2026-10-08T01:44:54.000000001Z", "2026-10-08 01:44:54.000000001+00:00"},
      // A zero offset prints "Z" in RFC 3339 even when not marked UTC.
      {At(kOct8, 0), "2026-10-08T01:44:54Z", "2026-10-08 01:44:54+00:00"},
      // Negative offsets move the wall clock back across a day boundary.
      {At(1767232800 * kSec, -(3 * 3600 + 30 * 60)), "2025-12-31T22:30:00-03:30", "2025-12-31 22:30:00-03:30"},
      // Before 1970 the fraction still counts forward from the second.
      {At(-kSec / 2, 0, true), "1969-12-31T23:59:59.5Z", "1969-12-31 23:59:59.5+00:00"},
      // Leap day.
      {At(1709208000 * kSec, 0, true), "2024-02-29T12:00:00Z", "2024-02-29 12:00:00+00:00"},
      // The ends of the 64-bit nanosecond range.
      {At(std::numeric_limits<int64_t>::max(), 0, true), "2262-04-11T23:47:16.854775807Z",
       "2262-04-11 23:47:16.854775807+00:00"},
      {At(std::numeric_limits<int64_t>::min(), 0, true), "1677-09-21T00:12:43.145224192Z",
       "1677-09-21 00:12:43.145224192+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatDBTime(c.t), c.db);
  }
  // One nanosecond short of the next second still stamps as 54: the fraction is dropped, not
  // rounded.
  EXPECT_EQ(FormatFileStamp(At(kOct8 + 999999999, 8 * 3600)), "20261008-094454");
}

// The utc column is true just for texts ending in "Z" or "z"; "+00:00" and "+0000 UTC" give offset
// 0 but leave the flag false.
TEST(TimeFmtParse, ValidTexts) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
    int offset;
    bool utc;
  } cases[] = {
      {"2026-10-08T09:44:54.106941962+08:00", kOct8 + 106941962, 28800, false},
      {"2026-10-08 09:44:54.106941962+08:00", kOct8 + 106941962, 28800, false},
      {"2026-10-08t01:44:54z", kOct8, 0, true},
      {"2026-10-08T01:44:54Z", kOct8, 0, true},
      {"2026-10-08T01:44:54+00:00", kOct8, 0, false},
      {"2026-10-08T09:44:54+0800", kOct8, 28800, false},
      {"2026-10-08T01:44:54.1Z", kOct8 + 100000000, 0, true},
      // Digits past the ninth are ignored, not rounded.
      {"2026-10-08T01:44:54.1234567899Z", kOct8 + 123456789, 0, true},
      {"2025-12-31T22:30:00-03:30", 1767232800 * kSec, -12600, false},
      // With a blank and a zone name after the offset.
      {"2026-10-08 09:44:54.106941962 +0800 CST", kOct8 + 106941962, 28800, false},
      {"2026-10-08 01:44:54 +0000 UTC", kOct8, 0, false},
      {"2024-02-29T12:00:00Z", 1709208000 * kSec, 0, true},
      {"2000-02-29T00:00:00Z", 951782400 * kSec, 0, true},
      {"1969-12-31T23:59:59.5Z", -kSec / 2, 0, true},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max(), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseTime(c.text);
    // An assertion rather than an expectation, because the lines below dereference the result,
    // which holds no value after a failure.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(UnixNano(*r), c.unix_nanos);
    EXPECT_EQ(r->offset_seconds, c.offset);
    EXPECT_EQ(r->utc, c.utc);
  }
}

// Each text breaks one rule, and why is a piece of the message expected for it. The last case is a
// single nanosecond above the largest int64.
TEST(TimeFmtParse, InvalidTexts) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "want a date"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-02-30T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-04-00T00:00:00Z", "day out of range"},
      {"2026-10-08T24:00:00Z", "hour out of range"},
      {"2026-10-08T23:60:00Z", "minute out of range"},
      {"2026-10-08T23:59:60Z", "second out of range"},
      {"2026-10-08T09:44:54+24:00", "zone offset out of range"},
      {"2026-10-08T09:44:54+08:60", "zone offset out of range"},
      {"2026-10-08T09:44:54+8:00", "zone offset"},
      {"2026-10-08T09:44:54", "want a zone"},
      {"2026-10-08T09:44", "hh:mm:ss"},
      {"2026-10-08", "'T' or a blank"},
      {"2026-10-08T09:44:54.Z", "digits after '.'"},
      {"2026-10-08T09:44:54Z ", "zone name"},
      {"2026-10-08T09:44:54Zjunk", "extra text"},
      {"2026-10-08X09:44:54Z", "'T' or a blank"},
      {"26-10-08T09:44:54Z", "want a date"},
      {"2026-1-08T09:44:54Z", "want a date"},
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
      {"2262-04-11T23:47:16.854775808Z", "time out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseTime(c.text);
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the prefix.
    EXPECT_EQ(msg.rfind("parse time \"", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
  }
}

// Every prefix and every one-byte change of a valid text is either rejected
// or read as a time that prints and reads back the same (never a crash).
TEST(TimeFmtParse, MangledTextsAreSafe) {
  // Uses a leap day, nine fractional digits, a negative offset without a colon and a zone name, so
  // that cuts and changes reach each stage of the parser.
  const std::string good = "2024-02-29 23:59:59.123456789 -0930 X";
  for (size_t n = 0; n < good.size(); ++n) {
    // Some prefixes are valid, such as the one ending after "-0930"; the one with the blank after
    // it is not, as a zone name must follow.
    auto r = ParseTime(std::string_view(good).substr(0, n));
    if (r.ok()) {
      auto back = ParseTime(FormatRFC3339(*r));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(UnixNano(*back), UnixNano(*r));
    }
  }
  // Besides characters with a meaning in the grammar, this holds a NUL and a byte outside ASCII.
  // The NUL does not shorten the text, since the string is passed on with its length.
  const char subst[] = {'0', '9', ':', '-', '+', ' ', 'Z', '.', '\0', '\xff'};
  for (size_t i = 0; i < good.size(); ++i) {
    for (char c : subst) {
      std::string s = good;
      s[i] = c;
      // What ParseDBTime accepts can be read back by the stricter ParseTime, because the printed
      // form carries a zone and full seconds.
      for (auto parse : {&ParseTime, &ParseDBTime}) {
        auto r = parse(s);
        if (!r.ok()) continue;
        auto back = ParseTime(FormatRFC3339(*r));
        ASSERT_TRUE(back.ok()) << s;
        EXPECT_EQ(UnixNano(*back), UnixNano(*r)) << s;
        EXPECT_EQ(back->offset_seconds, r->offset_seconds) << s;
      }
    }
  }
}

// The texts are already in the form FormatRFC3339 writes, with no trailing zeros and "Z" for a
// zero offset, so they must come back byte for byte.
TEST(TimeFmtParse, RoundTrips) {
  const char* texts[] = {
      "2026-10-08T09:44:54.106941962+08:00", "2026-10-08T09:44:54.1+08:00",    "2026-10-08T09:44:54+08:00",
      "2025-12-31T22:30:00-03:30",           "2024-02-29T00:00:00.000000001Z", "1969-12-31T23:59:59.999Z",
  };
  for (const char* text : texts) {
    auto r = ParseTime(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(FormatRFC3339(*r), text);
    // ParseTime also takes the database form, as that has a blank for the separator and an
    // explicit offset. "+00:00" turns back into "Z" below because printing looks at the offset.
    auto db = ParseTime(FormatDBTime(*r));
    ASSERT_TRUE(db.ok()) << text;
    EXPECT_EQ(UnixNano(*db), UnixNano(*r));
    EXPECT_EQ(FormatRFC3339(*db), text);
  }
}

// The expected values step back from 01:44:54: without seconds the time is 54 s earlier, and a
// bare date means midnight. The last case shows that a written zone still wins over the UTC
// default.
TEST(TimeFmtParse, DBTextsWithoutZoneAreUTC) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
  } cases[] = {
      {"2026-10-08 01:44:54.5", kOct8 + kSec / 2},
      {"2026-10-08T01:44:54", kOct8},
      {"2026-10-08 01:44", kOct8 - 54 * kSec},
      {"2026-10-08", kOct8 - (1 * 3600 + 44 * 60 + 54) * kSec},
      {"2026-10-08 09:44:54.106941962+08:00", kOct8 + 106941962},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseDBTime(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(UnixNano(*r), c.unix_nanos);
  }
  EXPECT_TRUE(ParseDBTime("2026-10-08 01:44:54").value().utc);
  EXPECT_FALSE(ParseTime("2026-10-08 01:44:54").ok());
  // A trailing blank calls for a zone, even in a database text.
  EXPECT_FALSE(ParseDBTime("2026-10-08 01:44:54 ").ok());
  // Being allowed to leave out the time does not relax the check of the day.
  EXPECT_FALSE(ParseDBTime("2026-02-30").ok());
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because setenv may invalidate the pointer that getenv returned. An unset
    // TZ leaves old_ empty, which the destructor tells apart from a TZ set to "".
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so the change is applied here, and again
    // after the old value is restored.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Each zone lives in its own block, so the first is undone before the second is set and neither
// reaches the UTC checks at the end.
TEST(TimeFmtLocal, UsesProcessZone) {
  {
    ScopedTZ tz("XST-8");  // POSIX form: 8 hours east, no zone files needed.
    TimeValue t = LocalTimeOf(TimeInstant(std::chrono::nanoseconds(kOct8 + 5)));
    EXPECT_EQ(t.offset_seconds, 8 * 3600);
    EXPECT_FALSE(t.utc);
    EXPECT_EQ(FormatDBTime(t), "2026-10-08 09:44:54.000000005+08:00");
    EXPECT_EQ(NowLocal().offset_seconds, 8 * 3600);
  }
  {
    // POSIX counts hours west of UTC as positive, so "+3:30" here is the offset -03:30, or -12600
    // seconds.
    ScopedTZ tz("NST+3:30");
    TimeValue t = LocalTimeOf(TimeInstant(std::chrono::nanoseconds(1767232800 * kSec)));
    EXPECT_EQ(FormatRFC3339(t), "2025-12-31T22:30:00-03:30");
  }
  TimeValue u = NowUTC();
  EXPECT_TRUE(u.utc);
  EXPECT_EQ(u.offset_seconds, 0);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clock is read a second time, so the two values differ a little; five seconds leave room
  // for a slow run.
  EXPECT_LT(std::chrono::abs(now - u.instant.time_since_epoch()), std::chrono::seconds(5));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Covers each unit, the zero minutes and seconds after an hour, and negative values, whose sign
// comes once at the front.
TEST(DurationTextTest, PrintsAsGoDoes) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {12000000, "12ms"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {5004000000, "5.004s"},
      {123004000000, "2m3.004s"},
      {3600000000000, "1h0m0s"},
      {-2000000, "-2ms"},
      {950, "950ns"},
      {1000, "1\u00b5s"},
      {1234567, "1.234567ms"},
      {2500000000, "2.5s"},
      {90000000000, "1m30s"},
      {3 * 3600000000000LL, "3h0m0s"},
      {-1500, "-1.5\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  // The four cases lie around the rounding point: 1499999 ns falls to 1 ms, 1500000 rises to 2 ms,
  // 400000 becomes zero and prints "0s", and 5004400000 loses its last 0.4 ms.
  EXPECT_EQ(FormatDurationMillis(nanoseconds(1499999)), "1ms");
  EXPECT_EQ(FormatDurationMillis(nanoseconds(1500000)), "2ms");
  EXPECT_EQ(FormatDurationMillis(nanoseconds(400000)), "0s");
  EXPECT_EQ(FormatDurationMillis(nanoseconds(5004400000)), "5.004s");
}

}  // namespace
}  // namespace qel
