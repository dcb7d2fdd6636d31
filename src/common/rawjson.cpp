#include "common/rawjson.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace qel {

namespace {

// The scanner's steps run once per token of texts of millions of tokens:
// they are inlined into the one loop that drives them.
#define QEL_HOT inline __attribute__((always_inline))

QEL_HOT bool IsSpace(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scanner walks raw pointers over [p, end): a scene of ten megabytes is
// millions of small tokens, and every step counts. A null pointer means
// "not valid".
QEL_HOT const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

size_t SkipSpace(std::string_view s, size_t pos) {
  return static_cast<size_t>(SkipSpace(s.data() + std::min(pos, s.size()), s.data() + s.size()) - s.data());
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

// A mask whose lowest set bit is the high bit of the first of the eight
// bytes of `w` (in memory order) that is a quote, a backslash or a control
// character; zero when there is none. (The tests borrow across bytes only
// upwards, from a byte they flag already, so the lowest flag is exact.)
QEL_HOT uint64_t StringStops8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
}

// The end of the string that opens at *p == '"', or null; *escaped is set
// when the string holds an escape.
QEL_HOT const char* ScanString(const char* p, const char* end, bool* escaped = nullptr) {
  static_assert(std::endian::native == std::endian::little);
  ++p;
  for (;;) {
    // Plain bytes eight at a time, then up to the stop byte itself.
    for (;;) {
      if (end - p < 8) {
        while (p < end && !kStringStops.stop[static_cast<unsigned char>(*p)]) ++p;
        break;
      }
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (const uint64_t stops = StringStops8(w)) {
        p += std::countr_zero(stops) >> 3;
        break;
      }
      p += 8;
    }
    if (p >= end) return nullptr;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    if (escaped != nullptr) *escaped = true;
    if (++p >= end) return nullptr;
    switch (*p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        break;
      case 'u':
        if (end - p < 5) return nullptr;
        for (int i = 1; i <= 4; ++i) {
          if (!IsHex(p[i])) return nullptr;
        }
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
}

size_t ScanString(std::string_view s, size_t pos) {
  const char* e = ScanString(s.data() + pos, s.data() + s.size());
  return e ? static_cast<size_t>(e - s.data()) : std::string_view::npos;
}

QEL_HOT const char* SkipDigits(const char* p, const char* end) {
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
QEL_HOT const char* ScanNumber(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  if (p >= end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    p = SkipDigits(p + 1, end);
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !IsDigit(*p)) return nullptr;
    p = SkipDigits(p + 1, end);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !IsDigit(*p)) return nullptr;
    p = SkipDigits(p + 1, end);
  }
  return p;
}

QEL_HOT const char* ScanWord(const char* p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

// The end of the scalar at `p` and its kind, or null.
QEL_HOT const char* ScanScalar(const char* p, const char* end, JSONKind* kind) {
  switch (*p) {
    case '"': *kind = JSONKind::kString; return ScanString(p, end);
    case 't': *kind = JSONKind::kTrue; return ScanWord(p, end, "true");
    case 'f': *kind = JSONKind::kFalse; return ScanWord(p, end, "false");
    case 'n': *kind = JSONKind::kNull; return ScanWord(p, end, "null");
    default: *kind = JSONKind::kNumber; return ScanNumber(p, end);
  }
}

// What a scan writes as it goes: nothing (a plain scan), or the value laid
// out again.
struct NoOutput {
  void Open(char) {}
  void Empty(char, char) {}
  void Close(char) {}
  QEL_HOT void Comma() {}
  QEL_HOT void Colon() {}
  void Token(const char*, size_t) {}
};

// Lays the value out into a buffer of its own, handing each full buffer to
// `sink` (a callable taking a string_view); Finish() hands on the rest.
template <typename Sink>
class LayoutOutput {
 public:
  static constexpr size_t kBuffer = size_t{256} << 10;

  LayoutOutput(Sink& sink, bool indent) : sink_(sink), indent_(indent), buf_(new char[kBuffer]) {}
  QEL_HOT void Open(char c) {
    Put(c);
    ++depth_;
    if (indent_) NewLine();
  }
  QEL_HOT void Empty(char open, char close) {
    char* d = Room(2);
    d[0] = open;
    d[1] = close;
    len_ += 2;
  }
  QEL_HOT void Close(char c) {
    --depth_;
    if (indent_) NewLine();
    Put(c);
  }
  QEL_HOT void Comma() {
    Put(',');
    if (indent_) NewLine();
  }
  QEL_HOT void Colon() {
    if (indent_) {
      char* d = Room(2);
      d[0] = ':';
      d[1] = ' ';
      len_ += 2;
    } else {
      Put(':');
    }
  }
  QEL_HOT void Token(const char* t, size_t n) {
    if (n <= 16) {  // most tokens: two overlapping eight-byte moves, no call
      char* d = Room(n);
      if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, t, 8);
        std::memcpy(&b, t + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
      } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, t, 4);
        std::memcpy(&b, t + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
      } else {
        for (size_t i = 0; i < n; ++i) d[i] = t[i];
      }
      len_ += n;
      return;
    }
    if (n > kBuffer / 4) {  // a long string (an embedded image): passed on as it is
      Flush();
      sink_(std::string_view(t, n));
      return;
    }
    std::memcpy(Room(n), t, n);
    len_ += n;
  }
  void Finish() { Flush(); }

 private:
  // Room for n <= kBuffer bytes at the end of the buffer.
  QEL_HOT char* Room(size_t n) {
    if (len_ + n > kBuffer) Flush();
    return buf_.get() + len_;
  }
  void Flush() {
    if (len_ > 0) sink_(std::string_view(buf_.get(), len_));
    len_ = 0;
  }
  QEL_HOT void Put(char c) {
    *Room(1) = c;
    ++len_;
  }
  QEL_HOT void NewLine() {
    const size_t n = 1 + depth_ * 2;
    if (n <= 32) {  // up to 15 levels: one fixed move, the surplus overwritten later
      std::memcpy(Room(32), kLineStart.data(), 32);
      len_ += n;
      return;
    }
    if (n <= kLineStart.size()) {
      std::memcpy(Room(n), kLineStart.data(), n);
      len_ += n;
      return;
    }
    Put('\n');
    for (size_t left = depth_ * 2; left > 0;) {
      const size_t k = std::min(left, kBuffer / 2);
      std::memset(Room(k), ' ', k);
      len_ += k;
      left -= k;
    }
  }

  // A line end and the indentation of up to 63 levels.
  static constexpr std::string_view kLineStart{
      "\n                                                                "
      "                                                               ",
      127};

  Sink& sink_;
  bool indent_;
  std::unique_ptr<char[]> buf_;
  size_t depth_ = 0;
  size_t len_ = 0;
};

// One value from `p`: its end (null when it is not valid), and its kind in
// *kind, telling `emit` each token on the way. Containers are tracked on an
// explicit stack.
template <typename Emit>
const char* ScanValue(const char* p, const char* end, int max_depth, JSONKind* kind, Emit& emit) {
  std::vector<char> stack;
  p = SkipSpace(p, end);
  if (p >= end) return nullptr;
  *kind = *p == '{' ? JSONKind::kObject : *p == '[' ? JSONKind::kArray : JSONKind::kInvalid;
  // A member's key and its colon, from `p` at the quote.
  auto key = [&]() __attribute__((always_inline)) -> bool {
    if (p >= end || *p != '"') return false;
    const char* e = ScanString(p, end);
    if (e == nullptr) return false;
    emit.Token(p, static_cast<size_t>(e - p));
    p = SkipSpace(e, end);
    if (p >= end || *p != ':') return false;
    emit.Colon();
    ++p;
    return true;
  };
  bool want_value = true;
  while (true) {
    if (!want_value && stack.empty()) return p;
    p = SkipSpace(p, end);
    if (p >= end) return nullptr;
    if (want_value) {
      const char c = *p;
      if (c == '{' || c == '[') {
        if (static_cast<int>(stack.size()) >= max_depth) return nullptr;
        stack.push_back(c);
        p = SkipSpace(p + 1, end);
        if (p >= end) return nullptr;
        const char close = c == '{' ? '}' : ']';
        if (*p == close) {
          stack.pop_back();
          emit.Empty(c, close);
          ++p;
          want_value = false;
        } else {
          emit.Open(c);
          if (c == '{' && !key()) return nullptr;
        }
        continue;
      }
      JSONKind scalar;
      const char* e = ScanScalar(p, end, &scalar);
      if (e == nullptr) return nullptr;
      emit.Token(p, static_cast<size_t>(e - p));
      p = e;
      if (stack.empty()) {
        *kind = scalar;
        return p;
      }
      want_value = false;
      continue;
    }
    const char top = stack.back();
    const char c = *p++;
    if (c == (top == '{' ? '}' : ']')) {
      stack.pop_back();
      emit.Close(c);
      if (stack.empty()) return p;
      continue;
    }
    if (c != ',') return nullptr;
    emit.Comma();
    want_value = true;
    if (top == '{') {
      p = SkipSpace(p, end);
      if (!key()) return nullptr;
    }
  }
}

template <typename Emit>
size_t ScanValue(std::string_view s, size_t pos, int max_depth, JSONKind* kind, Emit& emit) {
  const char* e = ScanValue(s.data() + std::min(pos, s.size()), s.data() + s.size(), max_depth, kind, emit);
  return e ? static_cast<size_t>(e - s.data()) : std::string_view::npos;
}

size_t ScanValue(std::string_view s, size_t pos, int max_depth, JSONKind* kind) {
  NoOutput none;
  return ScanValue(s, pos, max_depth, kind, none);
}

// ScanValue laying the value out into `sink`; the value's kind, kInvalid
// when `text` is not exactly one valid value.
template <typename Sink>
JSONKind ScanAndLayOut(std::string_view text, JSONLayout layout, Sink& sink, int max_depth) {
  LayoutOutput<Sink> emit(sink, layout == JSONLayout::kIndent);
  JSONKind kind = JSONKind::kInvalid;
  const size_t end = ScanValue(text, 0, max_depth, &kind, emit);
  emit.Finish();
  if (end == std::string_view::npos || SkipSpace(text, end) != text.size()) return JSONKind::kInvalid;
  return kind;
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

namespace {

// Bytes that matter to SkipValue outside strings.
struct SkipStops {
  bool stop[256] = {};
  constexpr SkipStops() {
    for (char c : {'"', '{', '}', '[', ']'}) stop[static_cast<unsigned char>(c)] = true;
  }
};
constexpr SkipStops kSkipStops;

// StringStops8 for the bytes of kSkipStops: a quote, or a brace or bracket
// (the two cases of each differ in the 0x20 bit alone).
inline uint64_t SkipStops8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t folded = w | (kOnes * 0x20);
  const uint64_t open = folded ^ (kOnes * '{');
  const uint64_t close = folded ^ (kOnes * '}');
  return (((quote - kOnes) & ~quote) | ((open - kOnes) & ~open) | ((close - kOnes) & ~close)) & kHigh;
}

// The end of the string that opens at *p == '"' found by its quotes and
// backslashes alone (its bytes are not checked), or null.
inline const char* SkipString(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  ++p;
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      const uint64_t stops = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
      if (stops == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(stops) >> 3;
    }
    if (*p == '"') return p + 1;
    if (*p == '\\' && ++p >= end) return nullptr;
    ++p;
  }
  return nullptr;
}

// The end of the value at `p` found by its brackets and strings alone, or
// null. On a valid value the end is exact; on other text it is some end
// or null, and the text up to it is not checked.
const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return nullptr;
  if (*p == '"') return SkipString(p, end);
  if (*p != '{' && *p != '[') {
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !IsSpace(*p)) ++p;
    return p;
  }
  size_t depth = 0;
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t stops = SkipStops8(w);
      if (stops == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(stops) >> 3;
    } else if (!kSkipStops.stop[static_cast<unsigned char>(*p)]) {
      ++p;
      continue;
    }
    const char c = *p;
    if (c == '"') {
      p = SkipString(p, end);
      if (p == nullptr) return nullptr;
      continue;
    }
    ++p;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (--depth == 0) {
      return p;
    }
  }
  return nullptr;
}

size_t SkipValue(std::string_view s, size_t pos) {
  const char* e = SkipValue(s.data() + std::min(pos, s.size()), s.data() + s.size());
  return e ? static_cast<size_t>(e - s.data()) : std::string_view::npos;
}

// ScanJSONMembers and ScanJSONMembersDeferring: `deferred` is the index of
// the key whose values are only delimited, or keys.size() for none.
bool ScanMembers(std::string_view object, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> out, size_t deferred, int max_depth) {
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
    const bool defer = deferred < keys.size() && deferred < out.size() && KeyEquals(quoted, keys[deferred]);
    if (defer && out[deferred]) {
      // An earlier value of the deferred key, now replaced: checked here.
      const std::string_view before = *out[deferred];
      const size_t before_at = static_cast<size_t>(before.data() - object.data());
      if (ScanJSONValueAt(object, before_at, max_depth - 1) != before_at + before.size()) return false;
    }
    const size_t value_end = defer ? SkipValue(object, value_at) : ScanJSONValueAt(object, value_at, max_depth - 1);
    if (value_end == npos) return false;
    for (size_t i = 0; i < keys.size() && i < out.size(); ++i) {
      if (i == deferred ? defer : KeyEquals(quoted, keys[i])) out[i] = object.substr(value_at, value_end - value_at);
    }
    pos = SkipSpace(object, value_end);
    if (pos >= object.size()) return false;
    if (object[pos] == '}') return SkipSpace(object, pos + 1) == object.size();
    if (object[pos] != ',') return false;
    ++pos;
  }
}

}  // namespace

bool ScanJSONMembers(std::string_view object, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string_view>> out, int max_depth) {
  return ScanMembers(object, keys, out, keys.size(), max_depth);
}

bool ScanJSONMembersDeferring(std::string_view object, std::span<const std::string_view> keys,
                              std::span<std::optional<std::string_view>> out, size_t deferred, int max_depth) {
  return ScanMembers(object, keys, out, deferred, max_depth);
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
  out->reserve(layout == JSONLayout::kIndent ? text.size() + text.size() / 2 : text.size());
  auto sink = [out](std::string_view chunk) { out->append(chunk); };
  return ScanAndLayOut(text, layout, sink, max_depth);
}

JSONKind ScanAndFormatJSONTo(std::string_view text, JSONLayout layout, const std::function<void(std::string_view)>& sink,
                             int max_depth) {
  return ScanAndLayOut(text, layout, sink, max_depth);
}

Result<std::string> FormatJSON(std::string_view text, JSONLayout layout, int max_depth) {
  std::string out;
  if (ScanAndFormatJSON(text, layout, &out, max_depth) == JSONKind::kInvalid) return Errorf("invalid JSON text");
  return out;
}

size_t ScanJSONStringAt(std::string_view text, size_t pos, bool* escaped) {
  *escaped = false;
  if (pos >= text.size() || text[pos] != '"') return std::string_view::npos;
  const char* e = ScanString(text.data() + pos, text.data() + text.size(), escaped);
  return e ? static_cast<size_t>(e - text.data()) : std::string_view::npos;
}

size_t ScanJSONNumberAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::string_view::npos;
  const char* e = ScanNumber(text.data() + pos, text.data() + text.size());
  return e ? static_cast<size_t>(e - text.data()) : std::string_view::npos;
}

std::string FormatScannedJSON(std::string_view text, JSONLayout layout) {
  std::string out;
  ScanAndFormatJSON(text, layout, &out);
  return out;
}

}  // namespace qel
