/*
 * Turns a cell's number and its Excel format code into the text the cell shows. xlsxFormatNumber
 * cuts the code into its ";" sections, parses each into tokens, picks one by its conditions or by
 * the number's sign, and hands it to the date writer or the number writer. Parsing settles whether
 * a section is a date or text, and the writers rely on those flags and on the token kinds, not on
 * the code itself. xlsxGeneral is the way out for an empty code, for conditions that leave no
 * section, and for a value that is no date. No state is kept between calls.
 */
#include "service/import/xlsx_format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/utf8.h"

namespace qel {

namespace {

// One piece of a section. For date letters the length of `text` picks the form ("m" or "mmmm"),
// for kDigit it is the placeholder itself, and for kExp only the sign that followed the E. A
// kSlash that is left after parsing means a fraction.
struct FmtToken {
  enum Kind { kLiteral, kDigit, kDot, kComma, kPercent, kExp, kSlash, kDate, kElapsed, kAmPm, kAt, kGeneral };
  Kind kind = kLiteral;
  std::string text;  // literal text; the placeholder; the date letters ("yyyy", "m"); the AM/PM form
};

struct FmtSection {
  std::vector<FmtToken> tokens;
  bool has_condition = false;
  // At most two characters are written here, so the third stays zero and Holds can read the array
  // as a C string: "[>=100]" gives op ">=" and operand 100.
  char op[3] = {0, 0, 0};
  double operand = 0;
  bool is_date = false;
  bool is_text = false;  // holds "@" only as its value
};

// `at` must not lie past the end of `s`: the unsigned subtraction would wrap and the length check
// would pass.
bool StartsWithNoCase(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char a = s[at + i], b = word[i];
    if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b))) return false;
  }
  return true;
}

// At least 1 whatever the decoder reports, so a loop that advances by it always ends.
size_t RuneLen(std::string_view s, size_t at) {
  size_t len = 1;
  utf8::DecodeRune(s.substr(at), &len);
  return len == 0 ? 1 : len;
}

// Splits at ";" outside quotes, brackets and escapes.
std::vector<std::string_view> SplitSections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  bool bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (bracket) {
      if (c == ']') bracket = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Skips the escaped character, so "\;" does not split. One byte is enough for a longer UTF-8
      // character too, since its other bytes cannot equal an ASCII mark.
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last section is added even when empty, so the result holds at least one. "0;" gives two,
  // and the empty second one shows negative numbers as nothing.
  out.push_back(code.substr(start));
  return out;
}

void AddLiteral(std::vector<FmtToken>& tokens, std::string_view text) {
  if (!tokens.empty() && tokens.back().kind == FmtToken::kLiteral) {
    tokens.back().text += text;
  } else {
    tokens.push_back({FmtToken::kLiteral, std::string(text)});
  }
}

// Reads the code from left to right; the order of the tests matters. Quotes, escapes and brackets
// come first so that their contents are not taken for placeholders, and "AM/PM" comes before the
// date letters, which would otherwise take its M for a month. An unclosed quote or bracket runs to
// the end of the section.
FmtSection ParseSection(std::string_view s) {
  FmtSection sec;
  auto& t = sec.tokens;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"') {
      const size_t end = s.find('"', i + 1);
      const size_t stop = end == std::string_view::npos ? s.size() : end;
      AddLiteral(t, s.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '\\' && i + 1 < s.size()) {
      const size_t n = RuneLen(s, i + 1);
      AddLiteral(t, s.substr(i + 1, n));
      i += 1 + n;
    } else if (c == '_' && i + 1 < s.size()) {
      // "_x" reserves the width of x, which plain text can only show as one blank: "0_)" turns 5
      // into "5 ".
      AddLiteral(t, " ");
      i += 1 + RuneLen(s, i + 1);
    } else if (c == '*' && i + 1 < s.size()) {
      // "*x" fills the column with x; text has no column width, so both characters are dropped.
      i += 1 + RuneLen(s, i + 1);
    } else if (c == '[') {
      const size_t end = s.find(']', i);
      const size_t stop = end == std::string_view::npos ? s.size() : end;
      const std::string_view in = s.substr(i + 1, stop - i - 1);
      if (in.starts_with('$')) {
        const size_t dash = in.find('-');
        // Keeps the currency text between "$" and "-" and drops the locale after it: "[$USD-409]"
        // gives "USD".
        AddLiteral(t, in.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
      } else if (!in.empty() && (in[0] == '<' || in[0] == '>' || in[0] == '=')) {
        sec.has_condition = true;
        size_t k = 0;
        while (k < in.size() && k < 2 && (in[k] == '<' || in[k] == '>' || in[k] == '=')) {
          sec.op[k] = in[k];
          ++k;
        }
        // atof gives 0 when no number follows the operator.
        sec.operand = std::atof(std::string(in.substr(k)).c_str());
      } else if (!in.empty()) {
        const char e = static_cast<char>(std::tolower(static_cast<unsigned char>(in[0])));
        bool same = e == 'h' || e == 'm' || e == 's';
        for (char x : in) same = same && std::tolower(static_cast<unsigned char>(x)) == e;
        // Only a run of one letter, h, m or s, is an elapsed time, such as "[hh]". Other brackets,
        // such as the colour "[Red]", leave no token.
        if (same) {
          t.push_back({FmtToken::kElapsed, std::string(in.size(), e)});
          sec.is_date = true;
        }
      }
      i = stop + 1;
    } else if (StartsWithNoCase(s, i, "General")) {
      t.push_back({FmtToken::kGeneral, ""});
      i += 7;
    } else if (StartsWithNoCase(s, i, "AM/PM")) {
      t.push_back({FmtToken::kAmPm, "AM/PM"});
      sec.is_date = true;
      i += 5;
    } else if (StartsWithNoCase(s, i, "A/P")) {
      t.push_back({FmtToken::kAmPm, c == 'a' ? "a/p" : "A/P"});
      sec.is_date = true;
      i += 3;
    } else if (s.substr(i).starts_with("上午/下午")) {
      t.push_back({FmtToken::kAmPm, "上午/下午"});
      sec.is_date = true;
      i += std::string_view("上午/下午").size();
    } else if (c == '0' || c == '#' || c == '?') {
      t.push_back({FmtToken::kDigit, std::string(1, c)});
      ++i;
    } else if (c == '.') {
      t.push_back({FmtToken::kDot, "."});
      ++i;
    } else if (c == ',') {
      t.push_back({FmtToken::kComma, ","});
      ++i;
    } else if (c == '%') {
      t.push_back({FmtToken::kPercent, "%"});
      ++i;
    } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      // Has to come before the date letters, where an "e" counts as a year; only a following sign
      // makes it an exponent.
      t.push_back({FmtToken::kExp, std::string(1, s[i + 1])});
      i += 2;
    } else if (c == '/') {
      t.push_back({FmtToken::kSlash, "/"});
      ++i;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's' || (lc == 'a' && StartsWithNoCase(s, i, "aaa")) ||
               lc == 'e') {
      size_t j = i;
      while (j < s.size() && std::tolower(static_cast<unsigned char>(s[j])) == lc) ++j;
      // The letters are stored in lower case and "e" as "y", so FormatDate needs to know one
      // spelling; the run's length is kept because it selects the form.
      t.push_back({FmtToken::kDate, std::string(j - i, lc == 'e' ? 'y' : lc)});
      sec.is_date = true;
      i = j;
    } else if (c == '@') {
      t.push_back({FmtToken::kAt, "@"});
      ++i;
    } else if (lc == 'b' && i + 1 < s.size() && (s[i + 1] == '1' || s[i + 1] == '2')) {
      i += 2;  // calendar tags
    } else {
      const size_t n = RuneLen(s, i);
      AddLiteral(t, s.substr(i, n));
      i += n;
    }
  }
  // A "/" is a fraction only between digit placeholders; else it is text.
  for (size_t k = 0; k < t.size(); ++k) {
    // Waits until the whole section is read, since a date letter after the slash also makes it
    // plain text. A kSlash that stays has a digit placeholder right before it, which
    // FormatFraction takes as the numerator.
    if (t[k].kind != FmtToken::kSlash) continue;
    const bool fraction = !sec.is_date && k > 0 && t[k - 1].kind == FmtToken::kDigit;
    if (!fraction) t[k].kind = FmtToken::kLiteral;
  }
  bool only_text = true;
  for (const FmtToken& tok : t) {
    if (tok.kind != FmtToken::kLiteral && tok.kind != FmtToken::kAt) only_text = false;
  }
  // Needs at least one "@": a section of literals alone, such as "-" for zero, still belongs to
  // numbers.
  sec.is_text = only_text && std::any_of(t.begin(), t.end(), [](const FmtToken& x) { return x.kind == FmtToken::kAt; });
  return sec;
}

bool Holds(const FmtSection& sec, double v) {
  const std::string_view op(sec.op);
  if (op == "<") return v < sec.operand;
  if (op == ">") return v > sec.operand;
  if (op == "=") return v == sec.operand;
  if (op == "<=") return v <= sec.operand;
  if (op == ">=") return v >= sec.operand;
  if (op == "<>") return v != sec.operand;
  // An operator outside this list, such as "=<", holds for no number.
  return false;
}

// ---- Dates --------------------------------------------------------------------------

struct Civil {
  int64_t y = 1900;
  // `d` is 0 for serial 0; `m` has to stay within 1 to 12 because it indexes kMonths.
  int m = 1, d = 1;
};

// Counts from 1 March of year 0 in 400-year eras of 146097 days. Years that begin in March put the
// leap day last, so month lengths follow one formula. Day 0 becomes 719468: era 4, year 369 of the
// era, day 306 of that year, month index 10, hence 1 January 1970.
Civil CivilFromDays(int64_t z) {  // days since 1970-01-01
  z += 719468;
  // The shift by 146096 makes the division round down for negative days, where C++ would round
  // toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so they need one more.
  c.y = yoe + era * 400 + (c.m <= 2 ? 1 : 0);
  return c;
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Both day lists start at Sunday, so one weekday index serves them.
constexpr const char* kZhDays[] = {"日", "一", "二", "三", "四", "五", "六"};

// Only widens: a number longer than `width` stays whole, so 100 hours under "[h]" are not cut.
std::string Pad(int64_t v, size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string FormatDate(double value, const FmtSection& sec, bool date1904) {
  // 1904-01-01 is serial 0 in the 1904 system and 1462 in the 1900 system; after this shift the
  // rest needs only the latter.
  if (date1904) value += 1462;
  // Written as a negation so that NaN is turned away too. Serial 2958465 is 9999-12-31.
  if (!(value >= 0) || value > 2958465.99999999) return "";  // no date: the caller shows General
  // The fraction of seconds the format shows decides the rounding.
  int frac_digits = 0;
  for (size_t k = 0; k + 1 < sec.tokens.size(); ++k) {
    const FmtToken& a = sec.tokens[k];
    if ((a.kind == FmtToken::kDate && a.text[0] == 's') || (a.kind == FmtToken::kElapsed && a.text[0] == 's')) {
      if (sec.tokens[k + 1].kind == FmtToken::kDot) {
        size_t j = k + 2;
        while (j < sec.tokens.size() && sec.tokens[j].kind == FmtToken::kDigit && sec.tokens[j].text == "0") ++j;
        // Counts the "0" places after the seconds, at most three because time is held in
        // milliseconds: "ss.00" gives 2.
        frac_digits = std::min<int>(3, static_cast<int>(j - k - 2));
      }
    }
  }
  const int64_t unit = frac_digits == 0 ? 1000 : frac_digits == 1 ? 100 : frac_digits == 2 ? 10 : 1;
  int64_t days = static_cast<int64_t>(std::floor(value));
  int64_t ms = std::llround((value - static_cast<double>(days)) * 86'400'000.0);
  // Rounds before the hour, minute and second are split off, so that a carry reaches all of them:
  // 10:59:59.6 under "h:mm:ss" is 11:00:00, not 10:59:60.
  ms = (ms + unit / 2) / unit * unit;
  // Rounding can reach midnight, which belongs to the next day: 1.999999 becomes day 2 at 0:00.
  if (ms >= 86'400'000) {
    ++days;
    ms -= 86'400'000;
  }
  Civil date;
  int weekday = 0;
  // Serial 60 is Excel's 29 February 1900, a day the real calendar lacks, so CivilFromDays cannot
  // produce it.
  if (days == 60) {
    date = {1900, 2, 29};
    weekday = 3;
  } else if (days == 0) {
    // Serial 0 is what a bare time has as its day; Excel shows it as day 0 of January, so 0.5
    // under "yyyy/m/d" is "1900/1/0".
    date = {1900, 1, 0};
    weekday = 6;
  } else {
    // Serial 1 is 1900-01-01, and the 1900 system counts a 29 February 1900.
    const int64_t unix_days = days - (days < 60 ? 25568 : 25569);
    date = CivilFromDays(unix_days);
    // The remainder lies between -6 and 6, and adding 11 makes it positive. 1970-01-01 gives 11 %
    // 7 = 4, a Thursday.
    weekday = static_cast<int>(((unix_days % 7) + 11) % 7);
  }
  // Whole days count here for the elapsed forms: 1.5 under "[h]:mm" in the 1900 system is 129600
  // seconds and shows "36:00".
  const int64_t total_seconds = days * 86400 + ms / 1000;
  const int hour = static_cast<int>(ms / 3'600'000);
  const int minute = static_cast<int>(ms / 60'000 % 60);
  const int second = static_cast<int>(ms / 1000 % 60);
  const int64_t millis = ms % 1000;
  bool twelve = false;
  // One AM/PM mark anywhere in the section switches all its hours to the 12-hour clock, including
  // those before it.
  for (const FmtToken& tok : sec.tokens) twelve = twelve || tok.kind == FmtToken::kAmPm;

  std::string out;
  const auto& t = sec.tokens;
  // Is the "m" at k minutes? After an hour, or before a second.
  auto minutes_at = [&](size_t k) {
    // Literals are passed over and only the nearest date token on each side counts. In "yyyy/m/d
    // h:mm" the first "m" follows a year and precedes a day, so it is the month; "mm" follows the
    // hour, so it is minutes.
    for (size_t j = k; j-- > 0;) {
      if (t[j].kind == FmtToken::kDate || t[j].kind == FmtToken::kElapsed) {
        if (t[j].text[0] == 'h') return true;
        break;
      }
    }
    for (size_t j = k + 1; j < t.size(); ++j) {
      if (t[j].kind == FmtToken::kDate || t[j].kind == FmtToken::kElapsed) return t[j].text[0] == 's';
    }
    return false;
  };
  for (size_t k = 0; k < t.size(); ++k) {
    const FmtToken& tok = t[k];
    const size_t n = tok.text.size();
    switch (tok.kind) {
      case FmtToken::kDate:
        switch (tok.text[0]) {
          case 'y':
            out += n <= 2 ? Pad(date.y % 100, 2) : Pad(date.y, 4);
            break;
          case 'm':
            // Only one or two letters can mean minutes; "mmm" and longer are a month even right
            // after an hour.
            if (n <= 2 && minutes_at(k)) {
              out += Pad(minute, n);
            } else if (n <= 2) {
              out += Pad(date.m, n);
            } else if (n == 3) {
              out += std::string(kMonths[date.m - 1]).substr(0, 3);
            } else if (n == 4) {
              out += kMonths[date.m - 1];
            } else {
              out += kMonths[date.m - 1][0];
            }
            break;
          case 'd':
            if (n <= 2) {
              out += Pad(date.d, n);
            } else {
              out += n == 3 ? std::string(kDays[weekday]).substr(0, 3) : kDays[weekday];
            }
            break;
          case 'a':
            out += n == 3 ? std::string(kZhDays[weekday]) : std::string("星期") + kZhDays[weekday];
            break;
          case 'h':
            // Hours 0 and 12 both show as 12 on the 12-hour clock, and 13 as 1.
            out += Pad(twelve ? (hour % 12 == 0 ? 12 : hour % 12) : hour, std::min<size_t>(n, 2));
            break;
          case 's':
            out += Pad(second, std::min<size_t>(n, 2));
            break;
        }
        break;
      case FmtToken::kElapsed: {
        const int64_t v = tok.text[0] == 'h' ? total_seconds / 3600
                          : tok.text[0] == 'm' ? total_seconds / 60
                                               : total_seconds;
        out += Pad(v, n);
        break;
      }
      case FmtToken::kAmPm: {
        const bool pm = hour >= 12;
        if (tok.text == "上午/下午") {
          out += pm ? "下午" : "上午";
        } else if (tok.text == "AM/PM") {
          out += pm ? "PM" : "AM";
        } else {
          out += tok.text == "a/p" ? (pm ? "p" : "a") : (pm ? "P" : "A");
        }
        break;
      }
      case FmtToken::kDot: {
        // Fractions of a second after the seconds; else a dot.
        size_t j = k + 1;
        while (j < t.size() && t[j].kind == FmtToken::kDigit) ++j;
        if (j > k + 1 && k > 0 && (t[k - 1].kind == FmtToken::kDate || t[k - 1].kind == FmtToken::kElapsed)) {
          const std::string digits = Pad(millis, 3);
          // For "0" places the rounding above has already left zeros behind the digits cut here:
          // 56.789 seconds under "ss.00" were rounded to 790 milliseconds and show ".79".
          out += "." + digits.substr(0, std::min<size_t>(j - k - 1, 3));
          // Moves to the last placeholder used, so the loop does not write those digits again.
          k = j - 1;
        } else {
          out += ".";
        }
        break;
      }
      case FmtToken::kGeneral:
      case FmtToken::kAt:
        break;
      default:
        // Other tokens show their stored text, which keeps the comma of "mmmm d, yyyy".
        out += tok.text;
    }
  }
  return out;
}

// ---- Numbers ------------------------------------------------------------------------

std::string GroupThousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    // Sets a comma where the digits still to come are a multiple of three: "1234567" gets one
    // after the 1 and one after the 4.
    if ((n - i - 1) % 3 == 0 && i + 1 < n) out += ',';
  }
  return out;
}

// The integer digits of a whole, non-negative value ("" for 0).
std::string IntegerDigits(double v) {
  if (v < 1) return "";
  // Room for the largest double, which has 309 digits before the point.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::floor(v));
  return buf;
}

// Integer placeholders `ph` (left to right) filled with `digits`: those
// beyond the digits show "0" for a "0", a blank for a "?" and nothing for a
// "#".
std::string FillInteger(const std::vector<char>& ph, const std::string& digits, bool group) {
  std::string pad;
  // Visits only the places that have no digit; more digits than places are all shown. Zero arrives
  // as "", so "#,##0" shows it as "0" by its last place and "#" shows nothing.
  for (size_t i = 0; i + digits.size() < ph.size(); ++i) {
    if (ph[i] == '0') pad += '0';
    if (ph[i] == '?') pad += ' ';
  }
  std::string all = pad + digits;
  if (group) {
    // Leading blanks stay out of the grouping, while padded zeros are part of it: 12 under "0,000"
    // is "0,012".
    size_t lead = 0;
    while (lead < all.size() && all[lead] == ' ') ++lead;
    all = all.substr(0, lead) + GroupThousands(all.substr(lead));
  }
  return all;
}

// `v` (not negative) rounded half away from zero to `decimals` places:
// its integer digits ("" for 0) and its decimal digits.
void FixedDigits(double v, size_t decimals, std::string* int_digits, std::string* dec_digits) {
  const double p = std::pow(10.0, static_cast<double>(decimals));
  // Rounds before printing because printf may send an exact half to the even digit: 0.125 with two
  // places becomes 0.13, where it could give 0.12. From 9e15 on a double has hardly a fraction
  // left to round, so the value passes unchanged.
  const double r = v * p < 9e15 ? std::round(v * p) / p : v;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(decimals), r);
  std::string_view s(buf);
  const size_t dot = s.find('.');
  *int_digits = std::string(s.substr(0, dot));
  *dec_digits = dot == std::string_view::npos ? "" : std::string(s.substr(dot + 1));
  // Leaves it to the placeholders whether a zero shows: 0.5 is ".50" under "#.00" and "0.50" under
  // "0.00".
  if (*int_digits == "0") int_digits->clear();
}

// Decimal digits laid on their placeholders: trailing zeros at "#" places
// go, at "?" places become blanks.
std::string FillDecimals(const std::vector<char>& ph, std::string d) {
  // `d` and `ph` run in parallel, so `d` must not be longer than `ph`. The scan from the right
  // stops at the first digit that must stay: 1.5 under "0.0##" arrives as "500" and leaves "5".
  size_t keep = d.size();
  for (size_t i = d.size(); i-- > 0;) {
    if (d[i] != '0' || ph[i] == '0') break;
    if (ph[i] == '?') {
      d[i] = ' ';
    } else {
      keep = i;
    }
  }
  // A "#" dropped before a "?" blank stays dropped; blanks after it stay.
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i >= keep && ph[i] == '#') continue;
    out += d[i];
  }
  return out;
}

// "# ?/?" and the like: an optional whole part, then the closest fraction
// whose denominator has at most as many digits as its placeholders.
std::string FormatFraction(double v, const std::vector<FmtToken>& t, size_t slash) {
  // The placeholders touching the slash are the numerator and the denominator; an earlier,
  // separate run is the whole part. Without that run the fraction takes everything, so 2.5 under
  // "?/?" is "5/2".
  size_t num_start = slash;
  while (num_start > 0 && t[num_start - 1].kind == FmtToken::kDigit) --num_start;
  const size_t num_places = slash - num_start;
  size_t den_end = slash + 1;
  while (den_end < t.size() && t[den_end].kind == FmtToken::kDigit) ++den_end;
  const size_t den_places = std::max<size_t>(1, den_end - slash - 1);
  size_t w_start = 0;
  while (w_start < num_start && t[w_start].kind != FmtToken::kDigit) ++w_start;
  size_t w_end = w_start;
  while (w_end < num_start && t[w_end].kind == FmtToken::kDigit) ++w_end;
  const bool has_whole = w_start < num_start;
  int64_t max_den = 1;
  // The limit on `max_den` keeps the search below at 99999 denominators, however many placeholders
  // the code has.
  for (size_t i = 0; i < den_places && max_den < 100'000; ++i) max_den *= 10;
  --max_den;
  double whole = has_whole ? std::floor(v) : 0;
  const double frac = v - whole;
  int64_t best_n = 0, best_d = 1;
  double best_err = frac;
  for (int64_t d = 1; d <= max_den; ++d) {
    const int64_t n = std::llround(frac * static_cast<double>(d));
    const double err = std::fabs(frac - static_cast<double>(n) / static_cast<double>(d));
    // The small margin keeps the lowest denominator among equals, so a half stays 1/2 and does not
    // become 2/4.
    if (err < best_err - 1e-12) {
      best_err = err;
      best_n = n;
      best_d = d;
    }
  }
  // The closest fraction can be 1/1, which belongs to the whole part: 2.96 under "# ?/?" shows
  // "3".
  if (has_whole && best_n == best_d) {
    whole += 1;
    best_n = 0;
  }
  auto literals = [&](size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; ++k) {
      if (t[k].kind == FmtToken::kLiteral) out += t[k].text;
    }
    return out;
  };
  std::string out = literals(0, has_whole ? w_start : num_start);
  const std::string tail = literals(den_end, t.size());
  const std::string whole_text = IntegerDigits(whole);
  if (best_n == 0) return out + (whole_text.empty() ? "0" : whole_text) + tail;
  // A whole part of zero goes together with the text that separates it, so 0.5 under "# ?/?" is
  // "1/2".
  if (has_whole && !whole_text.empty()) out += whole_text + literals(w_end, num_start);
  std::string num = std::to_string(best_n);
  std::string den = std::to_string(best_d);
  if (num.size() < num_places) num.insert(0, num_places - num.size(), ' ');
  if (den.size() < den_places) den.append(den_places - den.size(), ' ');
  return out + num + "/" + den + tail;
}

// Expects a magnitude; xlsxFormatNumber adds the sign. A first pass over the tokens collects the
// layout, then the digits are made, and a second pass sets them among the literals. A fraction bar
// sends the whole section to FormatFraction instead.
std::string FormatNumberSection(double v, const FmtSection& sec) {
  const auto& t = sec.tokens;
  for (size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind == FmtToken::kSlash) return FormatFraction(v, t, k);
  }
  // The layout: integer placeholders, decimal ones, exponent ones.
  std::vector<char> int_ph, dec_ph, exp_ph;
  bool group = false;
  int scale_thousands = 0;
  int percents = 0;
  bool seen_dot = false, seen_exp = false;
  char exp_sign = '+';
  size_t first_ph = t.size();
  for (size_t k = 0; k < t.size(); ++k) {
    const FmtToken& tok = t[k];
    if (tok.kind == FmtToken::kDigit) {
      first_ph = std::min(first_ph, k);
      (seen_exp ? exp_ph : seen_dot ? dec_ph : int_ph).push_back(tok.text[0]);
    } else if (tok.kind == FmtToken::kDot && !seen_exp) {
      seen_dot = true;
      first_ph = std::min(first_ph, k);
    } else if (tok.kind == FmtToken::kExp) {
      seen_exp = true;
      exp_sign = tok.text[0];
    } else if (tok.kind == FmtToken::kPercent) {
      ++percents;
    } else if (tok.kind == FmtToken::kComma && !seen_dot && !seen_exp) {
      // Between integer placeholders: thousands; after the last: scaling.
      const bool digit_before = k > 0 && t[k - 1].kind == FmtToken::kDigit;
      size_t j = k + 1;
      while (j < t.size() && t[j].kind == FmtToken::kComma) ++j;
      const bool digit_after = j < t.size() && t[j].kind == FmtToken::kDigit;
      if (digit_before && digit_after) {
        group = true;
      } else if (!digit_after && (digit_before || (k > 0 && t[k - 1].kind == FmtToken::kComma))) {
        // Each comma after the last integer place divides by 1000: 1234567 under "0," shows
        // "1235", and under "0,," it shows "1".
        ++scale_thousands;
      }
    }
  }
  // `first_ph` was not moved, so there is neither a digit place nor a point. A General with a unit
  // also ends here: 5 under General" kg" is "5 kg".
  if (first_ph == t.size()) {
    // No placeholder: the literals alone (a zero section such as "-").
    std::string out;
    for (const FmtToken& tok : t) {
      if (tok.kind == FmtToken::kLiteral) out += tok.text;
      if (tok.kind == FmtToken::kGeneral) out += xlsxGeneral(v);
      if (tok.kind == FmtToken::kPercent) out += "%";
    }
    return out;
  }
  // Scaling has to precede rounding: 0.256 under "0%" becomes 25.6 and then "26%".
  for (int i = 0; i < percents; ++i) v *= 100;
  for (int i = 0; i < scale_thousands; ++i) v /= 1000;
  std::string number, int_digits, dec_digits;
  if (seen_exp) {
    int exponent = 0;
    double mant = v;
    // Zero has no logarithm, so it keeps exponent 0.
    if (v != 0) {
      // "##0.0E+0": the exponent a multiple of the integer places; "0.0E+0":
      // one digit before the point.
      const int places = static_cast<int>(std::max<size_t>(int_ph.size(), 1));
      const bool engineering = places > 1 && int_ph[0] == '#';
      exponent = static_cast<int>(std::floor(std::log10(v)));
      // The division is floored as a double so that negative exponents also go down to a multiple:
      // with three places, 0.012 has exponent -2, which becomes -3, and the mantissa is 12.
      // Likewise 12345 under "##0.0E+0" is "12.3E+3".
      exponent = engineering ? static_cast<int>(std::floor(static_cast<double>(exponent) / places)) * places
                             : exponent - (places - 1);
      mant = v / std::pow(10.0, exponent);
      FixedDigits(mant, dec_ph.size(), &int_digits, &dec_digits);
      // Rounding can add a digit: 9.996 under "0.00E+00" rounds to 10.00, so the exponent goes up
      // by one and the result is "1.00E+01".
      if (!engineering && int_digits.size() > static_cast<size_t>(places)) {
        ++exponent;
        mant = v / std::pow(10.0, exponent);
      }
    }
    FixedDigits(mant, dec_ph.size(), &int_digits, &dec_digits);
    number = FillInteger(int_ph, int_digits, false);
    if (seen_dot) number += "." + FillDecimals(dec_ph, dec_digits);
    std::string e = std::to_string(std::abs(exponent));
    if (e.size() < exp_ph.size()) e.insert(0, exp_ph.size() - e.size(), '0');
    number += "E";
    if (exponent < 0) {
      number += "-";
    } else if (exp_sign == '+') {
      number += "+";
    }
    number += e;
  } else {
    FixedDigits(v, dec_ph.size(), &int_digits, &dec_digits);
    number = FillInteger(int_ph, int_digits, group);
    // The point stays even when the "#" places drop every decimal: 2 under "0.##" is "2.".
    if (seen_dot) number += "." + FillDecimals(dec_ph, dec_digits);
  }
  std::string out;
  bool placed = false;
  for (size_t k = 0; k < t.size(); ++k) {
    const FmtToken& tok = t[k];
    switch (tok.kind) {
      case FmtToken::kDigit:
      case FmtToken::kDot:
      case FmtToken::kExp:
        // The finished number goes out in one piece at the first place, point or exponent; later
        // ones add nothing.
        if (!placed) {
          out += number;
          placed = true;
        }
        break;
      case FmtToken::kComma:
        break;
      case FmtToken::kPercent:
        out += "%";
        break;
      case FmtToken::kLiteral:
        out += tok.text;
        break;
      case FmtToken::kGeneral:
        out += xlsxGeneral(v);
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

// The codes of the format ids that a workbook may use without spelling them out, with Chinese
// currency and date forms; FormatCodeOf asks here only after the workbook's own codes. The views
// point to string literals, so they stay valid.
std::string_view xlsxBuiltinFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"¥\"#,##0;\"¥\"\\-#,##0";
    case 6: return "\"¥\"#,##0;[Red]\"¥\"\\-#,##0";
    case 7: return "\"¥\"#,##0.00;\"¥\"\\-#,##0.00";
    case 8: return "\"¥\"#,##0.00;[Red]\"¥\"\\-#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?" "?/??";
    case 14: return "yyyy/m/d";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "yyyy/m/d h:mm";
    case 27: case 36: case 50: case 57: return "yyyy\"年\"m\"月\"";
    case 28: case 29: case 54: case 56: case 58: return "m\"月\"d\"日\"";
    case 30: return "m-d-yy";
    case 31: return "yyyy\"年\"m\"月\"d\"日\"";
    case 32: return "h\"时\"mm\"分\"";
    case 33: return "h\"时\"mm\"分\"ss\"秒\"";
    case 34: case 52: return "上午/下午h\"时\"mm\"分\"";
    case 35: case 53: return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 51: return "yyyy\"年\"m\"月\"";
    case 55: return "上午/下午h\"时\"mm\"分\"";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "General";
  }
}

// The General format. Whole numbers below 1e15 are shown in full, and this test comes before the
// scientific one, so 1e12 is "1000000000000" while 123456789012.5 is "1.23457E+11".
std::string xlsxGeneral(double v) {
  if (!std::isfinite(v)) return "#NUM!";
  // Also catches negative zero, which printf would write as "-0".
  if (v == 0) return "0";
  const double a = std::fabs(v);
  if (a < 1e15 && std::floor(a) == a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[64];
  if (a >= 1e11 || a < 1e-9) {
    std::snprintf(buf, sizeof buf, "%.5E", v);
    // "1.50000E+20" -> "1.5E+20"
    std::string s = buf;
    const size_t e = s.find('E');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    while (mant.ends_with('0')) mant.pop_back();
    if (mant.ends_with('.')) mant.pop_back();
    const char sign = exp[0];
    exp = exp.substr(1);
    while (exp.size() > 2 && exp[0] == '0') exp.erase(0, 1);
    return mant + "E" + sign + exp;
  }
  // Fifteen significant digits hide the noise of binary fractions: 0.1 + 0.2 shows "0.3".
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  // "%g" turns to an exponent below 0.0001, where this format still shows plain decimals:
  // 0.00001234 is printed again with fifteen places and loses its trailing zeros.
  if (s.find('e') != std::string::npos) {
    std::snprintf(buf, sizeof buf, "%.15f", v);
    s = buf;
    while (s.ends_with('0')) s.pop_back();
    if (s.ends_with('.')) s.pop_back();
  }
  return s;
}

std::string xlsxFormatNumber(double v, std::string_view code, bool date1904) {
  if (code.empty() || utf8::AsciiLower(code) == "general") return xlsxGeneral(v);
  std::vector<FmtSection> sections;
  for (std::string_view part : SplitSections(code)) sections.push_back(ParseSection(part));
  // Numbers use the first three sections; a text section (only "@") is
  // never theirs.
  while (sections.size() > 1 && sections.back().is_text) sections.pop_back();
  if (sections.size() > 3) sections.resize(3);
  const FmtSection* sec = &sections[0];
  bool negate_shown = false;  // the section shows the sign itself
  const bool conditional = std::any_of(sections.begin(), sections.end(), [](const FmtSection& s) { return s.has_condition; });
  // With conditions the first section that holds wins, then the first without a condition: under
  // "[>=100]0;0.0", 150 shows "150" and 12.34 shows "12.3".
  if (conditional) {
    sec = nullptr;
    for (const FmtSection& s : sections) {
      if (s.has_condition && Holds(s, v)) {
        sec = &s;
        break;
      }
    }
    if (sec == nullptr) {
      for (const FmtSection& s : sections) {
        if (!s.has_condition) {
          sec = &s;
          break;
        }
      }
    }
    if (sec == nullptr) return xlsxGeneral(v);
    negate_shown = sec != &sections[0] || sec->has_condition;
  } else if (v < 0 && sections.size() >= 2) {
    sec = &sections[1];
    // The second section brings its own marks, so no minus is added: -5 under "0;(0)" is "(5)".
    negate_shown = true;
  } else if (v == 0 && sections.size() >= 3) {
    sec = &sections[2];
  }
  if (sec->is_text) return xlsxGeneral(v);
  if (sec->is_date) {
    std::string out = FormatDate(v, *sec, date1904);
    // An empty text means the value is outside the calendar, so a negative number in a date cell
    // shows as a plain number.
    return out.empty() ? xlsxGeneral(v) : out;
  }
  const double a = std::fabs(v);
  std::string out = FormatNumberSection(a, *sec);
  if (v < 0 && !negate_shown) {
    // The sign goes before the first digit (after a leading currency).
    bool nonzero = false;
    // A number that rounds to zero gets no minus: -0.001 under "0.00" is "0.00".
    for (char c : out) nonzero = nonzero || (c >= '1' && c <= '9');
    if (nonzero) out.insert(0, "-");
  }
  return out;
}

}  // namespace qel
