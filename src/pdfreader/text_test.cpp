/*
 * Builds small PDF files in memory, opens them with a reader and checks what page lookup, text
 * extraction and font decoding return. Doc ties a file's bytes to the reader opened on them, and
 * the page tests go through Doc::page to the extraction calls. The font tests skip the page tree:
 * they resolve a font dictionary by object number and question the Font built on it. BuildPdf
 * numbers its strings from 1 in list order, and references such as 3 0 R depend on that order.
 * Content throws Abort on a bad operator, while the row, column and plain-text calls return an
 * error result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "pdfreader/pdf.h"
#include "pdfreader/pdf_test_support.h"

namespace qel::pdf {
namespace {

using testing::BuildPdf;
using testing::Fixture;
using testing::OnePage;
using testing::StreamObj;

// Keeps the bytes and the reader together for one test. data is declared before r, so it is built
// first and destroyed last, and the bytes outlive the reader. A file that does not open throws
// from the constructor, so test bodies use r without checking it.
struct Doc {
  std::string data;
  std::unique_ptr<Reader> r;
  explicit Doc(std::string d) : data(std::move(d)) {
    auto res = NewReader(data);
    if (!res.ok()) throw std::runtime_error(res.error().message());
    r = std::move(*res);
  }
  Page page(int n = 1) const { return r->Page(n); }
};

// Gives widths to codes 72 (H) and 105 (i) and zero to those between, so expected positions can be
// worked out by hand in thousandths of the font size. The six-letter prefix and plus sign of the
// base font are expected to be gone from the reported name, leaving Helv.
const std::string kSimpleFont =
    "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helv /FirstChar 72 /LastChar 105 "
    "/Widths [722 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 278] >>";

TEST(PdfPageTest, TreeWalkInheritanceAndOutline) {
  // Kids are walked in the order 3, 6, 4, 7. Node 3 lists page 5 twice, node 6 adds no page, 4 is
  // a page, and node 7 has itself as its kid. That gives three pages, with N equal to 1, 1 and 3.
  Doc d(BuildPdf({
      "<< /Type /Catalog /Pages 2 0 R /Outlines 8 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 6 0 R 4 0 R 7 0 R] /Count 3 /Resources << /Font << /F2 1 /F1 2 /F10 3 >> >> >>",
      "<< /Type /Pages /Kids [5 0 R 5 0 R] /Count 2 /Parent 2 0 R >>",
      "<< /Type /Page /Parent 2 0 R /N 3 /Resources << >> >>",
      "<< /Type /Page /Parent 3 0 R /N 1 >>",
      "<< /Kids [] >>",
      "<< /Type /Pages /Kids [7 0 R] /Parent 2 0 R >>",
      "<< /Title (Top) /First 9 0 R >>",
      "<< /Title (One) /Next 10 0 R /First 11 0 R >>",
      "<< /Title <FEFF00540077006F> /Next 9 0 R >>",
      "<< /Title (Child) /Next 5 >>",
  }));
  EXPECT_EQ(d.r->NumPage(), 3);
  EXPECT_EQ(d.page(1).V.Key("N").Int64(), 1);
  EXPECT_EQ(d.page(2).V.Key("N").Int64(), 1);
  EXPECT_EQ(d.page(3).V.Key("N").Int64(), 3);
  // The search for a fourth page reaches node 7, which leads back to itself, and has to end with a
  // null page. Page numbers start at 1, so 0 is null as well.
  EXPECT_TRUE(d.page(4).V.IsNull());
  EXPECT_TRUE(d.page(0).V.IsNull());
  // Page 5 and its parent 3 have no Resources, so the fonts come from node 2. The names are in
  // byte order, which puts F10 before F2.
  EXPECT_EQ(d.page(1).Fonts(), (std::vector<std::string>{"F1", "F10", "F2"}));
  EXPECT_TRUE(d.page(3).Fonts().empty());  // own Resources, no look further up
  Outline o = d.r->Outline();
  ASSERT_EQ(o.Child.size(), 2u);  // the chain back to item 9 ends there
  EXPECT_EQ(o.Child[0].Title, "One");
  EXPECT_EQ(o.Child[1].Title, "Two");
  ASSERT_EQ(o.Child[0].Child.size(), 1u);
  // The child's Next is the number 5 and not a reference to an item, so its chain ends after one
  // entry.
  EXPECT_EQ(o.Child[0].Child[0].Title, "Child");

  // A page tree whose kid is its own root ends with the empty page.
  Doc loop(BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R] /Count 5 >>"}));
  EXPECT_TRUE(loop.page(1).V.IsNull());
}

TEST(PdfContentTest, PositionsWidthsAndSpacing) {
  // The Doc is destroyed when the lambda returns, so the returned Content has to stand without its
  // reader.
  auto content = [](const std::string& ops, std::vector<std::string> fonts = {kSimpleFont}) {
    Doc d(OnePage(ops, fonts));
    return d.page().Content();
  };
  Content c = content("BT /F1 12 Tf 100 700 Td (Hi) Tj ET");
  ASSERT_EQ(c.Text.size(), 2u);
  EXPECT_EQ(c.Text[0].Font, "Helv");
  EXPECT_DOUBLE_EQ(c.Text[0].X, 100);
  EXPECT_DOUBLE_EQ(c.Text[0].Y, 700);
  EXPECT_DOUBLE_EQ(c.Text[0].FontSize, 12);
  // H is 722 thousandths wide: 722 * 12 / 1000 = 8.664. The i therefore starts at 100 + 8.664, and
  // its own width is 278 * 12 / 1000 = 3.336.
  EXPECT_NEAR(c.Text[0].W, 8.664, 1e-9);
  EXPECT_NEAR(c.Text[1].X, 108.664, 1e-9);
  EXPECT_NEAR(c.Text[1].W, 3.336, 1e-9);
  // Character spacing is added to the advance after H, not scaled by the font size: 100 + 8.664 +
  // 2 = 110.664.
  EXPECT_NEAR(content("BT /F1 12 Tf 100 700 Td 2 Tc (Hi) Tj ET").Text[1].X, 110.664, 1e-9);
  // Kerning, and a doubled CTM.
  Content k = content("BT /F1 10 Tf [(H) -500 (H)] TJ ET");
  // A number in a TJ array is subtracted in thousandths of the font size, so -500 at size 10 moves
  // the second H right by 5, on top of the 7.22 advance.
  EXPECT_NEAR(k.Text[1].X, 7.22 + 5, 1e-9);
  Content m = content("2 0 0 2 0 0 cm BT /F1 12 Tf 100 700 Td (H) Tj ET 0 0 100 50 re");
  EXPECT_DOUBLE_EQ(m.Text[0].X, 200);
  EXPECT_DOUBLE_EQ(m.Text[0].FontSize, 24);
  EXPECT_NEAR(m.Text[0].W, 17.328, 1e-9);
  ASSERT_EQ(m.Rect.size(), 1u);
  // The CTM doubles text position, size and width, but the rectangle is reported in its operand
  // coordinates: 0 + 100 stays 100.
  EXPECT_DOUBLE_EQ(m.Rect[0].Max.X, 100);
  // A quarter turn has 0 as the first entry of the text matrix, and the reported size follows that
  // entry, not the 12 given to Tf.
  EXPECT_DOUBLE_EQ(content("BT 0 1 -1 0 300 400 Tm /F1 12 Tf (H) Tj ET").Text[0].FontSize, 0);
  // q/Q restore the font used for widths, not the decoder.
  Content q =
      content("BT /F1 10 Tf q /F2 9 Tf Q (H) Tj ET", {kSimpleFont, "<< /Encoding << /Differences [72 /bullet] >> >>"});
  // Code 72 goes through the Differences of F2, selected inside q, and gives a bullet. The width
  // still comes from F1 after Q: 722 * 10 / 1000 = 7.22.
  EXPECT_EQ(q.Text[0].S, "\u2022");
  EXPECT_NEAR(q.Text[0].W, 7.22, 1e-9);

  // Each entry gives an operator the wrong number of operands. Content has no error result, so the
  // failure arrives as an Abort whose text is matched exactly; a short Tf is expected to say "bad
  // TL".
  for (const auto& [ops, want] : std::vector<std::pair<std::string, std::string>>{{"(a) 1 2 Tj", "bad Tj operator"},
                                                                                  {"1 0 0 1 cm", "bad g.Tm"},
                                                                                  {"1 2 3 Td", "bad Td"},
                                                                                  {"/F1 Tf", "bad TL"},
                                                                                  {"1 2 3 re", "bad re"}}) {
    try {
      content(ops);
      ADD_FAILURE() << ops;
    } catch (const Abort& a) {
      EXPECT_EQ(std::string(a.what()), want);
    }
  }
}

TEST(PdfContentTest, CompositeFontsAndCharacterMaps) {
  // Two-byte codes: 0003 is a space and 0005 spells f and i. The first range turns 0042 into b,
  // one past the a of 0041. The second range lists its targets in an array with two entries for
  // three codes, so 0011 gives B and C while 0012 has no target.
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0003> <0020> <0005> <00660069> endbfchar\n"
      "2 beginbfrange <0041> <0043> <0061> <0010> <0012> [<0041> <00420043>] endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R /F2 7 0 R /F3 8 0 R >> >> /Contents 4 0 R >>",
      StreamObj("", "BT /F1 10 Tf <00030005004200110012> Tj /F2 10 Tf <0041> Tj /F3 10 Tf <0041> Tj ET"),
      "<< /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 6 0 R /DescendantFonts [<< /DW 0 /W [3 [300] 5 "
      "5 900 66 [500]] >>] >>",
      StreamObj("", cmap),
      "<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /W [65 65 700] >>] >>",
      "<< /Subtype /Type0 /Encoding 6 0 R >>",
  };
  Doc d(BuildPdf(objs));
  Content c = d.page().Content();
  std::vector<std::string> s;
  for (const auto& t : c.Text) s.push_back(t.S);
  // A code that nothing maps (no ToUnicode entry, no character collection,
  // no font program) is one U+FFFD, whatever the CMap.
  EXPECT_EQ(s, (std::vector<std::string>{" ", "f", "i", "b", "B", "C", "\uFFFD", "\uFFFD", "\uFFFD"}));
  EXPECT_DOUBLE_EQ(c.Text[0].W, 3);   // single entry for code 3
  EXPECT_DOUBLE_EQ(c.Text[1].W, 9);   // range 5..5
  // A code that maps to several characters puts its whole width on the first one. The following
  // records get 0, so the advance is not counted twice.
  EXPECT_DOUBLE_EQ(c.Text[2].W, 0);   // later code points of one code
  EXPECT_DOUBLE_EQ(c.Text[3].W, 5);   // 0x42 = 66
  EXPECT_DOUBLE_EQ(c.Text[4].W, 10);  // default width 1000 (DW 0 ignored)
  EXPECT_DOUBLE_EQ(c.Text[7].W, 7);   // Identity-H without ToUnicode
  // The map is parsed once per reader.
  EXPECT_EQ(d.r->charMap(d.r->resolve({}, object{objptr{6, 0}})), d.r->charMap(d.r->resolve({}, object{objptr{6, 0}})));

  // Index 5 in the list is object 6, the CMap that F1 uses as ToUnicode and F3 as Encoding. An end
  // operator without its begin fails the page, and the row call hands the message back as an
  // error.
  objs[5] = StreamObj("", "endbfchar");
  Doc broken(BuildPdf(objs));
  auto rows = broken.page().GetTextByRow();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "missing beginbfchar");
  // Codes five bytes long make the map unusable without failing the page, unlike the broken map
  // above.
  objs[5] = StreamObj("", "1 begincodespacerange <0000000000> <FFFFFFFFFF> endcodespacerange");
  Doc unusable(BuildPdf(objs));
  EXPECT_EQ(unusable.page().Content().Text.at(0).S, "\uFFFD");  // no map: the code is not known
}

TEST(PdfFontTest, EncodingsAndWidths) {
  // The file has no pages: the font is object 2, resolved by reference and wrapped in a Font
  // directly.
  auto decode = [](const std::string& font, const std::string& bytes) {
    Doc d(BuildPdf({"<< /Type /Catalog >>", font}));
    Font f{d.r->resolve({}, object{objptr{2, 0}}), {}};
    return f.Encoder().Decode(bytes);
  };
  // Object 9 does not exist, so ToUnicode resolves to null and WinAnsi decides: 0x80 is the euro
  // sign and 0x81 has no character.
  EXPECT_EQ(decode("<< /Encoding /WinAnsiEncoding /ToUnicode 9 0 R >>", "\x80\x81"), "\u20AC\uFFFD");
  EXPECT_EQ(decode("<< /Encoding /MacRomanEncoding >>", "\x80\xDB"), "\u00C4\u20AC");
  // Without an Encoding or a map the bytes are read as PDFDocEncoding, where 0x80 is the bullet.
  EXPECT_EQ(decode("<< /Subtype /TrueType >>", "\x80"), "\u2022");
  // Differences count up from 65, so A becomes a bullet and B the euro sign. The name uni0041 is
  // not translated, so C keeps its own character, as does D, which the array does not reach.
  EXPECT_EQ(decode("<< /Encoding << /Differences [65 /bullet /Euro /uni0041] >> >>", "ABCD"),
            "\u2022\u20AC"
            "CD");
  EXPECT_EQ(decode("<< /Encoding /StandardEncoding >>", "\x27\x80\xAE"), "\u2019\uFFFD\uFB01");

  Doc d(BuildPdf({"<< /Type /Catalog >>", "<< /FirstChar 32 /LastChar 34 /Widths [250 333] >>",
                  "<< /Subtype /Type0 /DescendantFonts [<< /W [1 [500 600] 10 20 700 5 [300] 5 5 900] >>] >>"}));
  Font simple{d.r->resolve({}, object{objptr{2, 0}}), {}};
  EXPECT_EQ(simple.Width(32), 250);
  EXPECT_EQ(simple.Width(33), 333);
  // Code 34 lies inside FirstChar to LastChar, but Widths has two entries, so it gets 0 like code
  // 31 below the range.
  EXPECT_EQ(simple.Width(34), 0);
  EXPECT_EQ(simple.Width(31), 0);
  auto cid = Font{d.r->resolve({}, object{objptr{3, 0}}), {}}.cidWidthTable();
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->lookup(2), 600);
  EXPECT_EQ(cid->lookup(15), 700);
  // Code 5 is listed twice, as [300] and then in the range 5 5 900, and the earlier entry wins. A
  // code that is not listed, such as 99, gets the default of 1000.
  EXPECT_EQ(cid->lookup(5), 300);
  EXPECT_EQ(cid->lookup(99), 1000);
  EXPECT_FALSE(simple.cidWidthTable());
}

TEST(PdfFontTest, ToUnicodeDecidesTheCodesItMaps) {
  // The map comes first for every font; the encoding decodes the codes the
  // map leaves out (a Type 3 font of glyphs named /g0, /g1 ..., a WinAnsi
  // font whose map spells out a ligature, a predefined CMap).
  auto decode = [](const std::string& font, const std::string& map, const std::string& bytes) {
    Doc d(BuildPdf({"<< /Type /Catalog >>", font, StreamObj("", map)}));
    Font f{d.r->resolve({}, object{objptr{2, 0}}), {}};
    return f.Encoder().Decode(bytes);
  };
  const std::string oneByte =
      "begincmap 1 begincodespacerange <00> <FF> endcodespacerange "
      "2 beginbfchar <00> <4E2D> <02> <00660069> endbfchar 1 beginbfrange <10> <11> <6587> endbfrange endcmap";
  // The length is passed because the bytes start with a zero, which would end a plain literal. The
  // literal is split before A so that the hex escape does not take it in as a digit. Codes 00, 10
  // and 11 come from the map, 01 has an unknown glyph name and keeps its code, and 65 is the
  // bullet of the Differences.
  EXPECT_EQ(decode("<< /Subtype /Type3 /Encoding << /Differences [0 /g0 /g1 /g2 65 /bullet] >> /ToUnicode 3 0 R >>",
                   oneByte, std::string("\x00\x10\x11\x01" "A", 5)),
            "\u4E2D\u6587\u6588\x01\u2022");
  EXPECT_EQ(decode("<< /Encoding /WinAnsiEncoding /ToUnicode 3 0 R >>", oneByte, "A\x02\x80"), "Afi\u20AC");
  EXPECT_EQ(decode("<< /Encoding /StandardEncoding /ToUnicode 3 0 R >>", oneByte, "\x02x"), "fix");
  // Code 0001 is in the map and gives A. Code 0042 is not, so the predefined UCS-2 encoding reads
  // it as U+0042, B.
  EXPECT_EQ(decode("<< /Subtype /Type0 /Encoding /UniGB-UCS2-H /ToUnicode 3 0 R >>",
                   "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfchar <0001> <0041> "
                   "endbfchar endcmap",
                   std::string("\x00\x01\x00\x42", 4)),
            "AB");
  // An unusable map leaves the encoding alone.
  EXPECT_EQ(decode("<< /Encoding /WinAnsiEncoding /ToUnicode 3 0 R >>",
                   "1 begincodespacerange <0000000000> <FFFFFFFFFF> endcodespacerange", "\x80"),
            "\u20AC");
  // Without an encoding the map is the encoding: unmapped codes stay U+FFFD.
  EXPECT_EQ(decode("<< /Subtype /TrueType /ToUnicode 3 0 R >>", oneByte, std::string("\x00\x05", 2)), "\u4E2D\uFFFD");
}

TEST(PdfContentTest, ActualTextStandsForTheGlyphsOfItsSpan) {
  // As Chromium writes it where its map gives a radical for an ideograph.
  Doc d(OnePage("BT /F1 10 Tf /Span << /ActualText <FEFF9875> >> BDC (ab) Tj EMC /P BMC (c) Tj EMC ET", {kSimpleFont}));
  std::vector<std::string> s;
  for (const auto& t : d.page().Content().Text) s.push_back(t.S);
  EXPECT_EQ(s, (std::vector<std::string>{"\u9875", "c"}));
}

TEST(PdfPageTest, ManyPagesAndOneBudgetOfDecodedBytes) {
  // 3,000 pages under one node, each page's text found by its number.
  const int n = 3000;
  // Page i, counted from 0, is object 3 + 2i and its content stream 4 + 2i. The empty second
  // string holds the place of the page tree node, which is filled in once the list of kids is
  // known.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < n; ++i) {
    kids += std::to_string(3 + 2 * i) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    objs.push_back(StreamObj("", "BT (p" + std::to_string(i + 1) + ") Tj ET"));
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  Doc many(BuildPdf(objs));
  for (int i : {1, 2, 1500, 3000}) EXPECT_EQ(*many.page(i).GetPlainText(), "p" + std::to_string(i));
  EXPECT_TRUE(many.page(3001).V.IsNull());

  // Pages that share one stream read it against the file's one budget:
  // once it is spent, every later stream gives nothing.
  std::string shared = "BT (shared) Tj ET " + std::string(5000, ' ');
  Doc d(BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
                  "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>", "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /Contents [6 0 R 6 0 R] >>",
                  StreamObj("/Filter /FlateDecode", testing::Deflate(shared))}));
  EXPECT_GE(d.r->decodedBudget.load(), kMinDecodedBudget);
  // Leaves room for exactly one decoding of the stream. The order of the next calls matters: page
  // 1 spends the budget, and pages 2 and 3 then return empty text, not an error.
  d.r->decodedBudget = static_cast<int64_t>(shared.size());
  EXPECT_EQ(*d.page(1).GetPlainText(), "shared");
  EXPECT_EQ(*d.page(2).GetPlainText(), "");
  EXPECT_EQ(*d.page(3).GetPlainText(), "");
  EXPECT_LE(d.r->decodedBudget.load(), 0);
}

TEST(PdfTextTest, RowsColumnsAndPlainText) {
  Doc d(
      OnePage("BT 1 0 0 1 72 700.9 Tm (A) Tj 0 -14 Td (B) Tj 1 0 0 1 300 700.2 Tm [(Hel) -300 (lo)] TJ "
              "1 0 0 1 72 600 Tm (C) ' 1 2 (D) \" T* (E) Tj ET"));
  auto rows = d.page().GetTextByRow();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // 700.9 and 700.2 share row 700, so positions are cut to whole numbers, not rounded. B is in
  // this row too, although a Td of -14 precedes it, because Td does not move the position used for
  // rows.
  EXPECT_EQ((*rows)[0]->Position, 700);
  // "Td" reports an empty record at the unmoved position; records at the
  // same place may come in any order.
  std::vector<std::string> top;
  for (const auto& t : (*rows)[0]->Content) top.push_back(t.S);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[3] + top[4], "Hello");
  // The first three records share X 72 and Y 700.9, so they are sorted before the comparison. Hel
  // and lo come after them at X 300 and keep their drawing order.
  std::sort(top.begin(), top.begin() + 3);
  EXPECT_EQ(top, (std::vector<std::string>{"", "A", "B", "Hel", "lo"}));
  EXPECT_DOUBLE_EQ((*rows)[0]->Content[2].X, 72);
  auto cols = d.page().GetTextByColumn();
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(cols->front()->Position, 72);
  EXPECT_EQ(cols->back()->Position, 300);
  // T* puts in the line break. The matrix changes, the kerning of -300 and the two quote operators
  // add nothing to the plain text.
  EXPECT_EQ(*d.page().GetPlainText(), "ABHelloCD\nE");

  Doc bad(OnePage("BT (x) 1 Tj ET"));
  EXPECT_EQ(bad.page().GetTextByRow().error().message(), "bad Tj operator");
  EXPECT_EQ(bad.page().GetPlainText().error().message(), "bad Tj operator");
  EXPECT_EQ(bad.r->GetPlainText().error().message(), "bad Tj operator");
  Doc tm(OnePage("1 2 3 Tm"));
  EXPECT_FALSE(tm.page().GetTextByColumn().ok());
  // The row walk accepts a cm with four operands, which Content rejects as "bad g.Tm", and a Tm
  // with seven. Three operands for Tm, as above, are too few.
  EXPECT_TRUE(Doc(OnePage("1 2 3 4 cm 1 2 3 4 5 6 7 Tm (x) Tj")).page().GetTextByRow().ok());
  // A page that does not exist gives an empty list of rows, not an error.
  EXPECT_TRUE(d.r->Page(2).GetTextByRow()->empty());

  // A wrong zlib checksum shows only after all data was delivered.
  std::string z = testing::Deflate("BT (Hello) Tj T* (world) Tj ET");
  // The last byte of a zlib stream belongs to its Adler-32 checksum, so this flip leaves the
  // compressed data intact.
  z.back() ^= 1;
  Doc damaged(BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", StreamObj("/Filter /FlateDecode", z)}));
  EXPECT_EQ(*damaged.page().GetPlainText(), "Hello\nworld");
  // Operands without end fail the page instead of growing without bound.
  std::string many;
  for (int i = 0; i < 70000; ++i) many += "1 ";
  EXPECT_EQ(Doc(OnePage(many + "Tj")).page().GetPlainText().error().message(), "operand stack overflow");
}

TEST(PdfTextTest, FixturesMatchPdftotext) {
  // Several files share one expected text, so the same pages must read alike whether the file has
  // a plain table, object streams or encryption.
  struct Case {
    const char* file;
    const char* expect;  // expected text per page: <expect>.p<N>.txt
    int pages;
  } cases[] = {
      {"latin-table.pdf", "latin", 2},  {"latin-objstm.pdf", "latin", 2},    {"enc-rc4-40.pdf", "latin", 2},
      {"enc-rc4-128.pdf", "latin", 2},  {"enc-aes-128.pdf", "latin", 2},     {"cjk-table.pdf", "cjk", 1},
      {"cjk-objstm.pdf", "cjk", 1},     {"enc-aes-cjk.pdf", "cjk", 1},       {"bzip2-table.pdf", "bzip2", 2},
      {"bzip2-objstm.pdf", "bzip2", 2}, {"writer-cjk.pdf", "writer-cjk", 1},
  };
  for (const auto& c : cases) {
    Doc d(Fixture(c.file));
    // A wrong page count ends the whole test here, so the fixtures after it are not run.
    ASSERT_EQ(d.r->NumPage(), c.pages) << c.file;
    for (int p = 1; p <= c.pages; ++p) {
      auto text = d.page(p).GetPlainText();
      ASSERT_TRUE(text.ok()) << c.file << ": " << text.error().message();
      std::string want = Fixture(std::string(c.expect) + ".p" + std::to_string(p) + ".txt");
      EXPECT_EQ(testing::Squeezed(*text), testing::Squeezed(want)) << c.file << " page " << p;
      // Rows and positioned records read the same pages without failing.
      EXPECT_TRUE(d.page(p).GetTextByRow().ok());
      EXPECT_FALSE(d.page(p).Content().Text.empty());
    }
  }
}

}  // namespace
}  // namespace qel::pdf
