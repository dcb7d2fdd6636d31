// qpdf's library in a module of its own (qel-pdf.so, beside the
// executable), loaded on the first call that needs it: the PDF import's
// re-save and pictures (service/import/pdf_processor.h) and the text layer
// of an exported PDF (cmd/desktop/pdf_text_layer.h). Linked into the
// executable, qpdf and its libraries (gnutls and those under it) would be
// mapped and initialised at every start, of every command.
//
// The module holds only the code that calls qpdf (the *_qpdf.cpp files);
// what it calls of ours it finds in the executable, which exports it
// (cmake/desktop_exports.list). Without the module the three calls give
// what they give when qpdf cannot read a file, after one log line.
#ifndef QEL_SERVICE_IMPORT_QPDF_MODULE_H_
#define QEL_SERVICE_IMPORT_QPDF_MODULE_H_

#include <optional>
#include <string>
#include <string_view>

#include "service/import/pdf_processor.h"

namespace qel {

// The module's functions.
struct QpdfModuleApi {
  std::optional<std::string> (*decrypt_empty_password)(std::string_view bytes);
  pdfPictures (*extract_images)(std::string_view bytes);
  std::optional<std::string> (*fold_text_layer)(std::string_view pdf);
};

// The loaded module's functions, or null when it cannot be loaded. Loaded
// once; never unloaded.
const QpdfModuleApi* QpdfModule();

// What a walk over the pictures notes when the module is missing.
std::string QpdfModuleMissing();

// The bodies, in the module.
std::optional<std::string> DecryptEmptyPasswordWithQpdf(std::string_view bytes);
pdfPictures ExtractImagesWithQpdf(std::string_view bytes);
std::optional<std::string> FoldPdfTextLayerWithQpdf(std::string_view pdf);

}  // namespace qel

// The module's entry: its table of functions.
extern "C" const qel::QpdfModuleApi* qel_qpdf_module();

#endif  // QEL_SERVICE_IMPORT_QPDF_MODULE_H_
