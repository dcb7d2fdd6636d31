// The text layer of an exported PDF, mended after printing: the PDF
// writer names each glyph by the first code point the font's map gives
// for it, and CJK fonts give a radical (U+2F42) before the ideograph
// (U+6587) that shares its glyph. Each ToUnicode map's radicals are
// rewritten to the ideographs they stand for (common/cjk_radicals.h), so
// that searching and copying from the PDF give the characters shown.
#ifndef QEL_CMD_DESKTOP_PDF_TEXT_LAYER_H_
#define QEL_CMD_DESKTOP_PDF_TEXT_LAYER_H_

#include <optional>
#include <string>
#include <string_view>

namespace qel {

// A ToUnicode CMap larger than this is left alone.
inline constexpr size_t kMaxToUnicodeMap = size_t{8} << 20;

// The CMap with the radicals among its targets folded: bfchar targets
// rewritten in place, a bfrange whose run crosses a radical split into
// the runs around it and bfchar entries for the radicals, an array
// range's strings rewritten. Nothing when nothing changes or the map is
// not one this can read (then it stays as it is).
std::optional<std::string> FoldToUnicodeRadicals(std::string_view cmap);

// The PDF with every font's ToUnicode map folded as above, written anew;
// nothing when no map changes or qpdf cannot read the file (logged).
std::optional<std::string> FoldPdfTextLayer(std::string_view pdf);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_PDF_TEXT_LAYER_H_
