#include "common/jsonutil.h"

#include <cstring>
#include <nlohmann/json.hpp>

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

void AppendJSONString(std::string& out, std::string_view s) {
  // Text that is not valid UTF-8 gets the replacement characters of the
  // encoder's own handler; the rest is escaped here, byte by byte, as the
  // encoder and EscapeJSONForHTML would escape it.
  if (!utf8::Valid(s)) {
    out += DumpJSON(nlohmann::json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t copied = 0;  // s[copied, i) is still to be copied as it is
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2) continue;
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

std::string DumpJSON(const nlohmann::json& value, int indent) {
  return EscapeJSONForHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::ordered_json& value, int indent) {
  return EscapeJSONForHTML(value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qel
