#include "common/rawjson.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace qel {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// Bytes that end a plain run inside a string: the quote, the backslash
// and control characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// The end of the string that opens at s[pos] == '"', or npos.
size_t ScanString(std::string_view s, size_t pos) {
  ++pos;
  const char* data = s.data();
  const size_t size = s.size();
  while (pos < size) {
    while (pos < size && !kStringStops.stop[static_cast<unsigned char>(data[pos])]) ++pos;
    if (pos >= size) break;
    const unsigned char c = static_cast<unsigned char>(data[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return std::string_view::npos;
    if (++pos >= s.size()) return std::string_view::npos;
    switch (s[pos]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos;
        break;
      case 'u':
        if (pos + 4 >= s.size()) return std::string_view::npos;
        for (size_t i = 1; i <= 4; ++i) {
          if (!IsHex(s[pos + i])) return std::string_view::npos;
        }
        pos += 5;
        break;
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
size_t ScanNumber(std::string_view s, size_t pos) {
  constexpr size_t npos = std::string_view::npos;
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (pos >= s.size()) return npos;
  if (s[pos] == '0') {
    ++pos;
  } else if (IsDigit(s[pos])) {
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  } else {
    return npos;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size() || !IsDigit(s[pos])) return npos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (pos >= s.size() || !IsDigit(s[pos])) return npos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  return pos;
}

size_t ScanWord(std::string_view s, size_t pos, std::string_view word) {
  return s.substr(pos, word.size()) == word ? pos + word.size() : std::string_view::npos;
}

// The end of the scalar at `pos` and its kind, or npos.
size_t ScanScalar(std::string_view s, size_t pos, JSONKind* kind) {
  switch (s[pos]) {
    case '"': *kind = JSONKind::kString; return ScanString(s, pos);
    case 't': *kind = JSONKind::kTrue; return ScanWord(s, pos, "true");
    case 'f': *kind = JSONKind::kFalse; return ScanWord(s, pos, "false");
    case 'n': *kind = JSONKind::kNull; return ScanWord(s, pos, "null");
    default: *kind = JSONKind::kNumber; return ScanNumber(s, pos);
  }
}

// One value from `pos`: its end, and its kind in *kind. Containers are
// tracked on an explicit stack.
size_t ScanValue(std::string_view s, size_t pos, int max_depth, JSONKind* kind) {
  constexpr size_t npos = std::string_view::npos;
  std::vector<char> stack;
  pos = SkipSpace(s, pos);
  if (pos >= s.size()) return npos;
  *kind = s[pos] == '{' ? JSONKind::kObject : s[pos] == '[' ? JSONKind::kArray : JSONKind::kInvalid;
  bool want_value = true;
  while (true) {
    if (!want_value && stack.empty()) return pos;
    pos = SkipSpace(s, pos);
    if (pos >= s.size()) return npos;
    if (want_value) {
      const char c = s[pos];
      if (c == '{' || c == '[') {
        if (static_cast<int>(stack.size()) >= max_depth) return npos;
        stack.push_back(c);
        pos = SkipSpace(s, pos + 1);
        if (pos >= s.size()) return npos;
        if (s[pos] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          ++pos;
          want_value = false;
        } else if (c == '{') {
          if (s[pos] != '"' || (pos = ScanString(s, pos)) == npos) return npos;
          pos = SkipSpace(s, pos);
          if (pos >= s.size() || s[pos] != ':') return npos;
          ++pos;
        }
        continue;
      }
      JSONKind scalar;
      pos = ScanScalar(s, pos, &scalar);
      if (pos == npos) return npos;
      if (stack.empty()) {
        *kind = scalar;
        return pos;
      }
      want_value = false;
      continue;
    }
    const char top = stack.back();
    const char c = s[pos++];
    if (c == (top == '{' ? '}' : ']')) {
      stack.pop_back();
      if (stack.empty()) return pos;
      continue;
    }
    if (c != ',') return npos;
    want_value = true;
    if (top == '{') {
      pos = SkipSpace(s, pos);
      if (pos >= s.size() || s[pos] != '"' || (pos = ScanString(s, pos)) == npos) return npos;
      pos = SkipSpace(s, pos);
      if (pos >= s.size() || s[pos] != ':') return npos;
      ++pos;
    }
  }
}

bool KeyEquals(std::string_view quoted, std::string_view key) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  const nlohmann::json decoded = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
}

void NewLine(std::string& out, size_t depth) {
  static constexpr std::string_view kSpaces = "\n                                                                ";
  size_t n = depth * 2 + 1;
  out.append(kSpaces.substr(0, std::min(n, kSpaces.size())));
  if (n > kSpaces.size()) out.append(n - kSpaces.size(), ' ');
}

}  // namespace

size_t ScanJSONValueAt(std::string_view text, size_t pos, int max_depth) {
  JSONKind kind;
  return ScanValue(text, pos, max_depth, &kind);
}

JSONKind ScanJSON(std::string_view text, int max_depth) {
  JSONKind kind = JSONKind::kInvalid;
  const size_t end = ScanValue(text, 0, max_depth, &kind);
  if (end == std::string_view::npos || SkipSpace(text, end) != text.size()) return JSONKind::kInvalid;
  return kind;
}

bool ScanJSONMembers(std::string_view object, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string_view>> out, int max_depth) {
  constexpr size_t npos = std::string_view::npos;
  size_t pos = SkipSpace(object, 0);
  if (pos >= object.size() || object[pos] != '{') return false;
  pos = SkipSpace(object, pos + 1);
  if (pos < object.size() && object[pos] == '}') return SkipSpace(object, pos + 1) == object.size();
  while (true) {
    pos = SkipSpace(object, pos);
    if (pos >= object.size() || object[pos] != '"') return false;
    const size_t key_end = ScanString(object, pos);
    if (key_end == npos) return false;
    const std::string_view quoted = object.substr(pos, key_end - pos);
    pos = SkipSpace(object, key_end);
    if (pos >= object.size() || object[pos] != ':') return false;
    const size_t value_at = SkipSpace(object, pos + 1);
    const size_t value_end = ScanJSONValueAt(object, value_at, max_depth - 1);
    if (value_end == npos) return false;
    for (size_t i = 0; i < keys.size() && i < out.size(); ++i) {
      if (KeyEquals(quoted, keys[i])) out[i] = object.substr(value_at, value_end - value_at);
    }
    pos = SkipSpace(object, value_end);
    if (pos >= object.size()) return false;
    if (object[pos] == '}') return SkipSpace(object, pos + 1) == object.size();
    if (object[pos] != ',') return false;
    ++pos;
  }
}

std::optional<std::string_view> FindJSONMember(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found[1];
  const std::string_view keys[1] = {key};
  if (!ScanJSONMembers(object, keys, found)) return std::nullopt;
  return found[0];
}

Result<std::string> FormatJSON(std::string_view text, JSONLayout layout, int max_depth) {
  if (ScanJSON(text, max_depth) == JSONKind::kInvalid) return Errorf("invalid JSON text");
  return FormatScannedJSON(text, layout);
}

std::string FormatScannedJSON(std::string_view text, JSONLayout layout) {
  const bool indent = layout == JSONLayout::kIndent;
  std::string out;
  out.reserve(indent ? text.size() + text.size() / 2 : text.size());
  size_t depth = 0;
  size_t pos = 0;
  while ((pos = SkipSpace(text, pos)) < text.size()) {
    const char c = text[pos];
    switch (c) {
      case '{':
      case '[': {
        const size_t next = SkipSpace(text, pos + 1);
        if (text[next] == (c == '{' ? '}' : ']')) {  // empty: written on one line
          out.push_back(c);
          out.push_back(text[next]);
          pos = next + 1;
          break;
        }
        out.push_back(c);
        ++depth;
        if (indent) NewLine(out, depth);
        ++pos;
        break;
      }
      case '}':
      case ']':
        --depth;
        if (indent) NewLine(out, depth);
        out.push_back(c);
        ++pos;
        break;
      case ',':
        out.push_back(',');
        if (indent) NewLine(out, depth);
        ++pos;
        break;
      case ':':
        out.push_back(':');
        if (indent) out.push_back(' ');
        ++pos;
        break;
      default: {
        JSONKind kind;
        const size_t end = ScanScalar(text, pos, &kind);
        out.append(text.substr(pos, end - pos));
        pos = end;
      }
    }
  }
  return out;
}

}  // namespace qel
