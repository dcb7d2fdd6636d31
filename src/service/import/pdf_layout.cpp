/*
 * Turns the positioned glyphs of a PDF's pages into Markdown blocks. pdfDocMarkdown drives it:
 * each page's glyphs are grouped into rows, put into column order and assembled into lines.
 * Repeated page furniture is then removed, the body size, line gap and heading sizes are measured
 * over the whole document, and each page is split into blocks and rendered. That order matters,
 * because furniture would distort the measures and no page can be rendered before they exist. Y
 * grows upwards throughout, so the next line down has the smaller y. Reader aborts are caught per
 * page, so one unreadable page does not lose the rest.
 */
#include "service/import/pdf_layout.h"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cjk_radicals.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "service/import/import_text.h"

namespace qel {

namespace {

char32_t PdfFirstRune(std::string_view s) {
  if (s.empty()) return utf8::kRuneError;
  size_t len = 0;
  return utf8::DecodeRune(s, &len);
}

char32_t PdfLastRune(std::string_view s) {
  if (s.empty()) return utf8::kRuneError;
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  // The loop above steps back over at most three continuation bytes, since a UTF-8 character has
  // at most four.
  size_t len = 0;
  char32_t r = utf8::DecodeRune(s.substr(start), &len);
  // The decoded rune must end exactly at the end of the string; a cut-off or malformed tail gives
  // kRuneError instead of some earlier character.
  return start + len == s.size() ? r : utf8::kRuneError;
}

bool PdfIsDigit(char32_t r) {
  if (r >= '0' && r <= '9') return true;
  // Full-width digits and those of other scripts count too, so page numbers written with them are
  // recognised in pdfFurnitureKey.
  return r > 0xFF && u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

// Looking up a double exactly works because both sides come from pdfSizeKey, whose half-point
// steps have no rounding error.
bool PdfHeadingSized(const pdfLine& l, const pdfDocMeasures& m) { return m.headings.count(l.size) > 0; }

bool PdfHasMarker(const pdfLine& l) { return pdfListMarker(l.text).marker; }

// The most frequent size key of a page's visible glyphs; on a tie the
// smaller. 0 without any.
double PdfPageBodySize(const std::vector<pdf::Text>& glyphs) {
  std::map<double, int> counts;
  for (const pdf::Text& g : glyphs) {
    if (!utf8::IsSpace(PdfFirstRune(g.S))) ++counts[pdfSizeKey(g.FontSize)];
  }
  double best = 0;
  int most = 0;
  for (const auto& [key, n] : counts) {
    if (n > most) {
      best = key;
      most = n;
    }
  }
  return best;
}

// Compatibility characters that fonts' maps give for the characters they
// look like (a Kangxi radical for the ideograph, U+FB01 for "fi"): their
// NFKC form, and a supplement radical its ideograph (common/cjk_radicals.h),
// so that the text reads and searches as what it shows.
std::string PdfCompatNormalized(std::string s) {
  bool compat = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(std::string_view(s).substr(i), &len);
    // Only these characters trigger the rewrite. NFKC over all text would also change characters
    // meant as they are, such as full-width punctuation.
    if (IsCjkRadical(r) || (r >= 0xFB00 && r <= 0xFB06)) compat = true;
    // Advances by one byte if nothing was decoded, so the loop cannot stall.
    i += len == 0 ? 1 : len;
  }
  if (!compat) return s;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) return s;
  icu::UnicodeString out = nfkc->normalize(icu::UnicodeString::fromUTF8(s), err);
  if (U_FAILURE(err)) return s;
  std::string utf8;
  out.toUTF8String(utf8);
  return FoldCjkRadicals(utf8);
}

struct pdfSpan {
  double l, r;
};

// The merged x-ranges of a row's visible glyphs, left to right.
std::vector<pdfSpan> PdfRowSpans(const std::vector<pdf::Text>& row) {
  std::vector<pdfSpan> spans;
  for (const pdf::Text& g : row) {
    const char32_t c = PdfFirstRune(g.S);
    if (utf8::IsSpace(c)) continue;
    spans.push_back({g.X, g.X + std::max(pdfGlyphWidth(g, c), 0.0)});
  }
  std::sort(spans.begin(), spans.end(), [](const pdfSpan& a, const pdfSpan& b) { return a.l < b.l; });
  std::vector<pdfSpan> merged;
  for (const pdfSpan& s : spans) {
    // Spans that touch merge as well: (10, 20), (15, 30) and (40, 50) become (10, 30) and (40,
    // 50).
    if (!merged.empty() && s.l <= merged.back().r) {
      merged.back().r = std::max(merged.back().r, s.r);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

bool PdfSpansCross(const std::vector<pdfSpan>& spans, double a, double b) {
  for (const pdfSpan& s : spans) {
    // Both ends are open: a span that merely touches a or b does not cross. orderPDFColumns relies
    // on this to put every span of a non-crossing row wholly on one side.
    if (s.l < b && s.r > a) return true;
  }
  return false;
}

std::string PdfJoinParts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string PdfJoinLines(const std::vector<pdfLine>& lines) {
  std::string text;
  for (const pdfLine& l : lines) text = pdfJoinWrapped(text, l.text);
  return text;
}

// "<" and "&" behind a backslash.
std::string PdfEscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<' || c == '&') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Rounds to the nearest half point, so that slightly different sizes count as one: 10.2 gives 10
// and 10.3 gives 10.5. Multiples of 0.5 are exact in a double, which makes them usable as map
// keys.
double pdfSizeKey(double size) { return std::round(size * 2) / 2; }

bool isCJKRune(char32_t r) {
  // CJK punctuation and full-width forms are tested by range because many of them belong to no
  // single script, so the script lookup below would miss them.
  if ((r >= 0x3000 && r <= 0x303F) || (r >= 0xFF00 && r <= 0xFFEF)) return true;
  if (r < 0x1100) return false;
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(r), &err);
  if (U_FAILURE(err)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HANGUL || script == USCRIPT_HIRAGANA ||
         script == USCRIPT_KATAKANA;
}

std::string escapePDFText(std::string_view text) { return escapeLeadingMarker(PdfEscapeMarkup(text)); }

// The glyph's own width when it has a usable one, else an estimate from its first character. At 12
// pt that is 12 for a CJK character, 3 for a space and 6 for anything else.
double pdfGlyphWidth(const pdf::Text& g, char32_t first) {
  if (g.W > 0.1) return g.W;
  if (isCJKRune(first)) return g.FontSize;
  if (utf8::IsSpace(first)) return 0.25 * g.FontSize;
  return 0.5 * g.FontSize;
}

// Decides whether a horizontal gap stands for a space that the PDF did not write as a glyph. At 10
// pt, Latin text needs a gap over 2.7, while a CJK neighbour raises that to 15, because loosely
// set CJK text has no word spaces. The floor of 1.2 matters for very small type. A real space on
// either side means none is added.
bool pdfNeedsSpace(char32_t prev, char32_t c, double gap, double size) {
  if (utf8::IsSpace(prev) || utf8::IsSpace(c)) return false;
  if (isCJKRune(prev) || isCJKRune(c)) return gap > 1.5 * size;
  return gap > std::max(0.27 * size, 1.2);
}

// Tells whether the X values can be used for sorting. Glyphs set one after another spread over
// about the sum of their widths; if the spread is under half of that, the positions have
// collapsed. Ten glyphs 6 wide should span 54, so a spread below 27 is unreliable and
// assemblePDFLine keeps the order the glyphs came in.
bool pdfLineXReliable(const std::vector<pdf::Text>& glyphs) {
  if (glyphs.size() < 2) return true;
  double sum = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const pdf::Text& g : glyphs) {
    sum += pdfGlyphWidth(g, PdfFirstRune(g.S));
    lo = std::min(lo, g.X);
    hi = std::max(hi, g.X);
  }
  // The last glyph's width lies beyond its own X, so it is no part of the distance between the
  // first and last X.
  sum -= pdfGlyphWidth(glyphs.back(), PdfFirstRune(glyphs.back().S));
  if (sum <= 0) return true;
  return hi - lo >= 0.5 * sum;
}

// Builds one line from a row's glyphs: sorts them by X, adds spaces where the gaps call for them,
// and records the extent, the count of visible glyphs and the most frequent size. A row with only
// whitespace gives nothing.
std::optional<pdfLine> assemblePDFLine(std::vector<pdf::Text> glyphs) {
  if (glyphs.empty()) return std::nullopt;
  if (pdfLineXReliable(glyphs)) {
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const pdf::Text& a, const pdf::Text& b) { return a.X < b.X; });
  }
  pdfLine line;
  line.y = glyphs.front().Y;
  line.minX = glyphs.front().X;
  std::string text;
  std::map<double, int> sizes;
  char32_t prev = 0;
  double prevEnd = 0;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const pdf::Text& g = glyphs[i];
    const char32_t c = PdfFirstRune(g.S);
    if (i > 0 && pdfNeedsSpace(prev, c, g.X - prevEnd, g.FontSize)) text += ' ';
    text += g.S;
    const double end = g.X + pdfGlyphWidth(g, c);
    line.maxX = std::max(line.maxX, end);
    if (!utf8::IsSpace(c)) {
      // Counts visible glyphs, not characters: a glyph whose text holds several characters adds
      // one here and one to its size.
      ++line.runes;
      ++sizes[pdfSizeKey(g.FontSize)];
    }
    prev = c;
    prevEnd = end;
  }
  line.text = std::string(utf8::TrimSpace(text));
  if (line.text.empty()) return std::nullopt;
  int most = 0;
  for (const auto& [key, n] : sizes) {
    if (n >= most) {  // ascending keys: a tie goes to the larger
      most = n;
      line.size = key;
    }
  }
  return line;
}

// Looks for one vertical strip of white, as wide as the body size, in the middle third of the
// text. Rows that cross it cut the page into bands; within a band all left parts come out before
// all right parts. A page that fails a test comes back in its original order. A row with text on
// both sides becomes two, so the result can be longer than the input.
std::vector<std::vector<pdf::Text>> orderPDFColumns(std::vector<std::vector<pdf::Text>> rows, double body,
                                                    std::vector<double>* edges) {
  // Set before the early returns, so that they too leave one edge per row; 0 means the row is in
  // no column.
  if (edges) edges->assign(rows.size(), 0);
  std::vector<std::vector<pdfSpan>> spans;
  spans.reserve(rows.size());
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  for (const auto& row : rows) {
    spans.push_back(PdfRowSpans(row));
    if (!spans.back().empty()) {
      xmin = std::min(xmin, spans.back().front().l);
      for (const pdfSpan& s : spans.back()) xmax = std::max(xmax, s.r);
    }
  }
  const double gw = std::max(body, 1.0);
  const double width = xmax - xmin;
  // Written as a negated comparison so that a page without visible glyphs, whose width is minus
  // infinity, also returns here.
  if (rows.size() < 3 || !(width > 6 * gw)) return rows;
  // The strip starts somewhere in [lo, hi], so that either side is a third
  // of the width or more.
  const double lo = xmin + width / 3, hi = xmax - width / 3 - gw;
  if (hi < lo) return rows;

  // How many rows cross the strip at each start, on a grid: a row crosses
  // [a, a + gw] when one of its spans (l, r) has a in (l - gw, r).
  const double step = std::max(0.5, (hi - lo) / 4000);
  // The step is half a point, or larger on very wide pages, which keeps the grid at about 4000
  // cells.
  const size_t cells = static_cast<size_t>((hi - lo) / step) + 1;
  // A difference array: a row adds 1 at its first crossed cell and takes 1 off after its last, and
  // a running sum then gives the count per cell. The extra cell takes the decrement of a row that
  // reaches the end.
  std::vector<int> diff(cells + 1, 0);
  for (const auto& s : spans) {
    double from = 0, to = 0;  // the row's current merged interval of starts
    bool open = false;
    auto mark = [&] {
      if (!open || to <= lo || from >= hi || to < from) return;
      // The interval is open, so starts exactly at from or to are left out. With lo 222, step 0.5
      // and the interval (223, 225), the cells are 3 to 5, which are the starts 223.5 to 224.5.
      const double fi = from < lo ? 0 : std::floor((from - lo) / step) + 1;
      const double fj = std::min(static_cast<double>(cells - 1), std::ceil((to - lo) / step) - 1);
      if (fj < 0 || fi > fj) return;
      const size_t i = static_cast<size_t>(fi), j = static_cast<size_t>(fj);
      {
        ++diff[i];
        --diff[j + 1];
      }
    };
    for (const pdfSpan& x : s) {
      // Overlapping intervals merge so that a row counts once per start. This also means a gap no
      // wider than gw never looks like a free strip: word spaces do not open a column.
      if (open && x.l - gw <= to) {
        to = std::max(to, x.r);
        continue;
      }
      mark();
      from = x.l - gw;
      to = x.r;
      open = true;
    }
    mark();
  }
  // The clearest strip: the middle of the longest run of starts that the
  // fewest rows cross.
  int least = std::numeric_limits<int>::max();
  size_t runStart = 0, runLen = 0;
  {
    int cur = 0;
    std::vector<int> crossing(cells);
    for (size_t i = 0; i < cells; ++i) crossing[i] = cur += diff[i];
    for (int v : crossing) least = std::min(least, v);
    for (size_t i = 0; i < cells;) {
      if (crossing[i] != least) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < cells && crossing[j] == least) ++j;
      // The strict comparison keeps the leftmost of equally long runs.
      if (j - i > runLen) {
        runStart = i;
        runLen = j - i;
      }
      i = j;
    }
  }
  // At least three rows must stay clear of the strip; with 10 rows, a least count of 8 ends the
  // search.
  if (least > static_cast<int>(rows.size()) - 3) return rows;
  // The centre of the run: with lo 222, step 0.5 and a run of 5 cells from cell 10, this is cell
  // 12, so a is 228.
  const double a = lo + step * (static_cast<double>(runStart) + static_cast<double>(runLen - 1) / 2);
  const double b = a + gw;

  // Rows that cross the strip cut the page into bands. In a band with text
  // on both sides, each side must carry lines of its own (a column of page
  // numbers or short labels beside long text does not).
  int nL = 0, nR = 0;
  double fillL = 0, fillR = 0;
  {
    int bandL = 0, bandR = 0;
    double bandFillL = 0, bandFillR = 0;
    auto endBand = [&] {
      if (bandL > 0 && bandR > 0) {
        nL += bandL;
        nR += bandR;
        fillL += bandFillL;
        fillR += bandFillR;
      }
      bandL = bandR = 0;
      bandFillL = bandFillR = 0;
    };
    for (const auto& s : spans) {
      // A row without visible glyphs neither counts nor ends a band.
      if (s.empty()) continue;
      if (PdfSpansCross(s, a, b)) {
        endBand();
        continue;
      }
      double l0 = std::numeric_limits<double>::infinity(), l1 = -l0, r0 = l0, r1 = -l0;
      for (const pdfSpan& x : s) {
        // The row does not cross the strip, so a span that does not end by a starts at b or later.
        if (x.r <= a) {
          l0 = std::min(l0, x.l);
          l1 = std::max(l1, x.r);
        } else {
          r0 = std::min(r0, x.l);
          r1 = std::max(r1, x.r);
        }
      }
      // The bounds start reversed at the infinities, so this holds only if the side had a span.
      if (l1 >= l0) {
        ++bandL;
        bandFillL += (l1 - l0) / (a - xmin);
      }
      if (r1 >= r0) {
        ++bandR;
        bandFillR += (r1 - r0) / (xmax - b);
      }
    }
    endBand();
  }
  // Each side needs three rows that cover on average half of its width. Page numbers 12 wide in a
  // side 200 wide fill 0.06 and are refused, which leaves a table of contents in row order.
  if (nL < 3 || nR < 3 || fillL < 0.5 * nL || fillR < 0.5 * nR) return rows;

  const double mid = a + gw / 2;
  // Each column's right edge: the furthest its rows reach.
  double leftEdge = xmin, rightEdge = b;
  for (const auto& s : spans) {
    if (PdfSpansCross(s, a, b)) continue;
    for (const pdfSpan& x : s) {
      double& edge = x.r <= a ? leftEdge : rightEdge;
      edge = std::max(edge, x.r);
    }
  }
  std::vector<std::vector<pdf::Text>> out, left, right;
  std::vector<double> outEdges;
  // Emits the finished band, left column first, and keeps outEdges in step with out.
  auto flush = [&] {
    // Rows of a band with text on one side only (the short last line of a
    // paragraph across the page) are no column.
    const bool two = !left.empty() && !right.empty();
    for (auto& r : left) {
      out.push_back(std::move(r));
      outEdges.push_back(two ? leftEdge : 0);
    }
    for (auto& r : right) {
      out.push_back(std::move(r));
      outEdges.push_back(two ? rightEdge : 0);
    }
    left.clear();
    right.clear();
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    if (PdfSpansCross(spans[i], a, b)) {
      // The band above must come out before the row that closes it, or text would move past a
      // full-width heading.
      flush();
      out.push_back(std::move(rows[i]));
      outEdges.push_back(0);
      continue;
    }
    std::vector<pdf::Text> l, r;
    for (pdf::Text& g : rows[i]) {
      // The glyph's centre decides its side, so spaces lying inside the strip also find a place.
      const double w = pdfGlyphWidth(g, PdfFirstRune(g.S));
      (g.X + w / 2 < mid ? l : r).push_back(std::move(g));
    }
    if (!l.empty()) left.push_back(std::move(l));
    if (!r.empty()) right.push_back(std::move(r));
  }
  // The last band has no crossing row after it to flush it.
  flush();
  if (edges) *edges = std::move(outEdges);
  return out;
}

// Turns a page's glyphs into lines in reading order. Glyphs are cleaned first, because the body
// size that sets the column strip's width is measured on what is kept.
std::vector<pdfLine> buildPDFLines(std::vector<pdf::Text> glyphs) {
  std::vector<pdf::Text> kept;
  kept.reserve(glyphs.size());
  for (pdf::Text& g : glyphs) {
    if (g.FontSize <= 0.1) continue;
    const char32_t c = PdfFirstRune(g.S);
    // Drops soft hyphens and text that starts with a null or cannot be decoded; an empty string
    // decodes as kRuneError and goes too.
    if (c == 0 || c == 0xAD || c == utf8::kRuneError) continue;
    if (c == 0xA0) g.S = " ";
    g.S = PdfCompatNormalized(std::move(g.S));
    kept.push_back(std::move(g));
  }
  const double body = PdfPageBodySize(kept);
  // The sort must be stable: glyphs of equal Y keep the order they came in, which assemblePDFLine
  // falls back on when the X values are unreliable.
  std::stable_sort(kept.begin(), kept.end(), [](const pdf::Text& a, const pdf::Text& b) { return a.Y > b.Y; });
  std::vector<std::vector<pdf::Text>> rows;
  size_t i = 0;
  while (i < kept.size()) {
    const pdf::Text& open = kept[i];
    size_t j = i + 1;
    // Each glyph is compared with the row's first, highest one and not with its neighbour, so a
    // row cannot creep down the page. At 12 pt the tolerance is 5.4, enough for superscripts and
    // subscripts to stay in their line.
    while (j < kept.size() &&
           open.Y - kept[j].Y <= std::max(0.45 * std::max(open.FontSize, kept[j].FontSize), 1.0)) {
      ++j;
    }
    rows.emplace_back(std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(i)),
                      std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(j)));
    i = j;
  }
  std::vector<pdfLine> lines;
  std::vector<double> edges;
  std::vector<std::vector<pdf::Text>> ordered = orderPDFColumns(std::move(rows), body, &edges);
  for (size_t k = 0; k < ordered.size(); ++k) {
    if (std::optional<pdfLine> l = assemblePDFLine(std::move(ordered[k]))) {
      // The edge is taken by the row's index, since rows that give no line are skipped and the two
      // lists would otherwise drift apart.
      l->edge = edges[k];
      lines.push_back(std::move(*l));
    }
  }
  return lines;
}

std::vector<pdfLine> pdfPageLines(const pdf::Reader& r, int64_t page) {
  try {
    pdf::Page p = r.Page(page);
    if (p.V.IsNull()) return {};
    return buildPDFLines(p.Content().Text);
  } catch (const pdf::Abort&) {
    // An abort inside the reader leaves this page without lines; pdfDocMarkdown then tries
    // safePageText for it.
    return {};
  }
}

// Reduces a line to a form that stays equal from page to page: lower case, no spaces, each run of
// digits as one "#". "Page 12 of 30" becomes "page#of#".
std::string pdfFurnitureKey(std::string_view text) {
  const std::string lower = utf8::ToLower(text);
  std::string key;
  bool digits = false;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 0;
    const char32_t c = utf8::DecodeRune(std::string_view(lower).substr(i), &len);
    if (len == 0) break;
    if (PdfIsDigit(c)) {
      if (!digits) key += '#';
      // Spaces do not reset this flag, so digits set apart, as in "1 2", still give a single "#".
      digits = true;
    } else if (!utf8::IsSpace(c)) {
      key.append(lower, i, len);
      digits = false;
    }
    i += len;
  }
  return key;
}

// Removes running headers, footers and page numbers in two passes: the first counts the keys of
// lines near the top and bottom over all pages, the second drops them. A document with fewer than
// two pages of text is left alone, as nothing can repeat.
void stripPDFPageFurniture(std::vector<std::vector<pdfLine>>& pages) {
  int withLines = 0;
  for (const auto& p : pages) withLines += p.empty() ? 0 : 1;
  if (withLines < 2) return;
  static const RE2 pageNumber("^(第#[页頁]|page#(of#)?|#(/#)?|[-–—·•~]+#[-–—·•~]+)$");
  // Per line of a page: 0 no band, 1 top, 2 bottom.
  std::vector<std::vector<int>> bands(pages.size());
  // The flag in the key counts top and bottom separately, so text seen once as a header and once
  // as a footer does not add up.
  std::map<std::pair<bool, std::string>, int> counts;
  std::vector<std::vector<std::string>> keys(pages.size());
  for (size_t p = 0; p < pages.size(); ++p) {
    const auto& lines = pages[p];
    if (lines.empty()) continue;
    double top = lines.front().y, bottom = lines.front().y;
    for (const pdfLine& l : lines) {
      top = std::max(top, l.y);
      bottom = std::min(bottom, l.y);
    }
    // The bands are 8% of the height the page's text covers: with text from y 760 to 60, lines
    // within 56 of either end are candidates.
    const double depth = std::max(0.08 * (top - bottom), 6.0);
    for (const pdfLine& l : lines) {
      int band = top - l.y <= depth ? 1 : (l.y - bottom <= depth ? 2 : 0);
      bands[p].push_back(band);
      keys[p].push_back(band ? pdfFurnitureKey(l.text) : std::string());
      if (band) ++counts[{band == 1, keys[p].back()}];
    }
  }
  // A key must turn up on about 60% of the pages with text, and at least twice: 6 times for 10
  // pages, 2 for 3.
  const int threshold = std::max(2, static_cast<int>(std::ceil(0.6 * withLines)));
  for (size_t p = 0; p < pages.size(); ++p) {
    std::vector<pdfLine> kept;
    for (size_t i = 0; i < pages[p].size(); ++i) {
      const int band = bands[p][i];
      // A bare page number goes even when its key is rare. The pattern is matched against the key,
      // so "3 / 12" is tested as "#/#".
      if (band && (counts[{band == 1, keys[p][i]}] >= threshold || RE2::FullMatch(keys[p][i], pageNumber))) continue;
      kept.push_back(std::move(pages[p][i]));
    }
    pages[p] = std::move(kept);
  }
}

// Measures the body size (the one with the most visible glyphs), the usual distance between body
// lines, and the sizes that count as headings. Without any line it returns the defaults.
pdfDocMeasures analyzePDFDoc(const std::vector<std::vector<pdfLine>>& pages) {
  pdfDocMeasures m;
  std::map<double, int64_t> weight;
  for (const auto& p : pages) {
    for (const pdfLine& l : p) weight[l.size] += l.runes;
  }
  int64_t most = -1;
  for (const auto& [key, w] : weight) {
    if (w > most) {  // ascending keys: a tie keeps the smaller
      most = w;
      m.body = key;
    }
  }
  if (m.body == 0) return pdfDocMeasures{};
  const double body = m.body;
  std::vector<double> drops;
  for (const auto& p : pages) {
    for (size_t i = 1; i < p.size(); ++i) {
      if (std::abs(p[i - 1].size - body) > 0.15 * body || std::abs(p[i].size - body) > 0.15 * body) continue;
      const double d = p[i - 1].y - p[i].y;
      // Bounds the drop to real line steps; a jump back up to the next column is negative and
      // falls out here.
      if (d > 0.5 * body && d < 3 * body) drops.push_back(d);
    }
  }
  std::sort(drops.begin(), drops.end());
  // The median, so that the wider gaps between paragraphs do not stretch it.
  m.gap = drops.empty() ? 1.3 * body : drops[drops.size() / 2];
  std::vector<double> heads;
  for (const auto& [key, w] : weight) {
    // A heading is at least 1 pt and 15% larger than the body: from 11.5 for a body of 10.
    if (key >= body + 1 && key >= 1.15 * body) heads.push_back(key);
  }
  std::sort(heads.rbegin(), heads.rend());
  // Levels start at 2 because level 1 is the document's title. Sizes 24, 18, 14 and 12 become
  // levels 2, 3, 4 and 4.
  for (size_t i = 0; i < heads.size(); ++i) m.headings[heads[i]] = i == 0 ? 2 : (i == 1 ? 3 : 4);
  return m;
}

// Recognises bullets and numbering at the start of a line. Only a bullet is cut off into rest; a
// number stays part of the text. Hyphens, asterisks and "1." need a space after them, so "-5" and
// "3.14" are no markers.
pdfMarker pdfListMarker(std::string_view text) {
  static const RE2 bullet("^(?:[•●○◦▪■♦▸►▶➤·]\\s*|[-–—*] +)");
  static const RE2 ordered(
      "^(?:\\d{1,3}[.)] +|\\d{1,3}、\\s*|（\\d{1,3}）\\s*|\\(\\d{1,3}\\) +|[一二三四五六七八九十百]+[、.．]\\s*)");
  pdfMarker m;
  re2::StringPiece in(text.data(), text.size());
  if (RE2::Consume(&in, bullet)) {
    m.bullet = m.marker = true;
    m.rest = std::string(utf8::TrimSpace(std::string_view(in.data(), in.size())));
    return m;
  }
  m.marker = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ordered);
  return m;
}

// Groups lines into blocks by comparing each with the one before. The first test that applies
// decides, so a large gap or a change of column splits even a list.
std::vector<std::vector<pdfLine>> splitPDFBlocks(const std::vector<pdfLine>& lines, const pdfDocMeasures& m) {
  std::vector<std::vector<pdfLine>> blocks;
  double blockMinX = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const pdfLine& cur = lines[i];
    bool brk = true;
    if (i > 0) {
      const pdfLine& prev = lines[i - 1];
      // The first line always opens a block, so there is one to look at here.
      const pdfLine& first = blocks.back().front();
      const double d = prev.y - cur.y;
      const bool hp = PdfHeadingSized(prev, m), hc = PdfHeadingSized(cur, m);
      const double small = std::min(prev.size, cur.size), large = std::max(prev.size, cur.size);
      const bool mc = PdfHasMarker(cur);
      if (d <= 0 || d > 1.45 * m.gap || prev.edge != cur.edge) {
        // (A block never runs from one column into another, or between a
        // column and a row across the page.)
        brk = true;
      } else if (hp != hc || (hp && hc && prev.size != cur.size)) {
        brk = true;
      } else if (small > 0 && large / small > 1.25) {
        brk = true;
      } else if (mc && !PdfHasMarker(prev)) {
        brk = true;
      } else if (PdfHasMarker(first)) {
        // In a list, an unmarked line continues the item only when indented: with the first marker
        // at 72 and size 10, a line at 84 stays and one at 74 starts a new block.
        brk = !mc && cur.minX <= first.minX + 0.5 * cur.size;
      } else if (hp && hc) {
        // Lines of a wrapped heading stay together whatever their indent, as centred lines start
        // at different places.
        brk = false;
      } else {
        // A first-line indent starts a new paragraph: with the block's left side at 72 and size
        // 10, a line at 81 or further right.
        brk = cur.minX - blockMinX >= 0.9 * cur.size;
      }
    }
    if (brk) {
      blocks.push_back({cur});
      blockMinX = cur.minX;
    } else {
      blocks.back().push_back(cur);
      // The leftmost start counts, because a paragraph's own first line may be indented: lines at
      // 92 and then 72 lower this to 72, and the next indent at 92 is seen.
      blockMinX = std::min(blockMinX, cur.minX);
    }
  }
  return blocks;
}

// Tries the block as a heading, a list and a paragraph in turn; what fits none keeps its line
// breaks.
std::optional<pdfMDBlock> renderPDFBlock(const std::vector<pdfLine>& block, int longest, const pdfDocMeasures& m,
                                         double right_edge) {
  if (block.empty()) return std::nullopt;
  // A heading: up to three heading-sized lines of 1 to 100 glyphs, no list.
  {
    bool heading = block.size() <= 3;
    int runes = 0;
    double largest = 0;
    for (const pdfLine& l : block) {
      if (!PdfHeadingSized(l, m) || PdfHasMarker(l)) heading = false;
      runes += l.runes;
      largest = std::max(largest, l.size);
    }
    if (heading && runes >= 1 && runes <= 100) {
      auto level = m.headings.find(largest);
      const int n = level == m.headings.end() ? 4 : level->second;
      return pdfMDBlock{kPdfHeading, std::string(static_cast<size_t>(n), '#') + " " + PdfEscapeMarkup(PdfJoinLines(block))};
    }
  }
  // A list: marker lines start items, other lines continue them.
  if (PdfHasMarker(block.front())) {
    struct item {
      bool bullet;
      std::string text;
    };
    std::vector<item> items;
    size_t markers = 0;
    for (const pdfLine& l : block) {
      pdfMarker mk = pdfListMarker(l.text);
      if (mk.marker) {
        ++markers;
        items.push_back({mk.bullet, mk.bullet ? mk.rest : l.text});
      } else {
        // There is an item to extend, since the block's first line has a marker.
        items.back().text = pdfJoinWrapped(items.back().text, l.text);
      }
    }
    // With fewer than half marker lines this is more likely running text: 2 markers in 5 lines
    // fall through to the paragraph test.
    if (2 * markers >= block.size()) {
      bool allBullets = true;
      std::vector<std::string> parts;
      for (const item& it : items) {
        allBullets = allBullets && it.bullet;
        parts.push_back(it.bullet ? "- " + escapePDFText(it.text) : escapePDFText(it.text));
      }
      // Bullets start their own Markdown items. Numbered lines are written as text, so they need
      // two trailing spaces, a hard break, to stay apart.
      return pdfMDBlock{kPdfList, PdfJoinParts(parts, allBullets ? "\n" : "  \n")};
    }
  }
  // A paragraph: one line, or mostly full lines before the last.
  size_t full = 0;
  // The last line is left out, as a paragraph may end anywhere.
  for (size_t i = 0; i + 1 < block.size(); ++i) {
    const pdfLine& l = block[i];
    if (l.maxX - l.minX < 14 * l.size) continue;
    // A line of a column reaches its column's edge.
    const double edge = l.edge > 0 ? l.edge : right_edge;
    // Full means ending within 2.2 sizes of the edge (from 500 for edge 522 at 10 pt), or, for
    // ragged text, holding 88% of the longest line's glyphs.
    if (l.maxX >= edge - 2.2 * l.size || (longest >= 25 && l.runes >= 0.88 * longest)) ++full;
  }
  // Allows some short lines: of the 4 tested lines in a 5-line block, 3 must be full.
  if (block.size() == 1 || static_cast<double>(full) >= 0.7 * static_cast<double>(block.size() - 1)) {
    std::string md = escapePDFText(PdfJoinLines(block));
    if (md.empty()) return std::nullopt;
    return pdfMDBlock{kPdfParagraph, std::move(md)};
  }
  std::vector<std::string> texts;
  for (const pdfLine& l : block) texts.push_back(l.text);
  pdfMDBlock lines = pdfLinesBlock(texts);
  if (lines.md.empty()) return std::nullopt;
  return lines;
}

std::vector<pdfMDBlock> renderPDFPage(const std::vector<pdfLine>& lines, int longest, const pdfDocMeasures& m,
                                      double right_edge) {
  std::vector<pdfMDBlock> out;
  for (const auto& block : splitPDFBlocks(lines, m)) {
    if (std::optional<pdfMDBlock> b = renderPDFBlock(block, longest, m, right_edge)) out.push_back(std::move(*b));
  }
  return out;
}

// Joins two lines that were one before wrapping. "inter-" and "national" give "international", but
// only for an ASCII letter before the hyphen and a lower-case one after. Next to a CJK character
// no space is put in; otherwise one is.
std::string pdfJoinWrapped(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (a.size() >= 2 && a.back() == '-') {
    const char before = a[a.size() - 2];
    const bool ascii = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z');
    if (ascii && u_islower(static_cast<UChar32>(PdfFirstRune(b)))) {
      return std::string(a.substr(0, a.size() - 1)) + std::string(b);
    }
  }
  if (isCJKRune(PdfLastRune(a)) || isCJKRune(PdfFirstRune(b))) return std::string(a) + std::string(b);
  return std::string(a) + " " + std::string(b);
}

// Tells whether text ends like a finished sentence. Closing quotes and brackets count because they
// can follow the full stop; empty text does not.
bool pdfEndsTerminal(std::string_view text) {
  static const std::u32string terminal = U"。．.!！?？:：;；…”\"'』」)）]】》>";
  if (text.empty()) return false;
  return terminal.find(PdfLastRune(text)) != std::u32string::npos;
}

pdfMDBlock pdfLinesBlock(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    std::string_view t = utf8::TrimSpace(l);
    if (!t.empty()) kept.push_back(escapePDFText(t));
  }
  // Two spaces before the newline make a Markdown hard break. When all lines are blank the result
  // is empty, which the callers check.
  return pdfMDBlock{kPdfLines, PdfJoinParts(kept, "  \n")};
}

// The simpler way to a page's text, for pages without lines: the reader's own rows, or its plain
// text when there are none. It gives an empty string when the reader aborts.
std::string safePageText(const pdf::Reader& r, int64_t page) {
  try {
    pdf::Page p = r.Page(page);
    if (p.V.IsNull()) return "";
    Result<pdf::Rows> rows = p.GetTextByRow();
    if (!rows.ok() || rows->empty()) {
      Result<std::string> plain = p.GetPlainText();
      return plain.ok() ? std::string(utf8::TrimSpace(*plain)) : std::string();
    }
    std::vector<std::string> texts;
    for (const auto& row : *rows) {
      std::string t;
      for (const pdf::Text& g : row->Content) t += g.S;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      texts.push_back(std::move(t));
    }
    return std::string(utf8::TrimSpace(PdfJoinParts(texts, "\n")));
  } catch (const pdf::Abort&) {
    return "";
  }
}

std::vector<pdfPageMD> pdfDocMarkdown(const pdf::Reader& r) {
  const int64_t n = std::clamp<int64_t>(r.NumPage(), 0, pdf::kMaxPages);
  std::vector<std::vector<pdfLine>> pages;
  pages.reserve(static_cast<size_t>(n));
  for (int64_t p = 1; p <= n; ++p) pages.push_back(pdfPageLines(r, p));
  stripPDFPageFurniture(pages);
  const pdfDocMeasures m = analyzePDFDoc(pages);
  // One entry per page, empty ones included, so that the index plus one stays the page number.
  std::vector<pdfPageMD> out(pages.size());
  int fallback = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    const auto& lines = pages[p];
    if (lines.empty()) {
      // The reader counts pages from 1, the vector from 0.
      const std::string text = safePageText(r, static_cast<int64_t>(p) + 1);
      if (text.empty()) continue;
      std::vector<std::string> split;
      size_t start = 0;
      for (;;) {
        const size_t end = text.find('\n', start);
        split.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      pdfMDBlock b = pdfLinesBlock(split);
      if (!b.md.empty()) out[p].blocks.push_back(std::move(b));
      ++fallback;
      continue;
    }
    int longest = 0;
    double right = 0, rightAll = 0;
    for (const pdfLine& l : lines) {
      // Larger type is left out, since renderPDFBlock uses this as the glyph count of a full body
      // line.
      if (l.size <= 1.1 * m.body) longest = std::max(longest, l.runes);
      // Very short lines, such as a label in the margin, do not set the right edge unless the page
      // has nothing longer.
      if (l.runes >= 5) right = std::max(right, l.maxX);
      rightAll = std::max(rightAll, l.maxX);
    }
    if (right == 0) right = rightAll;
    out[p].blocks = renderPDFPage(lines, longest, m, right);
  }
  QLOG("[import] pdf layout: pages=%d body=%.1fpt gap=%.1f headings=%d fallback=%d", out.size(), m.body, m.gap,
       m.headings.size(), fallback);
  return out;
}

}  // namespace qel
