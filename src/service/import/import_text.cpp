/*
 * Derives a document title from an upload's file name, and puts a backslash before body lines that
 * Markdown would read as markup.
 */
#include "service/import/import_text.h"

#include "common/utf8.h"

namespace qel {

std::string importDocTitle(std::string_view name) {
  size_t cut = name.size();
  while (cut > 0 && name[cut - 1] != '/' && name[cut - 1] != '\\') --cut;
  std::string_view base = name.substr(cut);
  // Only the last dot cuts: a.tar.gz gives a.tar, and .md gives an empty title.
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(utf8::TrimSpace(base));
}

void appendEscapedLine(std::string& out, std::string_view line) {
  // Bullets need the blank after them: "- 5" is escaped, "-5" is not.
  const bool marker = line.starts_with("#") || line.starts_with(">") || line.starts_with("`") ||
                      ((line.starts_with("*") || line.starts_with("+") || line.starts_with("-")) &&
                       line.size() > 1 && line[1] == ' ');
  if (marker) out += '\\';
  out += line;
}

std::string escapeLeadingMarker(std::string_view line) {
  std::string out;
  appendEscapedLine(out, line);
  return out;
}

}  // namespace qel
