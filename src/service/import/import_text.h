// Text helpers shared by the document importers (PDF, Word).
#ifndef QEL_SERVICE_IMPORT_IMPORT_TEXT_H_
#define QEL_SERVICE_IMPORT_IMPORT_TEXT_H_

#include <string>
#include <string_view>

namespace qel {

// The title of an imported document: the upload's last path element
// without its extension, trimmed ("" when blank).
std::string importDocTitle(std::string_view upload_name);

// A body line that Markdown would read as a heading, quote, code or bullet
// ("#", ">", "`", or "*", "+", "-" and a space) with a backslash in front.
std::string escapeLeadingMarker(std::string_view line);
// The same, appended to `out`.
void appendEscapedLine(std::string& out, std::string_view line);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_IMPORT_TEXT_H_
