// The YAML form of UIConfig, written: a hand-written emitter (the key order,
// the omission rules, the quoting and the spelling of numbers are fixed, so
// that a file written again keeps the bytes of the files written before).
// The decoder is in uiconfig_yaml_decode.cpp.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/utf8.h"
#include "models/uiconfig.h"
#include "models/uiconfig_fields.h"
#include "models/uiconfig_yaml_scalars.h"

namespace qel {

namespace {

// --- Scalars ------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A 64-bit integer: optional sign, then a 0x, 0o or 0b prefix, a leading 0
// for octal, or decimal digits; out of range is no integer.
bool ParseIntScalar(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, the floats a plain
// scalar reads as (see ResolvePlain).
bool IsYAMLFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
    if (int_digits == 0 && frac == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool ParseDecimalFloat(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view m : set) {
    if (s == m) return true;
  }
  return false;
}

}  // namespace

namespace uiconfig_internal {

Resolved ResolvePlain(std::string_view s) {
  Resolved r;
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) {
    r.kind = Resolved::kNull;
  } else if (OneOf(s, {"true", "True", "TRUE"})) {
    r.kind = Resolved::kBool;
    r.b = true;
  } else if (OneOf(s, {"false", "False", "FALSE"})) {
    r.kind = Resolved::kBool;
  } else if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.kind = Resolved::kFloat;
    r.f = std::numeric_limits<double>::infinity();
  } else if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    r.kind = Resolved::kFloat;
    r.f = -std::numeric_limits<double>::infinity();
  } else if (OneOf(s, {".nan", ".NaN", ".NAN"})) {
    r.kind = Resolved::kFloat;
    r.f = std::numeric_limits<double>::quiet_NaN();
  } else if (IsDigit(s[0]) || s[0] == '+' || s[0] == '-' || s[0] == '.') {
    std::string plain;
    for (char c : s) {
      if (c != '_') plain.push_back(c);
    }
    if (ParseIntScalar(plain, &r.i)) {
      r.kind = Resolved::kInt;
    } else if (IsYAMLFloatSyntax(plain) && ParseDecimalFloat(plain, &r.f)) {
      r.kind = Resolved::kFloat;
    }
  }
  return r;
}

// Quoted when written too although they read as strings, as the files
// written before quote them: YAML 1.1 booleans and sexagesimal numbers.
bool IsOldBool(std::string_view s) {
  return OneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO", "off", "Off", "OFF"});
}
bool OldBoolValue(std::string_view s) { return OneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}); }

}  // namespace uiconfig_internal

namespace {

using uiconfig_internal::IsOldBool;
using uiconfig_internal::Resolved;
using uiconfig_internal::ResolvePlain;

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
    if (i == start || (i - start == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Begins like a date (2006-1-2), which YAML reads as a timestamp: quoted.
bool LooksLikeDate(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && i < 4 && IsDigit(s[i])) ++i;
  if (i != 4 || i >= s.size() || s[i] != '-') return false;
  ++i;
  size_t m = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > m && i - m <= 2 && i < s.size() && s[i] == '-' && i + 1 < s.size() && IsDigit(s[i + 1]);
}

// A plain scalar of this text would not read back as this string.
bool ReadsAsAnotherType(std::string_view s) {
  return ResolvePlain(s).kind != Resolved::kString || IsOldBool(s) || IsBase60(s) || LooksLikeDate(s) || s == "<<";
}

// Characters that only a double-quoted scalar can carry: controls (tab and
// line ends included), DEL, C1 controls, the byte-order mark, the Unicode
// line and paragraph separators and the non-characters U+FFFE and U+FFFF.
bool NeedsEscapes(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xFEFF || r == 0x2028 || r == 0x2029 || r == 0xFFFE ||
         r == 0xFFFF;
}

// Whether the text may stand as a plain scalar in block context. Stricter
// than YAML requires where that costs nothing but a pair of quotes.
bool PlainAllowed(std::string_view s) {
  if (s.empty()) return false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  const char first = s[0];
  if (std::string_view("#,[]{}&*!|>'\"%@`?:").find(first) != std::string_view::npos) return false;
  if (first == '-' && (s.size() == 1 || s[1] == ' ')) return false;
  if (first == ' ' || s.back() == ' ') return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

void AppendHex(std::string& out, char kind, uint32_t v, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += kind;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(s.substr(i), &len);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (NeedsEscapes(r)) {
          // U+0085 too: yaml-cpp reads "\N" as a bare byte, "\x85" right.
          if (r <= 0xFF) {
            AppendHex(out, 'x', r, 2);
          } else {
            AppendHex(out, 'u', r, 4);
          }
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// --- Emitter ------------------------------------------------------------------

using uiconfig_fields::FieldInfo;
using uiconfig_fields::IsEmpty;
using uiconfig_fields::Omit;

// Keys longer than this are written in the explicit "? key" form, as the
// files written before have them (YAML limits implicit keys to 1024
// characters).
constexpr size_t kMaxSimpleKey = 128;

// One mapping being written at a depth (four spaces per level).
class Block {
 public:
  explicit Block(int depth) : depth_(depth) {}

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

  // A field by its omission rule.
  template <typename V>
  void Field(const FieldInfo& f, const V& v) {
    if (f.omit == Omit::kNever || !IsEmpty(v)) Value(f.key, v);
  }
  // A section: written as a nested mapping ("key: {}" when it has no
  // entries) unless it may be omitted when empty.
  void Section(std::string_view key, Omit omit, const Block& child) {
    if (omit != Omit::kNever && child.empty()) return;
    if (child.empty()) return Scalar(key, "{}");
    Key(key);
    text_ += '\n';
    text_ += child.text();
  }

  void Value(std::string_view key, const std::string& v) { Scalar(key, uiconfig_internal::YAMLString(v)); }
  void Value(std::string_view key, int64_t v) { Scalar(key, std::to_string(v)); }
  void Value(std::string_view key, double v) { Scalar(key, uiconfig_internal::YAMLFloat(v)); }
  void Value(std::string_view key, bool v) { Scalar(key, v ? "true" : "false"); }
  void Value(std::string_view key, const std::optional<bool>& v) { Value(key, *v); }
  void Value(std::string_view key, const std::vector<std::string>& list) {
    Sequence(key, list, [](const std::string& s) { return uiconfig_internal::YAMLString(s); });
  }
  void Value(std::string_view key, const std::vector<int64_t>& list) {
    Sequence(key, list, [](int64_t v) { return std::to_string(v); });
  }

 private:
  std::string Indent(int depth) const { return std::string(4 * static_cast<size_t>(depth), ' '); }

  // Writes the key and its ":" and leaves the line open.
  void Key(std::string_view key) {
    const std::string pad = Indent(depth_);
    const std::string rendered = uiconfig_internal::YAMLString(key);
    if (key.size() > kMaxSimpleKey) {
      text_ += pad + "? " + rendered + "\n" + pad + ":";
    } else {
      text_ += pad + rendered + ":";
    }
  }
  void Scalar(std::string_view key, const std::string& rendered) {
    Key(key);
    text_ += ' ';
    text_ += rendered;
    text_ += '\n';
  }
  template <typename List, typename Render>
  void Sequence(std::string_view key, const List& items, Render render) {
    Key(key);
    text_ += '\n';
    const std::string pad = Indent(depth_ + 1);
    for (const auto& item : items) text_ += pad + "- " + render(item) + "\n";
  }

  int depth_;
  std::string text_;
};

template <typename S>
Block EncodeSection(const S& s, int depth) {
  Block b(depth);
  uiconfig_fields::ForEachField<S>([&](const FieldInfo& f, const auto& v) { b.Field(f, v); }, s);
  return b;
}

Block EncodeSection(const std::map<std::string, std::string>& keymap, int depth) {
  Block b(depth);
  for (const auto& [action, keys] : keymap) b.Value(action, keys);
  return b;
}

// Every entry is written, an empty one as "path: {}".
Block EncodeSection(const std::map<std::string, DocViewPrefs>& docs, int depth) {
  Block b(depth);
  for (const auto& [path, d] : docs) b.Section(path, Omit::kNever, EncodeSection(d, depth + 1));
  return b;
}

}  // namespace

namespace uiconfig_internal {

std::string YAMLString(std::string_view raw) {
  // A YAML text is UTF-8; invalid bytes could not be written back as they are.
  const std::string s = utf8::Valid(raw) ? std::string(raw) : utf8::ToValid(raw);
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (NeedsEscapes(utf8::DecodeRune(std::string_view(s).substr(i), &len))) return DoubleQuoted(s);
    i += len;
  }
  // Double quotes where the text would read as another type, single
  // quotes where YAML syntax forbids a plain scalar.
  if (ReadsAsAnotherType(s)) return DoubleQuoted(s);
  if (!PlainAllowed(s)) return SingleQuoted(s);
  return s;
}

std::string YAMLFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return FormatFloatG(v);
}

}  // namespace uiconfig_internal

std::string EncodeUIConfigYAML(const UIConfig& c) {
  Block top(0);
  uiconfig_fields::ForEachSection(
      [&](const uiconfig_fields::Section& section, const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          top.Field(FieldInfo{section.key, section.omit, {}}, v);
        } else {
          top.Section(section.key, section.omit, EncodeSection(v, 1));
        }
      },
      c);
  return top.text();
}

}  // namespace qel
