/*
 * Expands a printf-like format string over typed arguments. FormatArgs walks the string, parses
 * each conversion into a Spec, has Convert turn the next argument into text and lets Pad bring
 * that text to the asked width. Convert picks a helper by verb and argument kind, and its numeric
 * flag tells Pad whether zeros may be used as fill. Mistakes in the format, such as a wrong verb
 * or a missing or surplus argument, don't stop the work but appear in the output as "%!" markers.
 * ShortestFloat and Quote also serve the exported FormatFloatG and QuoteString.
 */
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/error.h"
#include "common/utf8.h"

namespace qel {

namespace {

// One parsed conversion. In width and prec -1 means "not given", which must stay distinct from 0:
// "%.0d" of 0 is empty while "%d" of 0 is "0".
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kDouble:
      return "float64";
    case FmtArg::Kind::kFloat:
      return "float32";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kChar:
      return "uint8";
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kStrings:
      return "[]string";
    case FmtArg::Kind::kError:
      return "error";
  }
  return "?";
}

std::string IntText(int64_t v) { return std::to_string(v); }

std::string HexOfUint(uint64_t v, bool upper) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Two digits per byte, high half first, so "A" gives "41".
std::string HexOfBytes(std::string_view s, bool upper) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  std::string out;
  out.reserve(s.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming a negative index.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// %v and %g without a precision: the shortest digits that read back as v,
// in the exponent form below 1e-4 and from 1e+06 on. A float32 gets the
// shortest digits of its own precision (0.1f prints "0.1").
std::string ShortestFloat(double v, bool float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The cast back to float undoes the widening, so the digits are chosen for float accuracy. The
  // scientific form is used just to get the digits and exponent apart; the layout is decided
  // below.
  auto r = float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddde[+-]xx
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string mant = sci.substr(0, epos);
  // The sign is taken off the text and put back at the end, so negative zero keeps it and gives
  // "-0".
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent form below 1e-4 and from 1e+06 on (as %g with precision 6
  // chooses it).
  const int eprec = 6;
  std::string out;
  if (exp < -4 || exp >= eprec) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    // At least two exponent digits, more when needed: "e-05", "e+100".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  } else if (exp < 0) {
    // 0.00012 has digits "12" and exp -4, so three zeros follow the point.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // exp + 1 digits stand before the point. 1200 has digits "12" and exp 3, so two zeros are
    // appended; 12.5 has digits "125" and exp 1, so the point goes after "12".
    if (static_cast<int>(digits.size()) <= exp + 1) {
      out = digits + std::string(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
    } else {
      out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
    }
  }
  return neg ? "-" + out : out;
}

// Expects digits without a sign. A minus goes first, then '+' wins over ' '.
std::string WithSign(std::string digits, bool negative, const Spec& sp) {
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

// %g without a precision takes the shortest digits; the rest goes through snprintf with a
// precision of 6 unless one is given. Width and the sign flags are left out of the built format
// because FloatText and Pad add them, and doing it here too would apply them twice.
std::string PrintfFloat(double v, const Spec& sp, bool float32) {
  if (sp.prec < 0 && (sp.verb == 'g' || sp.verb == 'G')) {
    std::string s = ShortestFloat(v, float32);
    if (sp.verb == 'G') {
      for (char& c : s) c = c == 'e' ? 'E' : c;
    }
    return s;
  }
  std::string f = "%";
  if (sp.sharp) f += '#';
  f += '.';
  f += std::to_string(sp.prec < 0 ? 6 : sp.prec);
  f += sp.verb;
  // "%.400f" of 1e300 needs 700 bytes: size the buffer from a dry run.
  int n = std::snprintf(nullptr, 0, f.c_str(), v);
  if (n <= 0) return {};
  // The extra byte holds the terminator snprintf writes; the resize below drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), v);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A float for %v %e %f %g (and upper-case forms): the sign
// for the '+' and ' ' flags, "+Inf", "-Inf" and "NaN" (never zero-padded).
std::string FloatText(const FmtArg& a, Spec sp, bool* numeric) {
  const double v = a.as_double();
  const bool float32 = a.kind() == FmtArg::Kind::kFloat;
  if (std::isnan(v) || std::isinf(v)) {
    *numeric = false;
    std::string s = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    // Infinities already carry a sign, so '+' changes NaN alone. With ' ' the plus gives way to a
    // blank: " Inf", " NaN", but still "-Inf".
    if (sp.plus && s[0] == 'N') return "+" + s;
    if (sp.space && !sp.plus) return s[0] == '-' ? s : " " + s.substr(s[0] == '+' ? 1 : 0);
    return s;
  }
  *numeric = true;
  if (sp.verb == 'F') sp.verb = 'f';
  std::string out = PrintfFloat(v, sp, float32);
  // The text is tested, not the value, because -0.0 prints with a minus although it is not below
  // zero.
  if (!out.empty() && out[0] != '-') out = WithSign(out, false, sp);
  return out;
}

std::string ErrorText(const Error& e) { return e.ok() ? "<nil>" : e.message(); }

// The plain text of an argument, with no flags or precision applied. Besides %v and %s it feeds
// the "%!" markers, so it has to accept each kind. A kChar comes out as its number, 'A' as "65".
std::string DefaultText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
      return IntText(a.as_int());
    case FmtArg::Kind::kUint:
      return std::to_string(a.as_uint());
    case FmtArg::Kind::kDouble:
      return ShortestFloat(a.as_double(), false);
    case FmtArg::Kind::kFloat:
      return ShortestFloat(a.as_double(), true);
    case FmtArg::Kind::kBool:
      return a.as_bool() ? "true" : "false";
    case FmtArg::Kind::kChar:
      return std::to_string(a.as_int());
    case FmtArg::Kind::kString:
      return std::string(a.as_string());
    case FmtArg::Kind::kStrings: {
      std::string out = "[";
      const auto& list = a.as_strings();
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
      }
      return out + "]";
    }
    case FmtArg::Kind::kError:
      return ErrorText(a.as_error());
  }
  return {};
}

// The marker for a verb that does not fit its argument: %d of the string hi gives
// "%!d(string=hi)". It is returned like normal text, so Pad still applies the width.
std::string BadVerb(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + TypeName(a) + "=" + DefaultText(a) + ")";
}

// Integer kinds only; floats are kept apart because IntegerText reads its argument as an integer.
bool IsNumeric(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint || a.kind() == FmtArg::Kind::kChar;
}

bool IsFloat(const FmtArg& a) { return a.kind() == FmtArg::Kind::kDouble || a.kind() == FmtArg::Kind::kFloat; }

// An integer: a precision, or else the '0' flag with a width, gives
// leading zeros (the "0x" of '#' and the sign come on top of them); the
// result is then padded with blanks only. "%.0d" of 0 prints nothing.
std::string IntegerText(const FmtArg& a, int base, bool upper, const Spec& sp) {
  const bool negative = a.kind() != FmtArg::Kind::kUint && a.as_int() < 0;
  // The negation is done unsigned, since the lowest int64 value has no positive counterpart and
  // negating it as signed would overflow.
  const uint64_t mag = a.kind() == FmtArg::Kind::kUint ? a.as_uint()
                       : negative                      ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.as_int())
                                                       : static_cast<uint64_t>(a.as_int());
  // Returns before any sign is added, so "%+.0d" of 0 is empty as well.
  if (sp.prec == 0 && mag == 0) return {};
  std::string digits = base == 16 ? HexOfUint(mag, upper) : std::to_string(mag);
  size_t prec = 0;
  // A given precision switches the '0' flag off: "%06.3d" of 7 is "007" with three blanks before
  // it.
  if (sp.prec >= 0) {
    prec = static_cast<size_t>(sp.prec);
  } else if (sp.zero && !sp.minus && sp.width > 0) {
    prec = static_cast<size_t>(sp.width);
    // "%06d" of -42 fills to 5 digits, "00042", and the minus makes it 6 wide.
    if (prec > 0 && (negative || sp.plus || sp.space)) --prec;  // room for the sign
  }
  if (digits.size() < prec) digits.insert(0, prec - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  return WithSign(std::move(digits), negative, sp);
}

// `s` quoted with `quote` (" for %q of a text, ' for %q of a character);
// the escapes are QuoteString's.
std::string Quote(std::string_view s, char quote);

// Converts one argument for one verb, before padding.
std::string Convert(const Spec& sp, const FmtArg& a, bool* numeric) {
  *numeric = false;
  const char verb = sp.verb;
  switch (verb) {
    case 'v':
    case 's':
    case 'w': {
      if (verb == 'w' && a.kind() != FmtArg::Kind::kError) return BadVerb('w', a);
      if (verb == 'v' && (IsNumeric(a) || IsFloat(a))) {
        // %v is %d or %g; its '+' and '#' flags add no sign and no "0x".
        Spec sv = sp;
        sv.plus = false;
        sv.sharp = false;
        if (IsNumeric(a)) return IntegerText(a, 10, false, sv);
        // A precision still counts here: "%.2v" of 3.14159 gives "3.1".
        sv.verb = 'g';
        return FloatText(a, sv, numeric);
      }
      // Reached by %s and %w, and by %v for anything but a number. Precision shortens strings and
      // errors; booleans and lists ignore it.
      std::string s = DefaultText(a);
      if (sp.prec >= 0 && (a.kind() == FmtArg::Kind::kString || a.kind() == FmtArg::Kind::kError)) {
        s = utf8::TruncateRunes(s, static_cast<size_t>(sp.prec));
      }
      return s;
    }
    case 'q': {
      if (a.kind() == FmtArg::Kind::kString || a.kind() == FmtArg::Kind::kError) {
        std::string s = a.kind() == FmtArg::Kind::kString ? std::string(a.as_string()) : ErrorText(a.as_error());
        // Cut before quoting, so the quotes and escapes don't count towards the precision and no
        // escape is split.
        if (sp.prec >= 0) s = utf8::TruncateRunes(s, static_cast<size_t>(sp.prec));
        return QuoteString(s);
      }
      if (a.kind() == FmtArg::Kind::kStrings) {
        std::string out = "[";
        const auto& list = a.as_strings();
        for (size_t i = 0; i < list.size(); ++i) {
          if (i) out += ' ';
          out += QuoteString(list[i]);
        }
        return out + "]";
      }
      if (IsNumeric(a)) {
        std::string ch;
        utf8::AppendRune(ch, static_cast<char32_t>(a.as_int()));
        return Quote(ch, '\'');
      }
      return BadVerb('q', a);
    }
    case 'd':
      if (IsNumeric(a)) return IntegerText(a, 10, false, sp);
      return BadVerb('d', a);
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (a.kind() == FmtArg::Kind::kString) return HexOfBytes(a.as_string(), upper);
      if (a.kind() == FmtArg::Kind::kError) return HexOfBytes(ErrorText(a.as_error()), upper);
      if (IsNumeric(a)) return IntegerText(a, 16, upper, sp);
      if (IsFloat(a)) return PrintfFloat(a.as_double(), Spec{.prec = -1, .verb = 'a'}, false);
      return BadVerb(verb, a);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      // FloatText is the one place that sets numeric to true; integers got their zeros in
      // IntegerText already.
      if (IsFloat(a)) return FloatText(a, sp, numeric);
      return BadVerb(verb, a);
    case 't':
      if (a.kind() == FmtArg::Kind::kBool) return a.as_bool() ? "true" : "false";
      return BadVerb('t', a);
    case 'c':
      if (IsNumeric(a)) {
        std::string ch;
        utf8::AppendRune(ch, static_cast<char32_t>(a.as_int()));
        return ch;
      }
      return BadVerb('c', a);
    default:
      return BadVerb(verb, a);
  }
}

// Width is a minimum, counted in runes rather than bytes, and longer text is never cut. '-' wins
// over '0'. Zero fill needs numeric: "%07.2f" of -1.5 turns "-1.50" into "-001.50".
void Pad(std::string& out, const std::string& s, const Spec& sp, bool numeric) {
  size_t len = utf8::RuneCount(s);
  // The negative test must come first, as -1 cast to size_t would be a huge width.
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    out += s;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out.append(s, 0, sign);
    out.append(fill, '0');
    out.append(s, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

}  // namespace

// Arguments are used strictly in order, one per verb, even when the verb does not fit. cause_index
// may be null; otherwise it gets the index of the first error argument formatted with %w, or -1.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, int* cause_index) {
  if (cause_index) *cause_index = -1;
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    char c = format[i];
    if (c != '%') {
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = n;
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so it is never read as
    // part of the width.
    for (; i < n; ++i) {
      char f = format[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == '#')
        sp.sharp = true;
      else
        break;
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      // Capping after each digit keeps the next step at 40969 or less, so a long run of digits
      // can't overflow the int.
      if (sp.width > 4096) sp.width = 4096;
      ++i;
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0.
      sp.prec = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        if (sp.prec > 4096) sp.prec = 4096;
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // Flags and width before a second '%' are dropped, and no argument is used up.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi];
    if (sp.verb == 'w' && cause_index && *cause_index < 0 && a.kind() == FmtArg::Kind::kError) {
      *cause_index = static_cast<int>(argi);
    }
    ++argi;
    bool numeric = false;
    std::string s = Convert(sp, a, &numeric);
    Pad(out, s, sp, numeric);
  }
  // Leftover arguments are listed at the end: "%d" with 1 and the string a gives "1%!(EXTRA
  // string=a)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k != argi) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      out += DefaultText(args[k]);
    }
    out += ')';
  }
  return out;
}

namespace {

std::string Quote(std::string_view s, char quote) {
  std::string out(1, quote);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(s.substr(i), &len);
    // A length of 1 marks a byte that did not decode, which is shown in hex. An error rune of
    // greater length is handled like other characters.
    if (r == utf8::kRuneError && len == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    i += len;
    // Only the quote in use is escaped; the other kind passes through as is.
    if (r == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
      continue;
    }
    switch (r) {
      case '\\':
        out += "\\\\";
        // Goes on with the while loop, skipping the printable test below.
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (utf8::IsPrint(r)) {
      utf8::AppendRune(out, r);
    } else {
      char buf[16];
      if (r < 0x20 || r == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      } else if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      }
      out += buf;
    }
  }
  out += quote;
  return out;
}

}  // namespace

// Treats v as a double: a float 0.1 widened by the caller shows as 0.10000000149011612.
std::string FormatFloatG(double v) { return ShortestFloat(v, false); }

std::string QuoteString(std::string_view s) { return Quote(s, '"'); }

}  // namespace qel
