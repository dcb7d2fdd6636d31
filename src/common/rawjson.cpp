#include "common/rawjson.h"

#include <algorithm>
#include <cstring>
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

// What a scan writes as it goes: nothing (a plain scan), or the value laid
// out again.
struct NoOutput {
  void Open(char) {}
  void Empty(char, char) {}
  void Close(char) {}
  void Comma() {}
  void Colon() {}
  void Token(std::string_view) {}
};

// Writes into `out` through a cursor, growing it by hand: a scene of ten
// megabytes is millions of small tokens. Finish() trims it to what was
// written.
class LayoutOutput {
 public:
  LayoutOutput(std::string* out, bool indent, size_t expect) : out_(out), indent_(indent) {
    out_->resize(std::max<size_t>(expect, 64));
  }
  void Open(char c) {
    Put(c);
    ++depth_;
    if (indent_) NewLine();
  }
  void Empty(char open, char close) {
    char* d = Room(2);
    d[0] = open;
    d[1] = close;
    len_ += 2;
  }
  void Close(char c) {
    --depth_;
    if (indent_) NewLine();
    Put(c);
  }
  void Comma() {
    Put(',');
    if (indent_) NewLine();
  }
  void Colon() {
    Put(':');
    if (indent_) Put(' ');
  }
  void Token(std::string_view t) {
    std::memcpy(Room(t.size()), t.data(), t.size());
    len_ += t.size();
  }
  void Finish() { out_->resize(len_); }

 private:
  char* Room(size_t n) {
    if (len_ + n > out_->size()) out_->resize(std::max(out_->size() * 2, len_ + n));
    return out_->data() + len_;
  }
  void Put(char c) {
    *Room(1) = c;
    ++len_;
  }
  void NewLine() {
    const size_t n = depth_ * 2 + 1;
    char* d = Room(n);
    d[0] = '\n';
    std::memset(d + 1, ' ', n - 1);
    len_ += n;
  }

  std::string* out_;
  bool indent_;
  size_t depth_ = 0;
  size_t len_ = 0;
};

// One value from `pos`: its end, and its kind in *kind, telling `emit` each
// token on the way. Containers are tracked on an explicit stack.
template <typename Emit>
size_t ScanValue(std::string_view s, size_t pos, int max_depth, JSONKind* kind, Emit& emit) {
  constexpr size_t npos = std::string_view::npos;
  std::vector<char> stack;
  pos = SkipSpace(s, pos);
  if (pos >= s.size()) return npos;
  *kind = s[pos] == '{' ? JSONKind::kObject : s[pos] == '[' ? JSONKind::kArray : JSONKind::kInvalid;
  // A member's key and its colon, from `pos` at the quote.
  auto key = [&]() -> bool {
    if (pos >= s.size() || s[pos] != '"') return false;
    const size_t end = ScanString(s, pos);
    if (end == npos) return false;
    emit.Token(s.substr(pos, end - pos));
    pos = SkipSpace(s, end);
    if (pos >= s.size() || s[pos] != ':') return false;
    emit.Colon();
    ++pos;
    return true;
  };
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
        const char close = c == '{' ? '}' : ']';
        if (s[pos] == close) {
          stack.pop_back();
          emit.Empty(c, close);
          ++pos;
          want_value = false;
        } else {
          emit.Open(c);
          if (c == '{' && !key()) return npos;
        }
        continue;
      }
      JSONKind scalar;
      const size_t end = ScanScalar(s, pos, &scalar);
      if (end == npos) return npos;
      emit.Token(s.substr(pos, end - pos));
      pos = end;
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
      emit.Close(c);
      if (stack.empty()) return pos;
      continue;
    }
    if (c != ',') return npos;
    emit.Comma();
    want_value = true;
    if (top == '{') {
      pos = SkipSpace(s, pos);
      if (!key()) return npos;
    }
  }
}

size_t ScanValue(std::string_view s, size_t pos, int max_depth, JSONKind* kind) {
  NoOutput none;
  return ScanValue(s, pos, max_depth, kind, none);
}

bool KeyEquals(std::string_view quoted, std::string_view key) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  const nlohmann::json decoded = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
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

bool DecodeSimpleJSONString(std::string_view quoted, std::string* out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  out->clear();
  out->reserve(inner.size());
  size_t pos = 0;
  while (pos < inner.size()) {
    const size_t slash = inner.find('\\', pos);
    out->append(inner.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    if (slash + 1 >= inner.size()) return false;
    switch (inner[slash + 1]) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      default: return false;  // \u, or not an escape at all
    }
    pos = slash + 2;
  }
  return true;
}

JSONKind ScanAndFormatJSON(std::string_view text, JSONLayout layout, std::string* out, int max_depth) {
  out->clear();
  const bool indent = layout == JSONLayout::kIndent;
  LayoutOutput emit(out, indent, indent ? text.size() + text.size() / 2 : text.size());
  JSONKind kind = JSONKind::kInvalid;
  const size_t end = ScanValue(text, 0, max_depth, &kind, emit);
  emit.Finish();
  if (end == std::string_view::npos || SkipSpace(text, end) != text.size()) return JSONKind::kInvalid;
  return kind;
}

Result<std::string> FormatJSON(std::string_view text, JSONLayout layout, int max_depth) {
  std::string out;
  if (ScanAndFormatJSON(text, layout, &out, max_depth) == JSONKind::kInvalid) return Errorf("invalid JSON text");
  return out;
}

std::string FormatScannedJSON(std::string_view text, JSONLayout layout) {
  std::string out;
  ScanAndFormatJSON(text, layout, &out);
  return out;
}

}  // namespace qel
