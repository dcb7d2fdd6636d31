/*
 * Escapes text for HTML and decodes character references back into UTF-8. Escaping copies the
 * stretches between special characters in one piece. Decoding tries a reference at each '&' it
 * meets and copies the byte as it stands when DecodeReference finds none.
 */
#include "common/html_text.h"

#include <utility>

#include "common/utf8.h"

namespace qel {

void AppendEscapedHTML(std::string& out, std::string_view text) {
  // Start of the text not yet copied. For "a<b" the '<' at 1 flushes "a", appends the escape and
  // moves run to 2, and the append after the loop adds "b".
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view rep;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      // Goes on with the for loop, so an ordinary character only lengthens the pending run.
      default: continue;
    }
    out.append(text.substr(run, i - run));
    out.append(rep);
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedHTML(out, text);
  return out;
}

namespace {

// Names are compared exactly, case included: dagger and Dagger are different characters.
constexpr std::pair<std::string_view, char32_t> kNamedEntities[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"iexcl", 0xA1},    {"cent", 0xA2},     {"pound", 0xA3},    {"curren", 0xA4},
    {"yen", 0xA5},      {"brvbar", 0xA6},   {"sect", 0xA7},     {"uml", 0xA8},      {"copy", 0xA9},
    {"ordf", 0xAA},     {"laquo", 0xAB},    {"not", 0xAC},      {"shy", 0xAD},      {"reg", 0xAE},
    {"macr", 0xAF},     {"deg", 0xB0},      {"plusmn", 0xB1},   {"sup2", 0xB2},     {"sup3", 0xB3},
    {"acute", 0xB4},    {"micro", 0xB5},    {"para", 0xB6},     {"middot", 0xB7},   {"cedil", 0xB8},
    {"sup1", 0xB9},     {"ordm", 0xBA},     {"raquo", 0xBB},    {"frac14", 0xBC},   {"frac12", 0xBD},
    {"frac34", 0xBE},   {"iquest", 0xBF},   {"times", 0xD7},    {"divide", 0xF7},   {"ensp", 0x2002},
    {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},   {"zwj", 0x200D},    {"ndash", 0x2013},
    {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032},  {"lsaquo", 0x2039}, {"rsaquo", 0x203A},
    {"euro", 0x20AC},   {"trade", 0x2122},  {"larr", 0x2190},   {"uarr", 0x2191},   {"rarr", 0x2192},
    {"darr", 0x2193},   {"harr", 0x2194},   {"minus", 0x2212},  {"le", 0x2264},     {"ge", 0x2265},
    {"ne", 0x2260},     {"infin", 0x221E},
};

// The character of the reference that starts at text[at] == '&', with its
// length in *len; 0 when there is none.
char32_t DecodeReference(std::string_view text, size_t at, size_t* len) {
  const size_t semi = text.find(';', at + 1);
  // A semicolon further than 32 bytes away is taken to belong to other text, not to this '&'.
  if (semi == std::string_view::npos || semi - at > 32) return 0;
  const std::string_view body = text.substr(at + 1, semi - at - 1);
  *len = semi - at + 1;
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // Eight digits at most keep v within 32 bits: the largest hexadecimal value is 0xFFFFFFFF, so
    // the sum below cannot wrap.
    if (digits.empty() || digits.size() > 8) return 0;
    uint32_t v = 0;
    for (char c : digits) {
      const int d = hex ? utf8::HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return 0;
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // 0 would tell the caller that there is no reference, so a number that is no character yields
    // the replacement character instead.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return utf8::kRuneError;
    return v;
  }
  for (const auto& [name, r] : kNamedEntities) {
    if (name == body) return r;
  }
  return 0;
}

}  // namespace

std::string UnescapeHTML(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      size_t len = 0;
      if (const char32_t r = DecodeReference(text, i, &len)) {
        utf8::AppendRune(out, r);
        // Skips the whole reference, so decoded text is not decoded again: "&amp;lt;" becomes
        // "&lt;" and not "<".
        i += len;
        continue;
      }
    }
    // After a failed '&' only that byte is passed, so a reference further on is still found:
    // "&x&lt;" gives "&x<".
    out += text[i++];
  }
  return out;
}

}  // namespace qel
