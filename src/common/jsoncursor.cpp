/*
 * Walks one JSON text with a single position, pos_, that moves forward as tokens are accepted.
 * Peek is the base of it: the other steps call it first to pass white space, then test the byte it
 * returns to choose their path. Strings and numbers are first measured by the scan functions, and
 * the decoders here rely on that check instead of repeating it. SkipValue combines the small steps
 * into a loop that checks a whole nested value without building it.
 */
#include "common/jsoncursor.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace qel {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[0..3] (a scan has checked them).
uint32_t Hex4(std::string_view s) {
  // Each digit shifts the earlier ones up by four bits: "00e9" gives 0x00E9.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 4 | static_cast<uint32_t>(HexValue(s[i]));
  return v;
}

// Surrogates must be sorted out by the caller, since one passed in would be written as three
// bytes. U+00E9 takes the second branch and becomes C3 A9.
void AppendUTF8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Copies the runs between backslashes whole and handles one escape per turn. `quoted` must have
// passed the string scan: its two quotes are cut off unseen, and the bytes after a backslash are
// read without a length check. On false, *out holds the part decoded so far.
bool DecodeJSONString(std::string_view quoted, std::string* out) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  out->clear();
  out->reserve(inner.size());  // escapes only shorten
  size_t pos = 0;
  while (pos < inner.size()) {
    const size_t slash = inner.find('\\', pos);
    if (slash == std::string_view::npos) {
      out->append(inner.substr(pos));
      break;
    }
    out->append(inner.substr(pos, slash - pos));
    const char e = inner[slash + 1];
    pos = slash + 2;
    switch (e) {
      case 'b': out->push_back('\b'); continue;
      case 'f': out->push_back('\f'); continue;
      case 'n': out->push_back('\n'); continue;
      case 'r': out->push_back('\r'); continue;
      case 't': out->push_back('\t'); continue;
      // Only this case leaves the switch for the code below; the others continue the outer loop.
      case 'u': break;
      default: out->push_back(e); continue;  // '"', '\\' or '/'
    }
    uint32_t cp = Hex4(inner.substr(pos));
    pos += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half first
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (inner.substr(pos, 2) != "\\u") return false;
      const uint32_t low = Hex4(inner.substr(pos + 2));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos += 6;
    }
    AppendUTF8(cp, out);
  }
  return true;
}

namespace {

bool HasFractionOrExponent(std::string_view token) {
  for (char c : token) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

bool HasExponent(std::string_view token) {
  for (char c : token) {
    if (c == 'e' || c == 'E') return true;
  }
  return false;
}

}  // namespace

bool JSONNumberToInt64(std::string_view token, int64_t* out) {
  if (HasFractionOrExponent(token)) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // The whole token must be consumed and fit; otherwise *out is left untouched.
  if (ec != std::errc() || end != token.data() + token.size()) return false;
  *out = v;
  return true;
}

double JSONNumberToDouble(std::string_view token) {
  // An integer is read as one and then converted, as a decoder does ("-0"
  // is 0, not -0).
  if (!HasFractionOrExponent(token)) {
    int64_t i = 0;
    if (JSONNumberToInt64(token, &i)) return static_cast<double>(i);
    // Reached by integers outside int64_t. Those up to 18446744073709551615 fit here; a negative
    // one fails, as from_chars takes no minus sign for an unsigned type, and is parsed as a double
    // below.
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), u);
    if (ec == std::errc() && end == token.data() + token.size()) return static_cast<double>(u);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec == std::errc()) return v;
  // Out of range: what strtod gives (infinity, or the nearest denormal or
  // zero), in the C locale whatever the process has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a terminating zero, which a view into a larger text doesn't have.
  const std::string copy(token);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

char JSONCursor::Peek() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Peek returns '\0' at the end, so without the test for it Take('\0') would move pos_ past the
// text.
bool JSONCursor::Take(char c) {
  if (Peek() != c || c == '\0') return false;
  ++pos_;
  return true;
}

// A zero byte inside the text also makes Peek return '\0'; comparing the position tells the two
// apart.
bool JSONCursor::AtEnd() { return Peek() == '\0' && pos_ == text_.size(); }

bool JSONCursor::ReadString(std::string* out) {
  if (Peek() != '"') return false;
  bool escaped = false;
  const size_t end = ScanJSONStringAt(text_, pos_, &escaped);
  if (end == std::string_view::npos) return false;
  if (!escaped) {
    // `end` is one past the closing quote: for "abc" at position 4 it is 9, and 9 - 4 - 2 leaves 3
    // bytes.
    out->assign(text_.data() + pos_ + 1, end - pos_ - 2);
  } else if (!DecodeJSONString(text_.substr(pos_, end - pos_), out)) {
    return false;
  }
  pos_ = end;
  return true;
}

bool JSONCursor::ReadKey(std::string* scratch, std::string_view* key) {
  if (Peek() != '"') return false;
  // Names are mostly a few plain characters: looked at byte by byte.
  for (size_t i = pos_ + 1; i < text_.size() && i < pos_ + 24; ++i) {
    const unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      // Take may pass white space before it misses the colon, so the start is kept to go back to.
      const size_t at = pos_;
      pos_ = i + 1;
      if (!Take(':')) {
        pos_ = at;
        return false;
      }
      *key = text_.substr(at + 1, i - at - 1);
      return true;
    }
    // Nothing has moved yet, so the full scan below starts again from the opening quote. Names
    // over 22 bytes get there too.
    if (c < 0x20 || c == '\\') break;
  }
  bool escaped = false;
  const size_t end = ScanJSONStringAt(text_, pos_, &escaped);
  if (end == std::string_view::npos) return false;
  if (!escaped) {
    *key = text_.substr(pos_ + 1, end - pos_ - 2);
  } else if (DecodeJSONString(text_.substr(pos_, end - pos_), scratch)) {
    *key = *scratch;
  } else {
    return false;
  }
  const size_t at = pos_;
  pos_ = end;
  if (!Take(':')) {
    pos_ = at;
    return false;
  }
  return true;
}

bool JSONCursor::SkipString(std::string* scratch) {
  if (Peek() != '"') return false;
  bool escaped = false;
  const size_t end = ScanJSONStringAt(text_, pos_, &escaped);
  if (end == std::string_view::npos) return false;
  // Only a \u escape can make a scanned string invalid (a lone surrogate).
  const std::string_view quoted = text_.substr(pos_, end - pos_);
  if (escaped && quoted.find("\\u") != std::string_view::npos && !DecodeJSONString(quoted, scratch)) return false;
  pos_ = end;
  return true;
}

bool JSONCursor::ReadNumber(std::string_view* token) {
  Peek();
  const size_t end = ScanJSONNumberAt(text_, pos_);
  if (end == std::string_view::npos) return false;
  // Up to 300 bytes without an exponent stay below 1e300, under the double limit of about 1.8e308,
  // so the conversion is skipped. 1e400 is short but has an exponent: it converts to infinity and
  // is refused.
  const std::string_view t = text_.substr(pos_, end - pos_);
  // A decoder refuses a number too large for a double. Only an exponent
  // or hundreds of digits can make one.
  if ((t.size() > 300 || HasExponent(t)) && !std::isfinite(JSONNumberToDouble(t))) {
    return false;
  }
  *token = t;
  pos_ = end;
  return true;
}

bool JSONCursor::ReadBool(bool* out) {
  const char c = Peek();
  // Counted after Peek, which may have moved pos_. The check on it keeps memcmp inside the text.
  const size_t left = text_.size() - pos_;
  if (c == 't' && left >= 4 && std::memcmp(text_.data() + pos_, "true", 4) == 0) {
    *out = true;
    pos_ += 4;
    return true;
  }
  if (c == 'f' && left >= 5 && std::memcmp(text_.data() + pos_, "false", 5) == 0) {
    *out = false;
    pos_ += 5;
    return true;
  }
  return false;
}

bool JSONCursor::TakeNull() {
  if (Peek() != 'n' || text_.size() - pos_ < 4 || std::memcmp(text_.data() + pos_, "null", 4) != 0) return false;
  pos_ += 4;
  return true;
}

// Uses its own stack instead of recursion, so deep nesting doesn't use up the call stack. What
// follows the value is left for the caller to check.
bool JSONCursor::SkipValue(int max_depth) {
  std::vector<char> open;  // the containers the cursor is in: '{' or '['
  std::string scratch;
  // Run before each member's value, so the outer loop always starts where a value must stand.
  auto key = [&] { return SkipString(&scratch) && Take(':'); };
  for (;;) {
    const char c = Peek();
    bool flag;
    std::string_view number;
    if (c == '{' || c == '[') {
      // `open` holds the containers around this one: with max_depth 2, [[1]] passes and a third
      // bracket is refused, even for an empty container.
      if (static_cast<int>(open.size()) >= max_depth) return false;
      ++pos_;
      // An empty container closes here, is never pushed, and counts as an ended value below.
      if (!Take(c == '{' ? '}' : ']')) {
        open.push_back(c);
        if (c == '{' && !key()) return false;
        continue;
      }
    } else if (!(c == '"' ? SkipString(&scratch) : c == 't' || c == 'f' ? ReadBool(&flag) : c == 'n' ? TakeNull()
                                                                                                     : ReadNumber(&number))) {
      return false;
    }
    // A value has ended: close what it ends, or go on after a comma.
    for (;;) {
      // In {"a":[1,2]} the 1 ends and the comma leads back for 2; then ']' and '}' each pop one
      // entry, and the empty stack ends the walk. After a comma in an object a key must follow, so
      // {"a":1,} is refused.
      if (open.empty()) return true;
      if (Take(',')) {
        if (open.back() == '{' && !key()) return false;
        break;
      }
      if (!Take(open.back() == '{' ? '}' : ']')) return false;
      open.pop_back();
    }
  }
}

}  // namespace qel
