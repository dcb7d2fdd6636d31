// The desktop window's export of a page to PDF, without a print dialog:
// the page posts the document as one whole HTML text, the user chooses the
// file, and a hidden web view of the shell's own loads the parked HTML
// from this backend and prints it (A4, 18 mm above and below, 16 mm at
// the sides) into a temporary file; its text layer mended
// (pdf_text_layer.h), the PDF then replaces the chosen file in one rename.
//
//   POST /api/desktop/export-pdf {"name", "html"}  always 200:
//        {"status": "saved", "path"} | {"status": "cancelled"} |
//        {"status": "failed", "error": <localised text>}
//   GET  /api/desktop/print-page?id=&token=  the parked HTML (no script
//        may run in it), or 404 "print page not found"
//
// One export runs at a time; a second one shows its dialog at once and
// then waits. A failed or timed-out export has ended its print and its
// view before it answers, and writes nothing.
#ifndef QEL_CMD_DESKTOP_PDF_EXPORT_H_
#define QEL_CMD_DESKTOP_PDF_EXPORT_H_

#include <string>
#include <string_view>

#include "cmd/desktop/shell.h"

namespace qel {

class Router;

void RegisterDesktopPdfRoutes(Router& router, DesktopShell& shell);

// The file name the save dialog suggests for a document named `name`:
// control characters, < > : " / \ | ? * made "-", spaces and dots trimmed
// from both ends, "未命名文档" for what is left empty, then ".pdf".
std::string PdfSuggestedName(std::string_view name);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_PDF_EXPORT_H_
