#include "common/rawjson.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/utf8.h"

namespace qel {

namespace {

// The scanner's steps run once per token of texts of millions of tokens:
// they are inlined into the one loop that drives them.
#define QEL_HOT inline __attribute__((always_inline))

QEL_HOT bool IsSpace(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        if (end - p < 5) return nullptr;
        for (int i = 1; i <= 4; ++i) {
          if (utf8::HexValue(p[i]) < 0) return nullptr;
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

// A mask whose lowest set bit is the high bit of the first of the eight
// bytes of `w` (in memory order) that is not a digit; zero when all are.
// (Each byte is tested on its low seven bits, where the additions carry
// into no other byte.)
QEL_HOT uint64_t NonDigits8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t low = w & ~kHigh;
  const uint64_t at_least_0 = low + kOnes * (0x80 - '0');
  const uint64_t above_9 = low + kOnes * (0x80 - '9' - 1);
  return ~(at_least_0 & ~above_9 & ~w) & kHigh;
}

QEL_HOT const char* SkipDigits(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (const uint64_t stops = NonDigits8(w)) return p + (std::countr_zero(stops) >> 3);
    p += 8;
  }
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
    case '"':
      *kind = JSONKind::kString;
      return ScanString(p, end);
    case 't':
      *kind = JSONKind::kTrue;
      return ScanWord(p, end, "true");
    case 'f':
      *kind = JSONKind::kFalse;
      return ScanWord(p, end, "false");
    case 'n':
      *kind = JSONKind::kNull;
      return ScanWord(p, end, "null");
    default:
      *kind = JSONKind::kNumber;
      return ScanNumber(p, end);
  }
}

// What a scan writes as it goes: nothing (a plain scan), or the value laid
// out again, compact or indented.
enum class Output { kNone, kCompact, kIndent };

// The buffer a layout is written into, handed on to `sink` (a callable
// taking a string_view) whenever it fills. The scan loop keeps its place in
// the buffer in a local pointer (so that it lives in a register and not
// behind every byte stored); this holds the buffer and the slow paths.
template <typename Sink>
class LayoutBuffer {
 public:
  static constexpr size_t kSize = size_t{1} << 20;
  // Tokens longer than this (an embedded image) are handed on as they are.
  static constexpr size_t kLongToken = kSize / 4;

  explicit LayoutBuffer(Sink& sink) : sink_(sink), buf_(new char[kSize]) {}
  char* begin() const { return buf_.get(); }
  char* end() const { return buf_.get() + kSize; }

  // Hands [begin, o) on; where the emptied buffer starts.
  __attribute__((noinline)) char* Flush(char* o) {
    if (o > begin()) sink_(std::string_view(begin(), static_cast<size_t>(o - begin())));
    return begin();
  }
  // Flushes and hands a long token on by itself.
  __attribute__((noinline)) char* Pass(char* o, const char* t, size_t n) {
    o = Flush(o);
    sink_(std::string_view(t, n));
    return o;
  }
  // A line end and `spaces` spaces, however many (deep nesting).
  __attribute__((noinline)) char* LongLine(char* o, size_t spaces) {
    if (end() - o < 1) o = Flush(o);
    *o++ = '\n';
    while (spaces > 0) {
      if (o == end()) o = Flush(o);
      const size_t k = std::min(spaces, static_cast<size_t>(end() - o));
      std::memset(o, ' ', k);
      o += k;
      spaces -= k;
    }
    return o;
  }

 private:
  Sink& sink_;
  std::unique_ptr<char[]> buf_;
};

struct NoSink {
  void operator()(std::string_view) {}
};

// A line end and the indentation of up to 63 levels; the first 32 bytes
// serve up to 15 levels in one fixed move.
constexpr std::string_view kLineStart{
    "\n                                                                "
    "                                                               ",
    127};

// One value from `p`: its end (null when it is not valid), and its kind in
// *kind, laid out into `out` on the way (kOut != kNone). Containers are
// tracked on an explicit stack of their opening brackets.
template <Output kOut, typename Sink>
const char* ScanValue(const char* p, const char* end, int max_depth, JSONKind* kind, LayoutBuffer<Sink>* out) {
  constexpr bool kWrites = kOut != Output::kNone;
  constexpr bool kIndent = kOut == Output::kIndent;
  char* o = nullptr;
  char* limit = nullptr;
  if constexpr (kWrites) {
    o = out->begin();
    limit = out->end();
  }
  // Room for n <= LayoutBuffer::kSize bytes at o.
  auto room = [&](size_t n) __attribute__((always_inline)) {
    if (static_cast<size_t>(limit - o) < n) [[unlikely]]
      o = out->Flush(o);
  };
  auto token = [&](const char* t, size_t n) __attribute__((always_inline)) {
    if constexpr (kWrites) {
      if (n <= 32 && end - t >= 32) [[likely]] {  // most tokens: fixed moves, the surplus overwritten later
        room(32);
        std::memcpy(o, t, 16);
        if (n > 16) std::memcpy(o + 16, t + 16, 16);
        o += n;
      } else if (n <= 16) {
        room(16);
        if (n >= 8) {
          uint64_t a, b;
          std::memcpy(&a, t, 8);
          std::memcpy(&b, t + n - 8, 8);
          std::memcpy(o, &a, 8);
          std::memcpy(o + n - 8, &b, 8);
        } else if (n >= 4) {
          uint32_t a, b;
          std::memcpy(&a, t, 4);
          std::memcpy(&b, t + n - 4, 4);
          std::memcpy(o, &a, 4);
          std::memcpy(o + n - 4, &b, 4);
        } else {
          o[0] = t[0];
          o[n >> 1] = t[n >> 1];
          o[n - 1] = t[n - 1];
        }
        o += n;
      } else if (n > LayoutBuffer<Sink>::kLongToken) [[unlikely]] {
        o = out->Pass(o, t, n);
      } else {
        room(n);
        std::memcpy(o, t, n);
        o += n;
      }
    }
  };
  auto put = [&](char c) __attribute__((always_inline)) {
    if constexpr (kWrites) {
      room(1);
      *o++ = c;
    }
  };
  // A line end and the indentation of `depth` levels.
  auto new_line = [&](size_t depth) __attribute__((always_inline)) {
    if constexpr (kIndent) {
      const size_t n = 1 + depth * 2;
      if (n <= 32) [[likely]] {  // one fixed move, the surplus overwritten later
        room(32);
        std::memcpy(o, kLineStart.data(), 32);
        o += n;
      } else if (n <= kLineStart.size()) {
        room(n);
        std::memcpy(o, kLineStart.data(), n);
        o += n;
      } else {
        o = out->LongLine(o, depth * 2);
      }
    }
  };
  auto finish = [&](const char* e) {
    if constexpr (kWrites) out->Flush(o);
    return e;
  };

  // The open containers' brackets, stack[0, depth): on the machine stack
  // up to 64 levels, then on the heap.
  char shallow[64];
  std::vector<char> deep;
  char* stack = shallow;
  size_t capacity = sizeof shallow;
  size_t depth = 0;
  p = SkipSpace(p, end);
  if (p >= end) return finish(nullptr);
  *kind = *p == '{' ? JSONKind::kObject : *p == '[' ? JSONKind::kArray : JSONKind::kInvalid;
  // A member's key and its colon, from `p` at the quote.
  auto key = [&]() __attribute__((always_inline))->bool {
    if (p >= end || *p != '"') return false;
    const char* e = ScanString(p, end);
    if (e == nullptr) return false;
    token(p, static_cast<size_t>(e - p));
    p = SkipSpace(e, end);
    if (p >= end || *p != ':') return false;
    ++p;
    if constexpr (kIndent) {
      room(2);
      o[0] = ':';
      o[1] = ' ';
      o += 2;
    } else {
      put(':');
    }
    return true;
  };
  while (true) {
    // A value at p.
    p = SkipSpace(p, end);
    if (p >= end) return finish(nullptr);
    const char c = *p;
    if (c == '{' || c == '[') {
      if (static_cast<int>(depth) >= max_depth) return finish(nullptr);
      const char close = static_cast<char>(c + 2);  // '}' and ']'
      p = SkipSpace(p + 1, end);
      if (p >= end) return finish(nullptr);
      if (*p != close) {
        if (depth == capacity) [[unlikely]] {
          capacity *= 2;
          deep.resize(capacity);
          if (stack == shallow) std::memcpy(deep.data(), shallow, depth);
          stack = deep.data();
        }
        stack[depth++] = c;
        put(c);
        new_line(depth);
        if (c == '{' && !key()) return finish(nullptr);
        continue;
      }
      ++p;
      if constexpr (kWrites) {
        room(2);
        o[0] = c;
        o[1] = close;
        o += 2;
      }
    } else {
      JSONKind scalar;
      const char* e = ScanScalar(p, end, &scalar);
      if (e == nullptr) return finish(nullptr);
      token(p, static_cast<size_t>(e - p));
      p = e;
      if (depth == 0) {
        *kind = scalar;
        return finish(p);
      }
    }
    // After a value: the closes, then a comma before the next value.
    while (true) {
      if (depth == 0) return finish(p);
      p = SkipSpace(p, end);
      if (p >= end) return finish(nullptr);
      const char top = stack[depth - 1];
      const char d = *p++;
      if (d == ',') {
        put(',');
        new_line(depth);
        if (top == '{') {
          p = SkipSpace(p, end);
          if (!key()) return finish(nullptr);
        }
        break;
      }
      if (d != top + 2) return finish(nullptr);
      --depth;
      new_line(depth);
      put(d);
    }
  }
}

size_t ScanValue(std::string_view s, size_t pos, int max_depth, JSONKind* kind) {
  const char* e = ScanValue<Output::kNone, NoSink>(s.data() + std::min(pos, s.size()), s.data() + s.size(), max_depth,
                                                   kind, nullptr);
  return e ? static_cast<size_t>(e - s.data()) : std::string_view::npos;
}

// ScanValue laying the value out into `sink`; the value's kind, kInvalid
// when `text` is not exactly one valid value.
template <typename Sink>
JSONKind ScanAndLayOut(std::string_view text, JSONLayout layout, Sink& sink, int max_depth) {
  LayoutBuffer<Sink> buffer(sink);
  JSONKind kind = JSONKind::kInvalid;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const char* e = layout == JSONLayout::kIndent ? ScanValue<Output::kIndent>(begin, end, max_depth, &kind, &buffer)
                                                : ScanValue<Output::kCompact>(begin, end, max_depth, &kind, &buffer);
  if (e == nullptr || SkipSpace(e, end) != end) return JSONKind::kInvalid;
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

// The bytes of a 64-byte block that matter to SkipValue, bit i for byte
// i: quotes, backslashes, and opening and closing braces or brackets (the
// two cases of each differ in the 0x20 bit alone).
struct BlockMasks {
  uint64_t quote, backslash, open, close;
};

inline BlockMasks ClassifyBlock(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  BlockMasks m{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(v, fold);
    const auto bits = [k](__m128i eq) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(eq))} << (16 * k); };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
  return m;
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
// or null, and the text up to it is not checked. An object or array is
// read 64 bytes at a time: which bytes are escaped, which lie inside
// strings (a running parity of the quotes), and where the brackets
// outside strings bring the depth back to zero.
const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return nullptr;
  if (*p == '"') return SkipString(p, end);
  if (*p != '{' && *p != '[') {
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !IsSpace(*p)) ++p;
    return p;
  }
  uint64_t in_string = 0;    // all ones while a string runs on into the block
  uint64_t escape_next = 0;  // 1 when the block's first byte is escaped
  uint64_t depth = 0;
  char tail[64];
  for (; p < end; p += 64) {
    const char* block = p;
    if (end - p < 64) {  // the last bytes, padded with spaces
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, static_cast<size_t>(end - p));
      block = tail;
    }
    const BlockMasks m = ClassifyBlock(block);
    uint64_t escaped = escape_next;
    escape_next = 0;
    // Each backslash that is not escaped itself escapes the next byte.
    for (uint64_t b = m.backslash & ~escaped; b != 0;) {
      const int i = std::countr_zero(b);
      if (i == 63) {
        escape_next = 1;
        break;
      }
      escaped |= uint64_t{2} << i;
      b &= ~(uint64_t{3} << i);
    }
    uint64_t inside = m.quote & ~escaped;
    for (int shift = 1; shift < 64; shift <<= 1) inside ^= inside << shift;
    inside ^= in_string;
    in_string = inside >> 63 ? ~uint64_t{0} : 0;
    const uint64_t opens = m.open & ~inside;
    const uint64_t closes = m.close & ~inside;
    if (depth > static_cast<uint64_t>(std::popcount(closes))) {
      depth += static_cast<uint64_t>(std::popcount(opens)) - static_cast<uint64_t>(std::popcount(closes));
      continue;
    }
    for (uint64_t s = opens | closes; s != 0; s &= s - 1) {
      const int i = std::countr_zero(s);
      if (opens >> i & 1) {
        ++depth;
      } else if (--depth == 0) {
        return p + i + 1;
      }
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

JSONKind ScanAndFormatJSON(std::string_view text, JSONLayout layout, std::string* out, int max_depth) {
  out->clear();
  out->reserve(layout == JSONLayout::kIndent ? text.size() + text.size() / 2 : text.size());
  auto sink = [out](std::string_view chunk) { out->append(chunk); };
  return ScanAndLayOut(text, layout, sink, max_depth);
}

JSONKind ScanAndFormatJSONTo(std::string_view text, JSONLayout layout,
                             const std::function<void(std::string_view)>& sink, int max_depth) {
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

int JSONNestingDepth(std::string_view text, int stop_above) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Past the string: a backslash takes the byte after it along.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '{':
      case '[':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace qel
