#include "service/import/pdf_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace qel {
namespace {

using PdfGlyphs = std::vector<pdf::Text>;

// One glyph per code point from (x, y): Latin letters half the size wide,
// CJK characters the size, spaces a quarter; `w` false leaves W at 0 (a
// font without widths) but keeps the advance.
PdfGlyphs GlyphRun(const std::string& text, double x, double y, double size = 11, bool w = true) {
  PdfGlyphs out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(std::string_view(text).substr(i), &len);
    const double adv = isCJKRune(r) ? size : (utf8::IsSpace(r) ? 0.25 * size : 0.5 * size);
    out.push_back(pdf::Text{"F", size, x, y, w ? adv : 0, text.substr(i, len)});
    x += adv;
    i += len;
  }
  return out;
}

PdfGlyphs GlyphCat(std::vector<PdfGlyphs> parts) {
  PdfGlyphs out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> LineTexts(const std::vector<pdfLine>& lines) {
  std::vector<std::string> out;
  for (const pdfLine& l : lines) out.push_back(l.text);
  return out;
}

std::vector<pdfLine> MakeLines(const std::vector<std::pair<std::string, double>>& rows, double size = 11, double x = 72) {
  std::vector<pdfLine> out;
  for (const auto& [t, y] : rows) {
    auto l = assemblePDFLine(GlyphRun(t, x, y, size));
    if (l) out.push_back(*l);
  }
  return out;
}

TEST(PdfLayoutTest, GlyphsToLinesSpacingAndOrder) {
  // Letters placed apart in a font without widths still get a space;
  // Chinese set glyph by glyph does not, unless the gap is wide.
  PdfGlyphs g = GlyphCat({GlyphRun("Hello", 72, 700, 10, false), GlyphRun("world", 72 + 5 * 5 + 4, 700, 10, false)});
  EXPECT_EQ(LineTexts(buildPDFLines(g)), std::vector<std::string>{"Hello world"});
  g = GlyphCat({GlyphRun("中文", 72, 700), GlyphRun("排版", 72 + 22 + 3, 700), GlyphRun("分开", 72 + 44 + 3 + 20, 700)});
  EXPECT_EQ(LineTexts(buildPDFLines(g)), std::vector<std::string>{"中文排版 分开"});
  // Radicals (Kangxi and supplement) and ligatures read as what they show.
  g = GlyphRun("\u2F42\u2ED4\u2E9F\uFB01", 72, 700);
  EXPECT_EQ(LineTexts(buildPDFLines(g)), std::vector<std::string>{"文门母fi"});
  // Lines top to bottom; turned text, NUL, soft hyphens and U+FFFD dropped;
  // a no-break space is a space.
  g = GlyphCat({GlyphRun("second", 72, 680), GlyphRun("first", 72, 700), GlyphRun("xy\u00AD\uFFFD", 72, 660)});
  g.push_back(pdf::Text{"F", 0, 72, 640, 5, "turned"});
  g.push_back(pdf::Text{"F", 11, 72, 620, 0, std::string(1, '\0')});
  PdfGlyphs nbsp = GlyphRun("a\u00A0b", 72, 600);
  g.insert(g.end(), nbsp.begin(), nbsp.end());
  EXPECT_EQ(LineTexts(buildPDFLines(g)), (std::vector<std::string>{"first", "second", "xy", "a b"}));
  // A run whose origins barely move keeps the reader's order.
  PdfGlyphs stuck;
  for (char c : std::string("abc")) stuck.push_back(pdf::Text{"F", 10, 100, 500, 5, std::string(1, c)});
  EXPECT_FALSE(pdfLineXReliable(stuck));
  EXPECT_EQ(assemblePDFLine(stuck)->text, "abc");
  // Size keys: the nearest half point, halves away from zero.
  EXPECT_EQ(pdfSizeKey(11.2), 11.0);
  EXPECT_EQ(pdfSizeKey(11.3), 11.5);
  EXPECT_EQ(pdfSizeKey(11.25), 11.5);
}

TEST(PdfLayoutTest, TwoColumnsReadLeftThenRight) {
  // A title across the page, two columns of five lines, a footer across.
  auto page = [](double rightOffset) {
    std::vector<PdfGlyphs> parts = {GlyphRun("The quarterly report of the northern region team", 72, 760, 16)};
    for (int i = 0; i < 5; ++i) {
      parts.push_back(GlyphRun("left column line " + std::to_string(i + 1) + " runs on here", 72, 720 - 14.0 * i));
      parts.push_back(
          GlyphRun("right column line " + std::to_string(i + 1) + " runs on too", 320, 720 - rightOffset - 14.0 * i));
    }
    parts.push_back(GlyphRun("A footer line that runs across the whole width of page", 72, 600));
    return GlyphCat(parts);
  };
  for (double offset : {0.0, 3.0, 7.0}) {
    std::vector<std::string> want = {"The quarterly report of the northern region team"};
    for (int i = 1; i <= 5; ++i) want.push_back("left column line " + std::to_string(i) + " runs on here");
    for (int i = 1; i <= 5; ++i) want.push_back("right column line " + std::to_string(i) + " runs on too");
    want.push_back("A footer line that runs across the whole width of page");
    std::vector<pdfLine> lines = buildPDFLines(page(offset));
    EXPECT_EQ(LineTexts(lines), want) << "right column lower by " << offset;
    // Each column's lines know their column's right edge; rows across do not.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0].edge, 0);
    EXPECT_NEAR(lines[1].edge, lines[1].maxX, 1);
    EXPECT_NEAR(lines[6].edge, lines[6].maxX, 1);
    EXPECT_EQ(lines[11].edge, 0);
  }
  // One column of full lines, and a table of contents whose numbers stand
  // far right, stay in rows.
  std::vector<PdfGlyphs> toc;
  for (int i = 0; i < 6; ++i) {
    toc.push_back(GlyphRun("Chapter " + std::to_string(i + 1) + " on things", 72, 700 - 14.0 * i));
    toc.push_back(GlyphRun(std::to_string(10 * i + 3), 520, 700 - 14.0 * i));
  }
  EXPECT_EQ(LineTexts(buildPDFLines(GlyphCat(toc)))[1], "Chapter 2 on things 13");
}

TEST(PdfLayoutTest, FurnitureIsRemovedAcrossPages) {
  std::vector<std::vector<pdfLine>> pages;
  for (int p = 1; p <= 3; ++p) {
    pages.push_back(MakeLines({{"Chapter 3 · " + std::to_string(10 + p), 800},
                           {"Body text of page " + std::to_string(p), 700},
                           {"More body text here", 500},
                           {std::to_string(p), 60}}));
  }
  stripPDFPageFurniture(pages);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(LineTexts(pages[p]), (std::vector<std::string>{"Body text of page " + std::to_string(p + 1),
                                                         "More body text here"}));
  }
  // A one-page document keeps its header and page number.
  std::vector<std::vector<pdfLine>> one = {MakeLines({{"Header", 800}, {"Body", 700}, {"1", 60}})};
  stripPDFPageFurniture(one);
  EXPECT_EQ(one[0].size(), 3u);
  EXPECT_EQ(pdfFurnitureKey("Page 3 of 10"), "page#of#");
  EXPECT_EQ(pdfFurnitureKey("- 12 -"), "-#-");
  EXPECT_EQ(pdfFurnitureKey("1 2"), "#");
  EXPECT_EQ(pdfFurnitureKey("第 ١٢ 页"), "第#页");
}

TEST(PdfLayoutTest, HeadingLevelsFromSizes) {
  std::vector<pdfLine> lines;
  double y = 800;
  for (double size : {18.0, 16.0, 14.0, 13.0, 12.0}) {
    auto l = MakeLines({{"Heading", y}}, size);
    lines.push_back(l[0]);
    y -= 30;
  }
  for (int i = 0; i < 6; ++i) {
    lines.push_back(MakeLines({{"A body line of the usual size that is long enough to weigh", y}})[0]);
    y -= 14;
  }
  pdfDocMeasures m = analyzePDFDoc({lines});
  EXPECT_EQ(m.body, 11);
  EXPECT_EQ(m.gap, 14);
  EXPECT_EQ(m.headings, (std::map<double, int>{{18, 2}, {16, 3}, {14, 4}, {13, 4}}));
  std::vector<pdfMDBlock> blocks = renderPDFPage(lines, 60, m, 400);
  std::vector<std::string> md;
  for (const auto& b : blocks) md.push_back(b.md);
  ASSERT_GE(md.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(md.begin(), md.begin() + 5),
            (std::vector<std::string>{"## Heading", "### Heading", "#### Heading", "#### Heading", "Heading"}));
  // One size only: no heading.
  EXPECT_TRUE(analyzePDFDoc({MakeLines({{"a b c", 700}, {"d e f", 686}})}).headings.empty());
}

TEST(PdfLayoutTest, BlocksListsParagraphsAndLines) {
  pdfDocMeasures m{11, 14, {{16, 2}}};
  auto render = [&](const std::vector<pdfLine>& lines) {
    std::vector<std::string> out;
    for (const auto& b : renderPDFPage(lines, 60, m, 400)) out.push_back(std::to_string(b.kind) + ":" + b.md);
    return out;
  };
  const std::string full = "This line is long enough to reach the right edge of the page text";
  // A justified paragraph is one paragraph; a wider drop starts another.
  EXPECT_EQ(render(MakeLines({{full, 700}, {full, 686}, {"end.", 672}, {"Next one", 630}})),
            (std::vector<std::string>{"0:" + full + " " + full + " end.", "0:Next one"}));
  // Short lines (a poem, a table) are hard-broken lines.
  EXPECT_EQ(render(MakeLines({{"Roses", 700}, {"Violets", 686}, {"Sugar", 672}})),
            (std::vector<std::string>{"3:Roses  \nViolets  \nSugar"}));
  // Bullets join with line feeds; a continuation indented past the marker
  // stays in its item, the next item opens a block.
  std::vector<pdfLine> items = MakeLines({{"• apples", 700}, {"• pears", 686}});
  auto wrapped = MakeLines({{"- a long item that", 672}});
  auto cont = MakeLines({{"wraps on", 658}}, 11, 90);
  auto next = MakeLines({{"- next", 644}});
  items.insert(items.end(), wrapped.begin(), wrapped.end());
  items.insert(items.end(), cont.begin(), cont.end());
  items.insert(items.end(), next.begin(), next.end());
  EXPECT_EQ(render(items), (std::vector<std::string>{"2:- apples\n- pears\n- a long item that wraps on", "2:- next"}));
  // Ordered markers keep their numbers; items join with hard breaks.
  EXPECT_EQ(render(MakeLines({{"1. one", 700}, {"2. two", 686}})), (std::vector<std::string>{"2:1. one  \n2. two"}));
  // Escapes: a leading marker, "<" and "&" anywhere, in every kind.
  EXPECT_EQ(render(MakeLines({{"# not a heading <!-- & more", 700}})),
            (std::vector<std::string>{"0:\\# not a heading \\<!-- \\& more"}));
  EXPECT_EQ(render(MakeLines({{"<b>", 700}, {"> quote", 686}, {"x", 672}})),
            (std::vector<std::string>{"3:\\<b>  \n\\> quote  \nx"}));
  EXPECT_EQ(render(MakeLines({{"Big <title>", 700}}, 16)), (std::vector<std::string>{"1:## Big \\<title>"}));
}

TEST(PdfLayoutTest, MarkersJoinsAndTerminals) {
  struct Marker {
    const char* text;
    bool marker, bullet;
    const char* rest;
  } markers[] = {
      {"• item", true, true, "item"}, {"·item", true, true, "item"},  {"- item", true, true, "item"},
      {"-item", false, false, ""},    {"1. one", true, false, ""},    {"1.5 kg", false, false, ""},
      {"一、总则", true, false, ""},  {"（1）条款", true, false, ""}, {"(2) b", true, false, ""},
      {"12、项", true, false, ""},    {"1234. x", false, false, ""},
  };
  for (const Marker& c : markers) {
    pdfMarker m = pdfListMarker(c.text);
    EXPECT_EQ(m.marker, c.marker) << c.text;
    EXPECT_EQ(m.bullet, c.bullet) << c.text;
    EXPECT_EQ(m.rest, c.rest) << c.text;
  }
  struct Join {
    const char *a, *b, *want;
  } joins[] = {
      {"exam-", "ple", "example"}, {"exam-", "Ple", "exam- Ple"}, {"9-", "ple", "9- ple"},
      {"中文", "继续", "中文继续"}, {"word", "中文", "word中文"},  {"", "b", "b"},
      {"a", "b", "a b"},
  };
  for (const Join& j : joins) EXPECT_EQ(pdfJoinWrapped(j.a, j.b), j.want) << j.a << "|" << j.b;
  for (const char* t : {"end.", "完。", "问？", "“引”", "(x)", "a>"}) EXPECT_TRUE(pdfEndsTerminal(t)) << t;
  for (const char* t : {"open", "comma,", ""}) EXPECT_FALSE(pdfEndsTerminal(t)) << t;
}

}  // namespace
}  // namespace qel
