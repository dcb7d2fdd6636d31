/*
 * Pins the exact text that Sprintf, FormatArgs and QuoteString give for integers, floats, strings,
 * booleans, lists, errors and malformed calls. Most tests walk a table of rows, and a failing
 * table of formats and values names its row by both. Each such table holds one value type, because
 * the argument's type picks the FmtArg constructor and with it the kind that the verb is matched
 * against. The last test calls FormatArgs itself, as Sprintf does not hand out the cause index.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/error.h"

namespace qel {
namespace {

// Each expectation is the text the verb has always printed for the value:
// stored log lines and the catalogue's texts rely on it.
TEST(FormatSprintf, Integers) {
  // The third value is 2^64 - 1, which int64_t cannot hold: it prints right only while the
  // unsigned kind is kept apart.
  EXPECT_EQ(Sprintf("%d|%v|%d", 42, -7, uint64_t{18446744073709551615u}), "42|-7|18446744073709551615");
  // This value has no positive counterpart in int64_t, so taking its magnitude by a plain negation
  // would overflow.
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  struct Case {
    const char* format;
    // The character literals in the %q rows become int here, so they reach the formatter as code
    // points of kind kInt, not as kChar.
    int value;
    const char* want;
  } cases[] = {
      {"%5d|", 42, "   42|"},
      {"%-5d|", 42, "42   |"},
      {"%05d", 42, "00042"},
      {"%05d", -42, "-0042"},
      {"%-05d|", 42, "42   |"},
      {"%+d", 5, "+5"},
      {"% d", 5, " 5"},
      {"%+05d", 5, "+0005"},
      {"%.3d", 7, "007"},
      {"%6.3d|", -7, "  -007|"},
      {"%06.3d|", 7, "   007|"},
      {"%.0d|", 0, "|"},
      {"%x", 255, "ff"},
      {"%X", 255, "FF"},
      {"%#x", 255, "0xff"},
      {"%x", -255, "-ff"},
      {"%04x", 10, "000a"},
      {"%05x", -255, "-00ff"},
      {"%#06x", 255, "0x0000ff"},
      {"%8.4X|", 255, "    00FF|"},
      {"%05v", 42, "00042"},
      {"%c", 0x4E2D, "\xE4\xB8\xAD"},
      {"%c", -1, "\xEF\xBF\xBD"},
      {"%q", 'a', "'a'"},
      {"%q", 0x4E2D, "'\xE4\xB8\xAD'"},
      {"%q", '"', "'\"'"},
      {"%q", '\'', "'\\''"},
      {"%q", '\n', "'\\n'"},
  };
  // Zero padding goes after the sign and counts it in the width: "%05d" of -42 gives -0042. A "-"
  // flag or a precision turns zero padding off, so "%06.3d" of 7 is 007 behind three blanks. Under
  // "%#06x" the 0x comes on top of the six digits.
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.value), c.want) << c.format << " " << c.value;
  }
  // A char is a byte: a number for %d and %v, a letter for %c.
  EXPECT_EQ(Sprintf("%d %v %c", 'A', 'A', 'A'), "65 65 A");
}

// In the last check 1e300 has 301 digits before the point, then come the point itself and the 400
// decimals asked for.
TEST(FormatSprintf, Floats) {
  struct Case {
    const char* format;
    double value;
    const char* want;
  } cases[] = {
      {"%v", 1000000.0, "1e+06"},
      {"%v", 0.1, "0.1"},
      {"%v", 3.0, "3"},
      {"%v", 123456.0, "123456"},
      {"%v", 1234567.0, "1.234567e+06"},
      {"%v", -2.5, "-2.5"},
      {"%v", 1e21, "1e+21"},
      {"%v", 0.0001, "0.0001"},
      {"%v", 0.00001, "1e-05"},
      {"%v", 1e-300, "1e-300"},
      {"%v", -0.0, "-0"},
      {"%.2v", 3.14159, "3.1"},
      {"%g", 100000.0, "100000"},
      {"%g", 1e6, "1e+06"},
      {"%.3g", 1234.0, "1.23e+03"},
      {"%.2f", 3.14159, "3.14"},
      {"%f", 1.0, "1.000000"},
      {"%.0f", 2.5, "2"},
      {"%8.3f|", -3.14159, "  -3.142|"},
      {"%08.3f", -3.14159, "-003.142"},
      {"%-8.2f|", 1.5, "1.50    |"},
      {"%+.1f", 2.0, "+2.0"},
      {"% .1f", 2.0, " 2.0"},
      {"%e", 1000000.0, "1.000000e+06"},
      {"%.2e", 12345.678, "1.23e+04"},
      {"%E", 0.5, "5.000000E-01"},
      {"%v", INFINITY, "+Inf"},
      {"%f", INFINITY, "+Inf"},
      {"%.2f", -INFINITY, "-Inf"},
      {"%05v", INFINITY, " +Inf"},
      {"%v", NAN, "NaN"},
      {"%5.1f", NAN, "  NaN"},
      {"%+f", NAN, "+NaN"},
  };
  // Infinity carries its sign without being asked, NaN only under "+", and both are padded with
  // blanks even under the "0" flag. "%.0f" of 2.5 gives 2 because an exact tie goes to the even
  // digit.
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.value), c.want) << c.format << " " << c.value;
  }
  // A float32 prints its own shortest form, not that of the widened double.
  EXPECT_EQ(Sprintf("%v %v", 0.1f, 16777216.0f), "0.1 1.6777216e+07");
  // Long fixed-point texts are not cut short.
  EXPECT_EQ(Sprintf("%.400f", 1e300).size(), 301u + 1 + 400);
}

TEST(FormatSprintf, StringsAndBools) {
  struct Case {
    const char* format;
    // A C string ends at its first NUL, so no row can hold one; the QuoteString check at the end
    // covers that byte.
    const char* value;
    const char* want;
  } cases[] = {
      {"%s", "abc", "abc"},
      {"%v", "abc", "abc"},
      {"%-5s|", "ab", "ab   |"},
      {"%5s|", "ab", "   ab|"},
      // Width and precision count code points, not bytes.
      {"%5s|", "中文", "   中文|"},
      {"%.2s", "中文字", "中文"},
      {"%x", "hi", "6869"},
      {"%X", "\xff\x01", "FF01"},
      {"%q", "a\"b\n", "\"a\\\"b\\n\""},
      {"%q", "中文", "\"中文\""},
      {"%q", "\xff\xfe", "\"\\xff\\xfe\""},
      {"%q", "\xe4\xb8", "\"\\xe4\\xb8\""},  // a cut sequence
      {"%q", "\x01\t\\", "\"\\x01\\t\\\\\""},
      {"%q", "\x7f", "\"\\x7f\""},
      {"%q", "\u00a0\u200b", "\"\\u00a0\\u200b\""},
      {"%q", "\U0001F600", "\"\U0001F600\""},
      {"%q", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays
      {"%.1q", "abc", "\"a\""},
      {"%8q|", "ab", "    \"ab\"|"},
  };
  // Precision cuts the text before it is quoted, while width counts the quotes too: "%8q" of ab
  // puts four blanks before four characters.
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.value), c.want) << c.format << " " << c.value;
  }
  EXPECT_EQ(Sprintf("%t %v %5t|", true, false, true), "true false  true|");
  EXPECT_EQ(Sprintf("100%% %s%%", std::string("x")), "100% x%");
  EXPECT_EQ(QuoteString(""), "\"\"");
  // The explicit length of 3 keeps the NUL, where the bare literal would stop after the a.
  EXPECT_EQ(QuoteString(std::string("a\0b", 3)), "\"a\\x00b\"");
}

TEST(FormatSprintf, ListsAndErrors) {
  std::vector<std::string> list = {"a", "b c", "d"};
  std::vector<std::string> empty;
  EXPECT_EQ(Sprintf("%v", list), "[a b c d]");
  // The verb applies to each element, so the quotes go around the elements and not around the
  // bracketed list.
  EXPECT_EQ(Sprintf("%v|%q", empty, list), "[]|[\"a\" \"b c\" \"d\"]");
  Error boom = Error::New("boom");
  EXPECT_EQ(Sprintf("%v %s %q", boom, boom, boom), "boom boom \"boom\"");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

TEST(FormatSprintf, BadCalls) {
  struct Case {
    // Holds the finished text, since the rows differ in the number and types of their arguments.
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s %d", "x"), "x %!d(MISSING)"},
      {Sprintf("hi", 1), "hi%!(EXTRA int=1)"},
      {Sprintf("%d", 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%f", 1), "%!f(int=1)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%w", "x"), "%!w(string=x)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
  };
  // A verb uses up an argument even when it cannot print it: "%d" with "x" adds no EXTRA note.
  // Several left-over arguments share one note.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatArgs, CauseIndexIsTheFirstErrorUnderW) {
  Error a = Error::New("a");
  Error b = Error::New("b");
  // 7 is no index these calls can give, so a call that left it untouched would show.
  int index = 7;
  const FmtArg args[] = {FmtArg("x"), FmtArg(a), FmtArg(b)};
  EXPECT_EQ(FormatArgs("%s %v %w", args, &index), "x a b");
  // The error at index 1 was printed by %v and does not count as a cause.
  EXPECT_EQ(index, 2);
  EXPECT_EQ(FormatArgs("%s %w %w", args, &index), "x a b");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(FormatArgs("%w %s %s", args, &index), "%!w(string=x) a b");
  // A string under %w is used up but is no cause, and the 1 from the call before must be
  // overwritten.
  EXPECT_EQ(index, -1);
}

}  // namespace
}  // namespace qel
