/*
 * Renders rows of cell texts as a pipe table, escaping each cell so that its text can neither end
 * the line nor open another column.
 */
#include "service/import/markdown_table.h"

#include <algorithm>

#include "common/utf8.h"

namespace qel {

std::string escapeMDTableCell(std::string_view text) {
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "\r\n" and a lone "\r" both become one "\n", so the second loop has a single line end to
    // replace: "a\r\nb" ends as "a<br>b".
    if (text[i] == '\r') {
      lines += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lines += text[i];
    }
  }
  std::string out;
  for (char c : utf8::TrimSpace(lines)) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string renderMarkdownTable(const std::vector<std::vector<std::string>>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  // Also covers an empty `rows`, so rows[0] exists below.
  if (width == 0) return "";
  std::string out;
  auto write = [&](const std::vector<std::string>& row) {
    out += '|';
    for (size_t i = 0; i < width; ++i) {
      out += ' ';
      if (i < row.size()) out += escapeMDTableCell(row[i]);
      out += " |";
    }
    out += '\n';
  };
  write(rows[0]);
  out += '|';
  for (size_t i = 0; i < width; ++i) out += " --- |";
  out += '\n';
  for (size_t i = 1; i < rows.size(); ++i) write(rows[i]);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace qel
