#include "common/jsonutil.h"

#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace qel {

std::string EscapeJSONForHTML(std::string text) {
  // In a dumped JSON text these characters can only stand inside strings,
  // where the \u form means the same.
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The bytes that may need an escape in a JSON string: control characters,
// " \ < > &, and E2 (the lead byte of U+2028 and U+2029).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 0x20; ++c) special[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) special[c] = true;
  special[0xE2] = true;
  return special;
}();

// The index of the first byte of p[i, n) that may need an escape, or n.
// Sixteen bytes at a time where the processor allows.
size_t NextSpecial(const unsigned char* p, size_t i, size_t n) {
#ifdef __SSE2__
  const __m128i ctl = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v);  // v <= 0x1F
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (kSpecial[p[i]]) return i;
  }
  return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Text that is not valid UTF-8 gets the replacement characters of the
  // encoder's own handler; the rest is escaped here as the encoder and
  // EscapeJSONForHTML would escape it, the runs between escapes copied.
  if (!utf8::Valid(s)) {
    out += EscapeJSONForHTML(nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t copied = 0;  // s[copied, i) is still to be copied as it is
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; (i = NextSpecial(bytes, i, s.size())) < s.size(); ++i) {
    const unsigned char c = bytes[i];
    char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
    size_t esc_len = 2;
    size_t in_len = 1;
    switch (c) {
      case '"':
        esc[1] = '"';
        break;
      case '\\':
        esc[1] = '\\';
        break;
      case '\b':
        esc[1] = 'b';
        break;
      case '\f':
        esc[1] = 'f';
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      case '\t':
        esc[1] = 't';
        break;
      case 0xE2:
        // U+2028 and U+2029 (E2 80 A8, E2 80 A9); any other E2 sequence is
        // copied.
        if (i + 2 >= s.size() || static_cast<unsigned char>(s[i + 1]) != 0x80 ||
            (static_cast<unsigned char>(s[i + 2]) != 0xA8 && static_cast<unsigned char>(s[i + 2]) != 0xA9)) {
          continue;
        }
        std::memcpy(esc + 1, s[i + 2] == '\xA8' ? "u2028" : "u2029", 5);
        esc_len = 6;
        in_len = 3;
        break;
      default:  // another control character, or < > &
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0x0F];
        esc_len = 6;
    }
    out.append(s.data() + copied, i - copied);
    out.append(esc, esc_len);
    i += in_len - 1;
    copied = i + 1;
  }
  out.append(s.data() + copied, s.size() - copied);
  out.push_back('"');
}

namespace {

// The compact text of `value`, as the encoder writes it and
// EscapeJSONForHTML then escapes it, in one pass: strings (the bulk of a
// reply, such as a document's text) are copied in runs instead of being
// escaped byte by byte twice.
template <typename Json>
void AppendCompact(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, it.key());
        out.push_back(':');
        AppendCompact(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        AppendCompact(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::detail::value_t::string:
      AppendJSONString(out, value.template get_ref<const typename Json::string_t&>());
      return;
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned: {
      char digits[24];
      const std::to_chars_result r =
          value.is_number_unsigned()
              ? std::to_chars(digits, digits + sizeof digits, value.template get<uint64_t>())
              : std::to_chars(digits, digits + sizeof digits, value.template get<int64_t>());
      out.append(digits, r.ptr);
      return;
    }
    default:  // a float, a boolean, null, a binary value
      out += EscapeJSONForHTML(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace

std::string DumpJSON(const nlohmann::json& value, int indent) {
  if (indent < 0) {
    std::string out;
    AppendCompact(out, value);
    return out;
  }
  return EscapeJSONForHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::ordered_json& value, int indent) {
  if (indent < 0) {
    std::string out;
    AppendCompact(out, value);
    return out;
  }
  return EscapeJSONForHTML(value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qel
