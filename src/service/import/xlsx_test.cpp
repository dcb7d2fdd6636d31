/*
 * Builds small .xlsx archives in memory, reads them with readXLSX and compares the resulting
 * tables or error messages. Book turns fragments of sheet, string and style XML into zip parts,
 * and MakeZip packs these into the bytes the reader gets. A test can also take the parts and
 * change one before packing. The cases run from cell text through size limits and damaged input to
 * the column arithmetic of cell references, which needs no workbook.
 */
#include "service/import/xlsx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/zip_test_support.h"
#include "service/import/sheet_rows_test_support.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Starts with a space because it is pasted straight after a tag name. The r prefix must be
// declared for the r:id attributes that link sheets to their parts.
constexpr char kNs[] = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"
                       R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// A workbook made part by part: sheets as the XML inside <sheetData>.
struct Book {
  // Both strings go into the XML unescaped, so a test has to write markup characters as entities
  // itself.
  std::vector<std::pair<std::string, std::string>> sheets;  // name, sheetData content
  // Cells of type "s" refer to these elements by position, counted from 0.
  std::string shared;                                       // the <si> elements
  std::string styles;                                       // the parts inside <styleSheet>
  bool date1904 = false;
  std::string after_sheets;  // XML after <sheets> in the workbook part
  std::vector<ZipEntrySpec> extra;

  std::string Bytes() const { return MakeZip(Parts()); }

  // Separate from Bytes so that a test can alter single parts before they are packed.
  std::vector<ZipEntrySpec> Parts() const {
    std::string wb = std::string("<workbook") + kNs + "><workbookPr" + (date1904 ? " date1904=\"1\"" : "") + "/><sheets>";
    std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    std::vector<ZipEntrySpec> parts;
    for (size_t i = 0; i < sheets.size(); ++i) {
      // One number ties a sheet together: the second sheet gets sheetId 2, relationship rId2 and
      // the part sheet2.xml.
      const std::string n = std::to_string(i + 1);
      wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
      rels += "<Relationship Id=\"rId" + n + "\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
      // "!" and the whole part, or "-": no part at all.
      const std::string& data = sheets[i].second;
      // The sheet entry and its relationship are already written at this point, so the workbook
      // names a part that the archive lacks.
      if (data == "-") continue;
      parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                       data.starts_with('!') ? data.substr(1)
                                             : std::string("<worksheet") + kNs + "><sheetData>" + data +
                                                   "</sheetData></worksheet>"});
    }
    wb += "</sheets>" + after_sheets + "</workbook>";
    // The styles target is an absolute path while the others are relative to xl/, so the reader
    // has to resolve both forms.
    rels += R"(<Relationship Id="rIdS" Type="http://x/sharedStrings" Target="sharedStrings.xml"/>)"
            R"(<Relationship Id="rIdT" Type="http://x/styles" Target="/xl/styles.xml"/></Relationships>)";
    parts.push_back({"xl/workbook.xml", wb});
    parts.push_back({"xl/_rels/workbook.xml.rels", rels});
    parts.push_back({"xl/sharedStrings.xml", std::string("<sst") + kNs + ">" + shared + "</sst>"});
    parts.push_back({"xl/styles.xml", std::string("<styleSheet") + kNs + ">" + styles + "</styleSheet>"});
    for (const ZipEntrySpec& e : extra) parts.push_back(e);
    return parts;
  }
};

TEST(XlsxRead, CellsAsTheWorkbookShowsThem) {
  Book b;
  // The second string is split into runs that must be joined to 富文本, while the phonetic text in
  // rPh must stay out.
  b.shared = "<si><t>名称</t></si><si><r><t>富</t></r><r><t>文本</t></r><rPh><t>ふりがな</t></rPh></si>";
  // A cell's s attribute indexes cellXfs alone. If the xf in cellStyleXfs were counted too, each
  // index would be off by one: s="1" would reach numFmtId 0, and C4 would show 45356 instead of a
  // date.
  b.styles = R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0%"/></numFmts>)"
             R"(<cellStyleXfs count="1"><xf numFmtId="2"/></cellStyleXfs>)"
             R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="4"/></cellXfs>)";
  b.sheets.push_back({"数据",
                      // Row 1 and 2 are missing; cells begin at column C.
                      R"(<row r="3"><c r="C3" t="s"><v>0</v></c><c r="D3" t="s"><v>1</v></c></row>)"
                      R"(<row r="4"><c r="C4" s="1"><v>45356</v></c><c r="D4" s="2"><v>0.1234</v></c>)"
                      R"(<c r="E4" s="3"><v>1234.5</v></c><c r="F4"><v>0.30000000000000004</v></c></row>)"
                      R"(<row r="6"><c r="C6" t="b"><v>1</v></c><c r="D6" t="e"><v>#DIV/0!</v></c>)"
                      R"(<c r="E6" t="str"><f>A1</f><v>公式</v></c><c r="F6" t="inlineStr"><is><t>内联</t></is></c>)"
                      R"(<c r="G6" t="s"><v>99</v></c><c r="IW6"><v>1</v></c></row>)"
                      R"(<row><c><v>7</v></c><c><v>8</v></c></row>)"});
  Result<std::vector<sheetTable>> tables = readXLSX(b.Bytes());
  ASSERT_TRUE(tables.ok()) << tables.error().message();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].Name, "数据");
  // The missing rows at the top are dropped, but the gap at row 5 stays as an empty row, and
  // columns A and B stay as empty text. G6 points to string 99 of two, and IW6 is the 257th
  // column, one past the limit of 256; neither shows up. The row without a reference follows row
  // 6, and its cells count from column A.
  const std::vector<std::vector<std::string>> want = {
      {"", "", "名称", "富文本"},
      {"", "", "2024/3/5", "12.3%", "1,234.50", "0.3"},
      {},
      {"", "", "TRUE", "#DIV/0!", "公式", "内联"},
      {"7", "8"},
  };
  EXPECT_EQ(Dense((*tables)[0]), want);

  // The date system is the main <workbookPr>'s alone: current Excel writes
  // a namesake without date1904 into the extensions.
  constexpr char kExtPr[] =
      R"(<extLst><ext uri="{140A7094-0E35-4892-8432-C4D2E57EDEB5}" xmlns:x14="http://x/x14">)"
      R"(<x14:workbookPr defaultImageDpi="220"/></ext><ext uri="{B58B0392-4F1F-4190-BB64-5DF3571DCE5F}")"
      R"( xmlns:x15="http://x/x15"><x15:workbookPr chartTrackingRefBase="1"/></ext></extLst>)";
  // The same serial 45356 lies 1462 days later in the 1904 system, which turns 2024/3/5 into
  // 2028/3/6. The last case sets date1904 only on the namesake in an extension, which must have no
  // effect.
  const struct {
    bool date1904;
    const char* after_sheets;
    const char* shown;
  } systems[] = {
      {true, "", "2028/3/6"},
      {true, kExtPr, "2028/3/6"},
      {false, kExtPr, "2024/3/5"},
      {false, R"(<extLst><ext uri="{x}"><x14:workbookPr date1904="1"/></ext></extLst>)", "2024/3/5"},
  };
  for (const auto& sys : systems) {
    SCOPED_TRACE(sys.after_sheets);
    b.date1904 = sys.date1904;
    b.after_sheets = sys.after_sheets;
    Result<std::vector<sheetTable>> d = readXLSX(b.Bytes());
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d->size(), 1u);
    // Rows[1] is sheet row 4, and cells[0] is C4, the first cell stored and not column A; Dense is
    // what fills in the empty columns.
    EXPECT_EQ((*d)[0].Rows[1].cells[0].text, sys.shown);
  }
}

TEST(XlsxRead, LimitsOfWorkbooksAndSheets) {
  Book b;
  std::string wide = "<row r=\"1\">";
  for (int c = 0; c < 300; ++c) wide += "<c t=\"inlineStr\"><is><t>列</t></is></c>";
  wide += "</row>";
  std::string tall;
  // Each row holds its own number, so the text of the last row kept proves that the first 20,000
  // rows survive and not some others.
  for (int r = 1; r <= 30'000; ++r) tall += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c></row>";
  b.sheets.push_back({"宽", wide});
  b.sheets.push_back({"高", tall});
  b.sheets.push_back({"空", R"(<row r="2"><c r="A2" t="inlineStr"><is><t>  </t></is></c></row>)"});
  for (int i = 4; i <= 25; ++i) b.sheets.push_back({"表" + std::to_string(i), "<row><c><v>1</v></c></row>"});
  Result<std::vector<sheetTable>> tables = readXLSX(b.Bytes());
  ASSERT_TRUE(tables.ok()) << tables.error().message();
  ASSERT_EQ(tables->size(), 25u);
  EXPECT_EQ((*tables)[0].Rows[0].cells.size(), 256u);
  EXPECT_EQ((*tables)[1].Rows.size(), 20'000u);
  EXPECT_EQ((*tables)[1].Rows.back().cells[0].text, "20000");
  EXPECT_TRUE((*tables)[2].Rows.empty());
  // Sheets from the 21st on are still listed under their names but marked to be skipped.
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ((*tables)[i].Skip, i >= 20) << i;
  EXPECT_EQ((*tables)[24].Name, "表25");
  // Of 25 sheets, five are skipped and the one holding only blanks has no rows, which leaves 19.
  EXPECT_EQ(sheetTablesToWorkbook(*tables).sheets, 19);
}

TEST(XlsxRead, DamagedWorkbooks) {
  {
    // The first sheet is no XML and the third has no part: both are left
    // out (without rows, saying why); the second breaks off and keeps the
    // rows before the break, and says so.
    Book b;
    b.sheets.push_back({"坏", "!not xml"});
    // Book appends its closing tags after the open <v>, so the XML breaks inside the third row,
    // and the two complete rows before it are kept.
    b.sheets.push_back({"断", "<row><c><v>1</v></c></row><row><c><v>2</v></c></row><row><c><v>3"});
    b.sheets.push_back({"缺", "-"});
    Result<std::vector<sheetTable>> tables = readXLSX(b.Bytes());
    ASSERT_TRUE(tables.ok()) << tables.error().message();
    ASSERT_EQ(tables->size(), 3u);
    EXPECT_EQ((*tables)[1].Name, "断");
    EXPECT_EQ(Dense((*tables)[1]), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
    EXPECT_EQ((*tables)[1].failure, "工作表在第 2 行之后无法读取，只导入了前面的行");
    for (size_t i : {0, 2}) {
      EXPECT_TRUE((*tables)[i].Rows.empty());
      EXPECT_EQ((*tables)[i].failure, "工作表无法读取，已跳过");
      EXPECT_FALSE((*tables)[i].fault.ok());
    }
    // Only the cut-off sheet has rows to pass on; the two unreadable ones don't count.
    EXPECT_EQ(sheetTablesToWorkbook(*tables).sheets, 1);
  }
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"no archive", std::string("PK\x03\x04", 4) + "junk", "解析 .xlsx 失败：文件不是有效的 zip 压缩包（可能已损坏）"},
      {"no workbook", MakeZip({{"a.txt", "x"}}), "解析 .xlsx 失败：文件中没有工作簿（xl/workbook.xml）"},
  };
  // Damage to a single sheet is reported in its table, but here the whole read fails. The first
  // input begins with the signature of a zip entry yet has no archive behind it; the second is a
  // good archive without the workbook part.
  for (const Case& c : cases) {
    Result<std::vector<sheetTable>> tables = readXLSX(c.bytes);
    ASSERT_FALSE(tables.ok()) << c.what;
    EXPECT_EQ(tables.error().message(), c.error) << c.what;
  }
}

TEST(XlsxRead, AnArchiveOverTwoHundredMiBUnpackedIsRefused) {
  Book b;
  b.sheets.push_back({"表", "<row><c><v>1</v></c></row>"});
  std::vector<ZipEntrySpec> parts = b.Parts();
  for (ZipEntrySpec& e : parts) {
    if (e.name != "xl/sharedStrings.xml") continue;
    // White space: valid XML that deflates to almost nothing.
    e.data = "<sst>";
    // 200 MiB plus 1024 bytes puts this one part just over the limit on unpacked size.
    e.data.append((size_t{200} << 20) + 1024, ' ');
    e.data += "</sst>";
  }
  const std::string bytes = MakeZip(parts);
  // Frees the part of over 200 MiB before the reader needs memory of its own.
  parts.clear();
  // Shows that the packed file is small, so the refusal below must come from the unpacked size.
  ASSERT_LT(bytes.size(), size_t{10} << 20);
  Result<std::vector<sheetTable>> tables = readXLSX(bytes);
  ASSERT_FALSE(tables.ok());
  EXPECT_EQ(tables.error().message(), "解析 .xlsx 失败：解压后超过 200 MB 上限");
}

TEST(XlsxRead, OneLongSharedStringInManyCellsStopsAtTheSheetLimit) {
  Book b;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "汉";
  b.shared = "<si><t>" + text + "</t></si>";
  std::string rows;
  // The string is 2000 characters of 3 bytes, so 6000 bytes stored once. Used in 40,000 cells it
  // would grow to 240 MB, and the 20 MB limit is passed after roughly 3,500 cells. The 20,000 rows
  // are just what a sheet may hold, so the row limit doesn't cut the data first.
  for (int r = 0; r < 20'000; ++r) rows += "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c></row>";
  b.sheets.push_back({"放大", rows});
  const std::string bytes = b.Bytes();
  // The clock starts after the archive is built, so only reading is timed.
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<sheetTable>> tables = readXLSX(bytes);
  ASSERT_FALSE(tables.ok());
  EXPECT_EQ(tables.error().message(), "电子表格数据过大（超过 20MB 上限）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The letters are read as a base-26 number with A as 1, then shifted to count from 0: AA is 26 + 1
// - 1 = 26, and XFD is 24*676 + 6*26 + 4 - 1 = 16383. A reference with no letters, or with four,
// gives -1.
TEST(XlsxRead, ColumnsOfReferences) {
  EXPECT_EQ(xlsxColumnOf("A1"), 0);
  EXPECT_EQ(xlsxColumnOf("B7"), 1);
  EXPECT_EQ(xlsxColumnOf("AA3"), 26);
  EXPECT_EQ(xlsxColumnOf("XFD1048576"), 16383);
  EXPECT_EQ(xlsxColumnOf("12"), -1);
  EXPECT_EQ(xlsxColumnOf("ABCD1"), -1);
}

}  // namespace
}  // namespace qel
