// Markdown pipe tables (the GitHub Flavored Markdown form) from rows of
// cell texts, the first row being the header.
#ifndef QEL_SERVICE_IMPORT_MARKDOWN_TABLE_H_
#define QEL_SERVICE_IMPORT_MARKDOWN_TABLE_H_

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The table's lines joined by "\n", without one at the end: the header row,
// the separator ("| --- |" for every column, no alignment), then the other
// rows, each padded with empty cells to the widest row. Empty when no row
// has a cell.
//   {{"a", "b"}, {"c", "d"}} -> "| a | b |\n| --- | --- |\n| c | d |"
std::string renderMarkdownTable(const std::vector<std::vector<std::string>>& rows);

// One cell's text made safe for a single table line: line ends made "\n",
// white space trimmed, "|" written "\|", each "\n" written "<br>". Nothing
// else is escaped.
std::string escapeMDTableCell(std::string_view text);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_MARKDOWN_TABLE_H_
