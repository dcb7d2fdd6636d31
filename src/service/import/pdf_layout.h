// The layout rebuild of the PDF import: a page's positioned glyphs (the PDF
// text reader's Page::Content) become lines, running headers, footers and
// page numbers are removed, the document is measured (body size, usual line
// gap, heading sizes), and each page's lines are cut into blocks rendered as
// headings, lists, paragraphs or hard-broken lines. A page whose glyphs
// fall into two columns with a clear gutter is read column by column.
//
// Sizes and coordinates are the reader's user-space units (points, Y up).
// Text from the file is written with a backslash before "<" and "&" (so it
// never becomes HTML) and before a leading Markdown marker.
#ifndef QEL_SERVICE_IMPORT_PDF_LAYOUT_H_
#define QEL_SERVICE_IMPORT_PDF_LAYOUT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdfreader/pdf.h"

namespace qel {

struct pdfLine {
  double y = 0;     // Y of the line's first glyph
  double minX = 0;  // X of the line's first glyph
  double maxX = 0;  // the largest X + width of its glyphs
  double size = 0;  // the dominant size key
  std::string text;
  int runes = 0;  // glyphs that are not white space
  double edge = 0;  // on a two-column page, the right edge of its column (0: the page's)
};

enum pdfBlockKind { kPdfParagraph = 0, kPdfHeading = 1, kPdfList = 2, kPdfLines = 3 };

struct pdfMDBlock {
  int kind = kPdfParagraph;
  std::string md;
};
struct pdfPageMD {
  std::vector<pdfMDBlock> blocks;
};

struct pdfDocMeasures {
  double body = 0;
  double gap = 0;
  std::map<double, int> headings;  // size key -> level 2, 3 or 4
};

// A size to the nearest half point, halves away from zero (11.25 -> 11.5).
double pdfSizeKey(double size);
// Han, Hangul, Hiragana, Katakana, U+3000-U+303F, U+FF00-U+FFEF.
bool isCJKRune(char32_t r);

// One record per page number from 1 to NumPage (at most pdf::kMaxPages).
std::vector<pdfPageMD> pdfDocMarkdown(const pdf::Reader& r);

// The page's lines; none for a missing page or one the reader fails on.
std::vector<pdfLine> pdfPageLines(const pdf::Reader& r, int64_t page);
// Glyphs to lines, top to bottom (a two-column page column by column);
// compatibility characters (Kangxi radicals, ligatures) in NFKC form.
std::vector<pdfLine> buildPDFLines(std::vector<pdf::Text> glyphs);
// Nothing when the line's text is blank.
std::optional<pdfLine> assemblePDFLine(std::vector<pdf::Text> glyphs);
bool pdfLineXReliable(const std::vector<pdf::Text>& glyphs);
double pdfGlyphWidth(const pdf::Text& g, char32_t first);
bool pdfNeedsSpace(char32_t prev, char32_t c, double gap, double size);

// Glyph rows (each a line's glyphs, top to bottom) in reading order. The
// gutter is the strip `body` wide, with a third of the text's width or
// more on either side, that the fewest rows cross. Rows that cross it (a
// title, a footer) keep their place and cut the page into bands; in a band
// with text on both sides, each side at least half filled, the rows' left
// parts come first, then their right parts. With fewer than three rows on
// either side in such bands the page is one column and keeps its rows.
// `edges`, when given, gets for each row returned the right edge of its
// column: 0 for a row across the gutter, a row of a band with text on one
// side only, and every row of a page of one column.
std::vector<std::vector<pdf::Text>> orderPDFColumns(std::vector<std::vector<pdf::Text>> rows, double body,
                                                    std::vector<double>* edges = nullptr);

// Removes running headers, footers and page numbers, in place.
void stripPDFPageFurniture(std::vector<std::vector<pdfLine>>& pages);
// Lower case, white space dropped, each run of digits as one "#".
std::string pdfFurnitureKey(std::string_view text);
pdfDocMeasures analyzePDFDoc(const std::vector<std::vector<pdfLine>>& pages);

// The blocks of one page's lines.
std::vector<pdfMDBlock> renderPDFPage(const std::vector<pdfLine>& lines, int longest, const pdfDocMeasures& m,
                                      double right_edge);
std::vector<std::vector<pdfLine>> splitPDFBlocks(const std::vector<pdfLine>& lines, const pdfDocMeasures& m);
// Nothing when the block renders empty.
std::optional<pdfMDBlock> renderPDFBlock(const std::vector<pdfLine>& block, int longest, const pdfDocMeasures& m,
                                         double right_edge);

struct pdfMarker {
  bool bullet = false;
  bool marker = false;  // bullet or ordered
  std::string rest;     // the text after a bullet
};
pdfMarker pdfListMarker(std::string_view text);

std::string pdfJoinWrapped(std::string_view a, std::string_view b);
bool pdfEndsTerminal(std::string_view text);
// Lines trimmed, empty ones dropped, each escaped, joined by hard breaks.
pdfMDBlock pdfLinesBlock(const std::vector<std::string>& lines);
// The page's row text (else its plain text); empty on any failure.
std::string safePageText(const pdf::Reader& r, int64_t page);

// File text as Markdown text: "<" and "&" behind a backslash, and a
// leading "#", ">", "`" or "* ", "+ ", "- " too.
std::string escapePDFText(std::string_view text);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_PDF_LAYOUT_H_
