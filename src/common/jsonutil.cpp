#include "common/jsonutil.h"

#include <nlohmann/json.hpp>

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
  bool plain = true;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += DumpJSON(nlohmann::json(std::string(s)));
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

std::string DumpJSON(const nlohmann::json& value, int indent) {
  return EscapeJSONForHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::ordered_json& value, int indent) {
  return EscapeJSONForHTML(value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qel
