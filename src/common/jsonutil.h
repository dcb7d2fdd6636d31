// JSON texts written the way the state files of this program have always
// been written, so that a file written again stays byte-identical: invalid
// UTF-8 replaced by U+FFFD, and "<", ">", "&", U+2028 and U+2029 escaped
// as \u003c, \u003e, \u0026, \u2028 and \u2029.
#ifndef QEL_COMMON_JSONUTIL_H_
#define QEL_COMMON_JSONUTIL_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qel {

// indent < 0: compact. No line end is added.
std::string DumpJSON(const nlohmann::json& value, int indent = -1);
std::string DumpJSON(const nlohmann::ordered_json& value, int indent = -1);

// Appends the JSON text of the string `s` exactly as DumpJSON(json(s))
// writes it; valid UTF-8 (all but damaged text) without building a value,
// unescaped runs copied as they are.
void AppendJSONString(std::string& out, std::string_view s);

// Applies the HTML-safe escapes to a dumped JSON text.
std::string EscapeJSONForHTML(std::string text);

}  // namespace qel

#endif  // QEL_COMMON_JSONUTIL_H_
