/*
 * Checks how codes in PDF strings become text, from small fonts and font programs built in memory.
 * The builders assemble TrueType and CFF bytes by hand; Decode wraps a font object in a whole PDF,
 * opens it with the reader and runs the font's encoder, so the table-driven cases cover the path
 * from file to text. Other tests go to the page content for widths, to the font program parser
 * with damaged input, and to the packed CID tables directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fuzz_test_support.h"
#include "pdfreader/cid_tables.h"
#include "pdfreader/font_program.h"
#include "pdfreader/pdf.h"
#include "pdfreader/pdf_test_support.h"

namespace qel::pdf {
namespace {

using testing::BuildPdf;
using testing::OnePage;
using testing::StreamObj;

// High byte first, as font files store numbers. The braces build the string from two chars, so
// zero bytes are kept; bits above the low 16 are dropped.
std::string Be16(uint32_t v) { return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }

// A TrueType program of `glyphs` glyphs whose "cmap" (3,1 format 4) gives
// each character of `chars` the glyph next to it.
std::string TrueType(const std::vector<std::pair<char16_t, uint16_t>>& chars, uint16_t glyphs) {
  std::string seg;  // one segment per character, then the final 0xFFFF one
  // Counts the closing segment too. Format 4 wants segments in ascending order and nothing here
  // sorts them, so callers must pass chars in ascending order.
  const size_t n = chars.size() + 1;
  std::string ends, starts, deltas, offsets;
  for (const auto& [c, g] : chars) {
    ends += Be16(c);
    starts += Be16(c);
    // The glyph is (code + delta) modulo 65536, so the subtraction may wrap: U+4E2D with glyph 3
    // gives 0xB1D6, and 0x4E2D + 0xB1D6 = 0x10003, which is 3 again.
    deltas += Be16(static_cast<uint16_t>(g - c));
    // A zero range offset means that the glyph comes from the delta alone.
    offsets += Be16(0);
  }
  // Format 4 requires a last segment at 0xFFFF; its delta of 1 wraps to glyph 0, the missing
  // glyph.
  ends += Be16(0xFFFF);
  starts += Be16(0xFFFF);
  deltas += Be16(1);
  offsets += Be16(0);
  // The length is 14 bytes of header, 2 of padding between the end and start codes, and four
  // 2-byte arrays of n entries: two characters make n = 3 and 40 bytes. The three search fields
  // are left zero.
  std::string sub = Be16(4) + Be16(static_cast<uint32_t>(16 + 8 * n)) + Be16(0) + Be16(static_cast<uint32_t>(2 * n)) +
                    Be16(0) + Be16(0) + Be16(0) + ends + Be16(0) + starts + deltas + offsets;
  // The subtable starts at 12, after the 4-byte header and the single 8-byte encoding record.
  const std::string cmap = Be16(0) + Be16(1) + Be16(3) + Be16(1) + Be32(12) + sub;
  // Version 0.5 of this table holds just the version and the glyph count.
  const std::string maxp = Be32(0x00005000) + Be16(glyphs);
  // The first table follows the 12-byte file header and two 16-byte directory entries, at 44; the
  // second comes directly after it. Checksums are left zero.
  const uint32_t at = 12 + 2 * 16;
  return Be32(0x00010000) + Be16(2) + Be16(0) + Be16(0) + Be16(0) + "cmap" + Be32(0) + Be32(at) +
         Be32(static_cast<uint32_t>(cmap.size())) + "maxp" + Be32(0) + Be32(at + static_cast<uint32_t>(cmap.size())) +
         Be32(static_cast<uint32_t>(maxp.size())) + cmap + maxp;
}

// A name-keyed CFF program of three glyphs named A, quoteright and
// uni4E2D, which its own encoding puts at 0x41, 0x27 and 0x80.
std::string Type1C() {
  const std::string name = "T";
  // Builds a CFF INDEX: count, offset size, one more offset than there are items, then the data.
  // Offsets count from 1 and take one byte each, so the items may total at most 254 bytes. {"T"}
  // becomes 00 01 01 01 02 54.
  auto index1 = [](const std::vector<std::string>& items) {
    std::string out = Be16(static_cast<uint32_t>(items.size())) + "\x01";
    uint32_t off = 1;
    out += static_cast<char>(off);
    for (const std::string& i : items) out += static_cast<char>(off += static_cast<uint32_t>(i.size()));
    for (const std::string& i : items) out += i;
    return out;
  };
  // Always the five-byte integer form, whatever the value. That fixes the top dict at 3 * 5
  // operand bytes plus 3 operators = 18, so the offsets stored in it can be computed before it is
  // written.
  auto num = [](uint32_t v) { return "\x1d" + Be32(v); };
  // header, names, top dict (18 bytes of operands), strings, global subrs
  const size_t topAt = 4 + index1({name}).size();
  // A dummy of 18 spaces stands in for the top dict: 10 + 23 = 33. Changing the dict's contents
  // means changing this size as well.
  const size_t stringsAt = topAt + index1({std::string(18, ' ')}).size();
  const std::string strings = index1({"uni4E2D"});
  // The extra 2 bytes are the empty global subroutine INDEX, which is a zero count alone.
  const size_t charStringsAt = stringsAt + strings.size() + 2;
  // Four one-byte endchar programs: glyph 0 (.notdef) and the three named glyphs.
  const std::string charStrings = index1({"\x0e", "\x0e", "\x0e", "\x0e"});
  const size_t charsetAt = charStringsAt + charStrings.size();
  // Format 0 lists string ids from glyph 1 on: 34 is A, 8 is quoteright, and 391 is the first id
  // after the standard strings, here uni4E2D.
  const std::string charset = std::string(1, '\0') + Be16(34) + Be16(8) + Be16(391);
  const size_t encodingAt = charsetAt + charset.size();
  // Format 0 with three codes, for glyphs 1 to 3 in turn. The explicit length keeps the leading
  // zero byte.
  const std::string encoding = std::string("\x00\x03\x41\x27\x80", 5);
  const std::string top = num(static_cast<uint32_t>(charsetAt)) + "\x0f" + num(static_cast<uint32_t>(encodingAt)) +
                          "\x10" + num(static_cast<uint32_t>(charStringsAt)) + "\x11";
  // The parts must follow in the order in which the offsets above were added up.
  return std::string("\x01\x00\x04\x01", 4) + index1({name}) + index1({top}) + strings + Be16(0) + charStrings +
         charset + encoding;
}

// The catalog goes in front as object 1, so objs[0] is object 2, the font, and later entries are
// 3, 4 and so on, as the references in the cases expect. A failed open returns its message as the
// text, which then shows up in the failed comparison.
std::string Decode(const std::vector<std::string>& objs, const std::string& bytes) {
  std::vector<std::string> all = {"<< /Type /Catalog >>"};
  all.insert(all.end(), objs.begin(), objs.end());
  std::string file = BuildPdf(all);
  auto r = NewReader(file);
  if (!r.ok()) return "open: " + r.error().message();
  Font f{(*r)->resolve({}, object{objptr{2, 0}}), {}};
  return f.Encoder().Decode(bytes);
}

const std::string kGB1 = "/CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 5 >>";
// This ordering names no known collection, which sends the decoder on to the embedded font
// program.
const std::string kIdentity = "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>";

// Composite fonts without a (complete) ToUnicode map: the codes through
// the font's CMap to CIDs, and the CIDs through the font's character
// collection or its own program.
TEST(PdfCompositeTest, CodesReachTextThroughCollectionsCMapsAndPrograms) {
  // Maps code 0x22 to X although CID 0x22 is A in GB1, so an X in the result proves that the map
  // is asked before the collection.
  const std::string partial = StreamObj("",
                                        "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange "
                                        "1 beginbfchar <0022> <0058> endbfchar endcmap");
  // With Identity-H a two-byte code is its own CID: 11 CF is 4559 (中) and 0E D3 is 3795 (文), the
  // same CIDs that the GBK-EUC-H cases reach through a CMap. In the CIDToGIDMap case the stream
  // sends CID 0 to glyph 0 and CID 1 to glyph 3, so 00 01 gives 中 and 00 00 has no character.
  struct Case {
    const char* name;
    std::vector<std::string> objs;  // object 2 is the font
    std::string bytes;
    std::string want;
  } cases[] = {
      // XeTeX's CID-keyed CFF fonts: Identity-H, Adobe-GB1, no map.
      {"GB1 collection",
       {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< " + kGB1 + " >>] >>"},
       std::string("\x11\xCF\x00\x22\x0E\xD3", 6),
       "中A文"},
      {"a partial map, then the collection",
       {"<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 3 0 R /DescendantFonts [<< " + kGB1 + " >>] >>", partial},
       std::string("\x11\xCF\x00\x22", 4),
       "中X"},
      {"GBK-EUC-H: one-byte and two-byte codes",
       {"<< /Subtype /Type0 /Encoding /GBK-EUC-H >>"},
       "\xD6\xD0"
       "A",
       "中A"},
      {"UniJIS-UCS2-H: the codes are the characters",
       {"<< /Subtype /Type0 /Encoding /UniJIS-UCS2-H >>"},
       std::string("\x30\x42\x00\x41", 4),
       "あA"},
      {"an embedded CMap over GBK-EUC-H",
       {"<< /Subtype /Type0 /Encoding 3 0 R >>",
        StreamObj("", "/GBK-EUC-H usecmap 1 begincidchar <41> 3795 endcidchar")},
       "A\xD6\xD0",
       "文中"},
      {"Adobe-Identity: the TrueType program's cmap",
       {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 " + kIdentity +
            " /FontDescriptor << /FontFile2 3 0 R >> >>] >>",
        StreamObj("", TrueType({{u'中', 3}, {u'文', 4}}, 5))},
       std::string("\x00\x03\x00\x04\x00\x02", 6),
       "中文\uFFFD"},
      {"Adobe-Identity with a CIDToGIDMap",
       {"<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 " + kIdentity +
            " /CIDToGIDMap 4 0 R /FontDescriptor << /FontFile2 3 0 R >> >>] >>",
        StreamObj("", TrueType({{u'中', 3}}, 5)), StreamObj("", std::string("\x00\x00\x00\x03", 4))},
       std::string("\x00\x01\x00\x00", 4),
       "中\uFFFD"},
      {"nothing known: one U+FFFD a code",
       {"<< /Subtype /Type0 /Encoding /Identity-H >>"},
       std::string("\x00\x41", 2),
       "\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.objs, c.bytes), c.want) << c.name;
}

TEST(PdfCompositeTest, WidthsAreLookedUpByCid) {
  // GBK-EUC-H gives "A" (code 0x41) the CID 846 (a half-width form) and 中
  // the CID 4559.
  std::string file = OnePage("BT /F1 10 Tf (A\xD6\xD0) Tj ET",
                             {"<< /Subtype /Type0 /BaseFont /KaiTi /Encoding /GBK-EUC-H /DescendantFonts [<< " + kGB1 +
                              " /DW 900 /W [846 [500] 65 [100]] >>] >>"});
  auto r = NewReader(file);
  ASSERT_TRUE(r.ok());
  Content c = (*r)->Page(1).Content();
  ASSERT_EQ(c.Text.size(), 2u);
  EXPECT_EQ(c.Text[0].S, "A");
  // CID 846 has width 500, so 500 / 1000 * 10 = 5. The entry for 65 is a decoy: a lookup by
  // character code would give 1.
  EXPECT_DOUBLE_EQ(c.Text[0].W, 5);
  EXPECT_EQ(c.Text[1].S, "中");
  EXPECT_DOUBLE_EQ(c.Text[1].X, 5);
  // CID 4559 is not in /W, so the default of 900 applies.
  EXPECT_DOUBLE_EQ(c.Text[1].W, 9);
  EXPECT_EQ(c.Text[1].Font, "KaiTi");
}

// Simple fonts: the codes a ToUnicode map leaves out are decoded by the
// font's encoding: the program's own, the standard one, or "Differences"
// over the base encoding.
TEST(PdfSimpleFontTest, UnmappedCodesFallBackToTheFontsEncoding) {
  // Maps 0x41 to Ä, not A, so that text from the map can be told from text of the encoding beneath
  // it.
  const std::string mapsA = StreamObj("",
                                      "begincmap 1 begincodespacerange <00> <FF> endcodespacerange "
                                      "1 beginbfchar <41> <00C4> endbfchar endcmap");
  // Only codes 66 and 67 get a glyph name; 68 stays .notdef and must come out as U+FFFD.
  const std::string type1 =
      StreamObj("/Length1 200",
                "%!PS-AdobeFont-1.0: T 001\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} "
                "for\ndup 66 /quoteright put\ndup 67 /uni6587 put\nreadonly def\ncurrentfile eexec\n");
  // The bytes are picked where encodings differ: 0x27 is ’ in StandardEncoding but a straight
  // quote in ASCII. In the Differences case 65 is replaced by the bullet, while 0x93 still comes
  // from WinAnsiEncoding.
  struct Case {
    const char* name;
    std::vector<std::string> objs;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"a CFF program's own encoding under a partial map",
       {"<< /Subtype /Type1 /ToUnicode 3 0 R /FontDescriptor << /FontFile3 4 0 R >> >>", mapsA,
        StreamObj("/Subtype /Type1C", Type1C())},
       "A\x27\x80"
       "B",
       "Ä’中\uFFFD"},
      {"a Type 1 program's /Encoding array under a partial map",
       {"<< /Subtype /Type1 /ToUnicode 3 0 R /FontDescriptor << /FontFile 4 0 R >> >>", mapsA, type1},
       "ABCD",
       "Ä’文\uFFFD"},
      {"the CFF program's encoding without a map",
       {"<< /Subtype /Type1 /FontDescriptor << /FontFile3 3 0 R >> >>", StreamObj("/Subtype /Type1C", Type1C())},
       "\x27",
       "’"},
      {"StandardEncoding for a Type 1 font without a program",
       {"<< /Subtype /Type1 /BaseFont /Times-Roman /ToUnicode 3 0 R >>", mapsA},
       "A\x27\x60\xAE",
       "Ä’‘ﬁ"},
      {"Differences over the base encoding",
       {"<< /Subtype /Type1 /Encoding << /BaseEncoding /WinAnsiEncoding /Differences [65 /bullet] >> >>"},
       "A\x93",
       "•“"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.objs, c.bytes), c.want) << c.name;
}

// Damaged programs (offsets past the end, counts that claim too much)
// give what can be read and never read outside the bytes.
TEST(PdfFontProgramTest, DamagedProgramsAreReadSafely) {
  const std::vector<std::string> seeds = {TrueType({{u'中', 3}, {u'文', 4}}, 5), Type1C(),
                                          "/Encoding 256 array\ndup 65 /A put\nreadonly def\n"};
  // Makes sure that the CFF seed parses undamaged; otherwise the inputs derived from it would
  // exercise little beyond the first checks.
  EXPECT_EQ(parseFontProgram(seeds[1], programKind::cff).builtin.substr(0x41, 1), U"A");
  Fuzz(seeds, 4000, [](const std::string& s) {
    // Each input goes through all three parsers, whatever its format. The results are dropped, as
    // damaged input has no expected value.
    for (programKind k : {programKind::type1, programKind::cff, programKind::sfnt}) (void)parseFontProgram(s, k);
  });
}

TEST(PdfCidTablesTest, PackedMapsAndCollections) {
  const cidmap::CMap* gbk = cid::FindCMap("GBK-EUC-H");
  ASSERT_NE(gbk, nullptr);
  // 0x41 is a complete code, even with the lead byte of a two-byte code after it.
  EXPECT_EQ(cid::CodeLength(*gbk, "A\xD6"), 1u);
  EXPECT_EQ(cid::CodeLength(*gbk, "\xD6\xD0"), 2u);
  EXPECT_EQ(cid::Lookup(*gbk, "\xD6\xD0"), 4559u);
  // A vertical map finds what it leaves to its horizontal one.
  const cidmap::CMap* v = cid::FindCMap("GBK-EUC-V");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(cid::Lookup(*v, "\xD6\xD0"), 4559u);
  const cidmap::CMap* utf16 = cid::FindCMap("UniGB-UTF16-H");
  ASSERT_NE(utf16, nullptr);
  // The surrogate pair D840 DC00 is one four-byte code: 0x10000 + (0x40 << 10) + 0 = U+20000.
  EXPECT_EQ(cid::CodeLength(*utf16, std::string("\xD8\x40\xDC\x00", 4)), 4u);
  EXPECT_EQ(cid::CodeCharacter(*utf16, std::string("\xD8\x40\xDC\x00", 4)), U'\U00020000');
  // Identity maps have no table and give null just like unknown names; the composite decoder then
  // reads two-byte codes as CIDs.
  EXPECT_EQ(cid::FindCMap("Identity-H"), nullptr);
  EXPECT_EQ(cid::FindCMap("NoSuchMap"), nullptr);
  std::string text;
  EXPECT_TRUE(cid::AppendText(cid::OrderingIndex("Adobe", "Japan1"), 843, text));
  EXPECT_EQ(text, "あ");
  // A CID without text must be reported as false, so that the decoder can go on to its next
  // source.
  EXPECT_FALSE(cid::AppendText(cid::OrderingIndex("Adobe", "GB1"), 65000, text));
  EXPECT_EQ(cid::OrderingIndex("Adobe", "Identity"), -1);
  EXPECT_NE(cid::Notice().find("Adobe"), std::string_view::npos);
}

}  // namespace
}  // namespace qel::pdf
