/*
 * Checks the folding by its effect on decoded text rather than by comparing CMap bytes. Maps built
 * by Map are decoded before and after FoldToUnicodeRadicals through the project's own PDF reader,
 * and the difference must be exactly what FoldCjkRadicals does to the text. RadicalPage and
 * PageText do the same for whole PDFs through FoldPdfTextLayer, which needs the qpdf module to be
 * loadable. Damaged input is fuzzed through both entry points.
 */
#include "cmd/desktop/pdf_text_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cjk_radicals.h"
#include "common/fuzz_test_support.h"
#include "pdfreader/pdf.h"
#include "pdfreader/pdf_test_support.h"

namespace qel {
namespace {

using pdf::testing::BuildPdf;
using pdf::testing::Deflate;
using pdf::testing::OnePage;
using pdf::testing::StreamObj;

// The text of every one-byte code as a font of `map` decodes it (through
// this project's own PDF reader), "" for an unmapped one.
std::vector<std::string> DecodeAll(const std::string& map) {
  // The references rely on the order of the list: the font is object 2, its map object 3.
  const std::string pdf = BuildPdf({"<< /Type /Catalog >>",
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Sys /ToUnicode 3 0 R >>",
                                    StreamObj("", map)});
  auto r = pdf::NewReader(pdf);
  EXPECT_TRUE(r.ok());
  // EXPECT does not stop the function, so this avoids using a failed reader; the empty result then
  // fails the caller's check for 256 entries.
  if (!r.ok()) return {};
  pdf::Font f{(*r)->resolve({}, pdf::object{pdf::objptr{2, 0}}), {}};
  std::vector<std::string> out;
  for (int c = 0; c < 256; ++c) {
    std::string text = f.Encoder().Decode(std::string(1, static_cast<char>(c)));
    out.push_back(text == "\uFFFD" ? "" : text);
  }
  return out;
}

// Wraps the sections of `body` in a complete CMap with one-byte codes, the width DecodeAll feeds
// in. The count before begincodespacerange also checks that a number ahead of some other keyword
// is not taken for a section's count.
std::string Map(const std::string& body) {
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
         "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
         "1 begincodespacerange <00> <FF> endcodespacerange\n" +
         body + "\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
}

// The largest count declared before a section header, or 0 without one. It reads the number from
// the start of the header's line, so a section to be measured must be the first on its line, as
// EmitSection writes them; stoi skips a leading space.
int LargestSection(const std::string& map) {
  int most = 0;
  for (const char* word : {" beginbfchar", " beginbfrange"}) {
    for (size_t at = map.find(word); at != std::string::npos; at = map.find(word, at + 1)) {
      size_t start = map.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      most = std::max(most, std::stoi(map.substr(start, at - start)));
    }
  }
  return most;
}

TEST(PdfTextLayerTest, RadicalTargetsFoldAndNothingElseChanges) {
  // Codes 0x60 to 0xF5 with targets U+2F00 to U+2F95, which must come out as blocks of 100 and 50.
  std::string many;  // 150 radicals: more than one section's worth
  for (int i = 0; i < 150; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "<%02X> <%04X>\n", 0x60 + i, 0x2F00 + i);
    many += line;
  }
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"bfchar", "3 beginbfchar <01> <2F42> <02> <6587> <03> <0066 2F08> endbfchar"},
      {"a range of radicals", "1 beginbfrange <10> <1F> <2F40> endbfrange"},
      {"a range that leaves the radicals", "1 beginbfrange <20> <2F> <2FD0> endbfrange"},
      {"a range across the supplement", "1 beginbfrange <30> <3F> <2E7C> endbfrange"},
      {"a range with radicals at both ends", "2 beginbfrange <40> <42> <2ED4> <43> <45> <4E00> endbfrange"},
      {"an array range", "1 beginbfrange <50> <53> [<2F42> <0041> <00662F64> <D841DE28>] endbfrange"},
      {"beyond the BMP", "1 beginbfchar <54> <2E87> endbfchar"},
      {"sections", "150 beginbfchar\n" + many + "endbfchar"},
      {"sections mixed", "1 beginbfchar <05> <2F00> endbfchar 1 beginbfrange <06> <07> <0030> endbfrange "
                         "1 beginbfchar <08> <2F01> endbfchar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string map = Map(c.body);
    std::optional<std::string> folded = FoldToUnicodeRadicals(map);
    ASSERT_TRUE(folded.has_value());
    // Both maps go through the same reader, so whatever it does with unusual entries affects both
    // sides alike.
    std::vector<std::string> before = DecodeAll(map), after = DecodeAll(*folded);
    ASSERT_EQ(before.size(), 256u);
    ASSERT_EQ(after.size(), 256u);
    for (int code = 0; code < 256; ++code) {
      // Running over all 256 codes also catches a code that was lost, gained or moved when a range
      // was split.
      EXPECT_EQ(after[code], FoldCjkRadicals(before[code])) << "code " << code;
      // Folding the result again must change nothing, so no radical is left behind.
      EXPECT_EQ(FoldCjkRadicals(after[code]), after[code]) << "code " << code;
    }
    // The same limit as kPerSection; the "sections" case goes in with 150 under one header.
    EXPECT_LE(LargestSection(*folded), 100);
    // The rest of the map is as it was.
    EXPECT_EQ(folded->substr(0, map.find("\n1 begincodespacerange")), map.substr(0, map.find("\n1 begincodespacerange")));
    // The text after the last rewritten section must survive as the copied tail.
    EXPECT_NE(folded->find("endcmap CMapName currentdict /CMap defineresource pop end end"), std::string::npos);
  }
  // Spot checks of what the cases above mean.
  EXPECT_EQ(DecodeAll(*FoldToUnicodeRadicals(Map(cases[0].body)))[3], "f人");
  // The target grows from one UTF-16 unit to a surrogate pair here. The index picks a case by
  // position, so reordering the table breaks these checks.
  EXPECT_EQ(DecodeAll(*FoldToUnicodeRadicals(Map(cases[6].body)))[0x54], "\U00020628");
  // Code 0x35 is the sixth of the range, so its target was U+2E7C + 5 = U+2E81.
  EXPECT_EQ(DecodeAll(*FoldToUnicodeRadicals(Map(cases[3].body)))[0x30 + 5], "厂");
}

TEST(PdfTextLayerTest, MapsWithoutRadicalsOrUnreadableStayAsTheyAre) {
  const char* cases[] = {
      "2 beginbfchar <01> <6587> <02> <0041> endbfchar 1 beginbfrange <10> <1F> <4E00> endbfrange",
      // Unreadable: a section cut short, a target that is no string, a
      // section without its count, an odd target.
      "1 beginbfchar <01> <2F42>",
      "1 beginbfchar <01> /name endbfchar",
      "beginbfchar <01> <2F42> endbfchar",
      "1 beginbfrange <01> <02> 7 endbfrange",
      // Not UTF-16, or a range no reader counts alike: kept.
      "1 beginbfchar <01> <2F> endbfchar",
      "1 beginbfrange <0100> <02FF> <2F00> endbfrange",
      "1 beginbfrange <F8> <FF> <2EFC> endbfrange",
      "",
      "<<<<<<[[[[(((",
  };
  for (const char* body : cases) EXPECT_FALSE(FoldToUnicodeRadicals(Map(body)).has_value()) << body;
  // One byte over the limit is refused by size, before any parsing.
  EXPECT_FALSE(FoldToUnicodeRadicals(std::string(kMaxToUnicodeMap + 1, ' ')).has_value());
}

// A page of text in a font whose map gives radicals, the map deflated or
// not, the font in the page's resources directly or as an object.
std::string RadicalPage(bool deflate, bool direct) {
  // Codes 01 to 04 decode to U+2F42, U+4E2D, U+2F08 and U+2F09, the last two from a range, so one
  // page covers both kinds of section.
  const std::string map = Map("2 beginbfchar <01> <2F42> <02> <4E2D> endbfchar 1 beginbfrange <03> <04> <2F08> endbfrange");
  const std::string stream = deflate ? StreamObj("/Filter /FlateDecode", Deflate(map)) : StreamObj("", map);
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Sys /ToUnicode 5 0 R >>";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 " + (direct ? font : std::string("6 0 R")) +
          " >> >> /Contents 4 0 R >>",
      StreamObj("", "BT /F1 10 Tf <02010304> Tj ET"),
      stream,
  };
  // Last in the list, so that it becomes object 6, which the page's resources name; the map stays
  // object 5 in both layouts.
  if (!direct) objs.push_back(font);
  return BuildPdf(objs);
}

// Errors come back as text, so a failed comparison shows the reason.
std::string PageText(const std::string& pdf) {
  auto r = pdf::NewReader(pdf);
  if (!r.ok()) return "unreadable: " + r.error().message();
  auto text = (*r)->Page(1).GetPlainText();
  return text.ok() ? *text : "no text: " + text.error().message();
}

TEST(PdfTextLayerTest, DamagedMapsAndFilesNeverCrash) {
  const std::string map = Map(
      "2 beginbfchar <01> <2F42> <02> <0066 2F08> endbfchar "
      "2 beginbfrange <10> <1F> <2E7C> <20> <23> [<2F42> <0041> <D841DE28> <2ED4>] endbfrange");
  Fuzz({map}, 3000, [](const std::string& m) {
    // No result is a valid outcome for a damaged map; a result that is there must not be empty.
    if (std::optional<std::string> folded = FoldToUnicodeRadicals(m)) {
      EXPECT_FALSE(folded->empty());
    }
  });
  // Only returning normally is asked for, as a damaged file may or may not still fold.
  Fuzz({RadicalPage(false, false)}, 300, [](const std::string& pdf) { (void)FoldPdfTextLayer(pdf); });
}

TEST(PdfTextLayerTest, PdfReadsBackAsTheCharactersShown) {
  // Direct fonts are reached through the page's resources and indirect ones as objects of their
  // own, so both layouts are needed to cover both ways.
  for (bool deflate : {false, true}) {
    for (bool direct : {false, true}) {
      SCOPED_TRACE(std::string(deflate ? "deflated" : "plain") + (direct ? ", direct font" : ", font object"));
      const std::string pdf = RadicalPage(deflate, direct);
      // The page shows codes 02 01 03 04, hence U+4E2D first. This proves the radicals are there
      // before folding, without which the check below would mean little.
      ASSERT_EQ(PageText(pdf), "\u4E2D\u2F42\u2F08\u2F09");
      std::optional<std::string> folded = FoldPdfTextLayer(pdf);
      ASSERT_TRUE(folded.has_value());
      EXPECT_EQ(PageText(*folded), "中文人儿");
      // Done once, nothing is left to do.
      EXPECT_FALSE(FoldPdfTextLayer(*folded).has_value());
    }
  }
  // Not a PDF, or one without maps: nothing, and no throw.
  EXPECT_FALSE(FoldPdfTextLayer("not a pdf").has_value());
  EXPECT_FALSE(FoldPdfTextLayer("").has_value());
  EXPECT_FALSE(FoldPdfTextLayer(OnePage("BT (x) Tj ET")).has_value());
  std::string cut = RadicalPage(true, false);
  // Cut in half, the file may be repaired or given up; either is accepted as long as no exception
  // gets out.
  EXPECT_NO_THROW(FoldPdfTextLayer(cut.substr(0, cut.size() / 2)));
}

}  // namespace
}  // namespace qel
