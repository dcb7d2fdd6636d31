// The PDF processor of the PDF import, over qpdf's library: it re-saves a
// file that the text reader cannot open (qpdf opens encrypted files with
// the empty user password and mends damaged cross-references) and takes
// the pictures out of every page.
//
// Pictures: a JPEG (a DCTDecode image) is kept as it is; an 8-bit Gray,
// RGB or Indexed image stored with FlateDecode (or another lossless filter)
// becomes a PNG; every other kind is skipped. So is a picture whose pixels
// (width x height x components) pass 64 MiB, checked before decoding and
// while inflating.
//
// Both operations read outside bytes with a C++ library and run in a worker
// process (service/import/pdf.h), never in the server itself.
#ifndef QEL_SERVICE_IMPORT_PDF_PROCESSOR_H_
#define QEL_SERVICE_IMPORT_PDF_PROCESSOR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr int kMaxPdfImages = 300;
inline constexpr size_t kMaxPdfImageTotal = size_t{80} << 20;     // bytes kept before a picture is taken
inline constexpr uint64_t kMaxPdfImagePixels = uint64_t{64} << 20;  // width x height x components

// The file re-saved without encryption (optimised by qpdf's writer);
// nothing when qpdf cannot read it or writes nothing.
std::optional<std::string> decryptEmptyPasswordPDF(std::string_view bytes);

struct pdfPicture {
  int page = 0;       // 1-based
  std::string bytes;  // JPEG or PNG
};
struct pdfPictures {
  std::vector<pdfPicture> pictures;
  std::string note;  // qpdf's failure, when the walk stopped early
};

// The pictures of every page in page order, as the import keeps them: at
// most 300, taken while those kept total less than 80 MiB, none over
// 10 MiB, and each distinct picture once (on the first page that shows
// it).
pdfPictures extractPDFImages(std::string_view bytes);

// 8-bit pixels as a PNG: `channels` 1 (gray) or 3 (RGB), or 1 with a
// palette of RGB triples. Empty when the sizes do not fit.
std::string encodePNG(std::string_view pixels, uint32_t width, uint32_t height, int channels,
                      std::string_view palette = {});

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_PDF_PROCESSOR_H_
