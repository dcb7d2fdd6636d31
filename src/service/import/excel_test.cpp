/*
 * Checks the way from the bytes of an uploaded spreadsheet to a stored sheet, at three depths. The
 * plain tests call single steps: telling the format, decoding text, taking rows under limits,
 * trimming them and writing the workbook JSON. The fixture tests send bytes through ImportExcel
 * into a test vault and look at the reply and the stored file. The last test reads committed files
 * into a text digest and compares it with the text beside them. Between the steps a table travels
 * as a sheetTable whose cells carry their column; Dense turns it back into full rows to compare.
 */
#include "service/import/excel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/utf8.h"
#include "common/zip_test_support.h"
#include "localize/translate.h"
#include "service/import/sheet_rows_test_support.h"
#include "service/import/xls.h"
#include "service/import/xlsx.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// One budget runs through the rows, so what it counts adds up over the whole table. The check is
// EXPECT, not ASSERT, because ASSERT returns without a value and cannot stand in a function that
// returns one.
sheetTable Table(const std::vector<std::vector<std::string>>& rows, std::string name = "") {
  sheetTable t;
  t.Name = std::move(name);
  sheetBudget budget;
  for (const auto& r : rows) EXPECT_FALSE(appendSheetRow(t, r, budget));
  return t;
}

TEST(SheetImport, SniffsTheBytesBeforeTheName) {
  // The length 4 is for the signature alone; the zip cases need no valid archive, since only the
  // kind is told here and nothing is unpacked.
  const std::string zip = std::string("PK\x03\x04", 4) + "rest";
  const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1...";
  struct Case {
    const char* name;
    std::string bytes;
    tableKind want;
  } cases[] = {
      {"book.xlsx", zip, kTableXLSX},       {"data.csv", zip, kTableXLSX},  {"old.xls", ole, kTableXLS},
      {"report.xls", "<html><table>", kTableUnknown}, {"data.xlsx", "a,b\n", kTableUnknown},
      {"DATA.CSV", "a,b\n", kTableCSV},     {"x.csv", "", kTableCSV},
  };
  // Zip bytes win over the name data.csv, while an .xls or .xlsx name does not make a workbook of
  // HTML or plain text. Plain or empty bytes count as CSV when the name says so, in either letter
  // case.
  for (const Case& c : cases) EXPECT_EQ(sniffTableKind(c.name, c.bytes), c.want) << c.name;
}

TEST(SheetImport, RowsKeepTheirLimitsAndTrimOnlyAtTheEnds) {
  // Both limits are passed on purpose: 300 cells where 256 are kept, and 2,500 characters where
  // 2,000 are kept.
  std::vector<std::string> wide(300, "格");
  const std::string long_cell = [] {
    std::string s;
    for (int i = 0; i < 2500; ++i) s += "汉";
    return s;
  }();
  // Empty strings make no cell but spaces do, so the long text, fourth in its row, is cells[1]
  // there. Blank rows must stay until trimSheetRows runs, as the indexes 3 and 6 below count them.
  sheetTable t = Table({{}, {"", " "}, {}, {"", "", "甲", long_cell}, {" "}, {"", "", "乙"}, wide, {"  ", ""}, {}});
  ASSERT_EQ(t.Rows.size(), 9u);
  EXPECT_EQ(t.Rows[6].cells.size(), 256u);
  // The cut counts characters, not bytes: each of these takes three bytes in UTF-8, so 2,000 kept
  // characters are 6,000 bytes, and the ellipsis comes on top.
  EXPECT_EQ(t.Rows[3].cells[1].text, long_cell.substr(0, 2000 * 3) + "…");
  trimSheetRows(t);
  // The first three rows and the last two go; the blank row between stays;
  // columns stay where they were.
  const auto rows = Dense(t);
  ASSERT_EQ(rows.size(), 4u);
  // Index 2 and not 0: trimming takes away rows, but the two empty columns in front of the text
  // are still there.
  EXPECT_EQ(rows[0][2], "甲");
  EXPECT_EQ(rows[1], std::vector<std::string>({" "}));
  EXPECT_EQ(rows[2], std::vector<std::string>({"", "", "乙"}));
  EXPECT_EQ(rows[3].size(), 256u);
}

TEST(SheetImport, WorkbookJSON) {
  auto grid = [](int rows, int cols) {
    std::vector<std::vector<std::string>> out(rows, std::vector<std::string>(cols, "值"));
    return out;
  };
  std::vector<sheetTable> tables;
  // Covers a line break in the name, which becomes a space, an empty cell and a blank row, which
  // write no celldata but keep the numbering (the next row is r 2), and a cell of one space, which
  // is written.
  tables.push_back(Table({{"名称", "", "数量"}, {}, {"苹果", " ", "3"}}, "第一\n季度"));
  tables.push_back(Table(grid(3, 3), "  "));
  sheetTable skipped = Table(grid(1, 1), "跳过");
  // A skipped table and an empty one must not use up a number: of the five tables three are
  // written, and the fifth becomes Sheet3 with id sheet_3 and order 2.
  skipped.Skip = true;
  tables.push_back(std::move(skipped));
  tables.push_back(Table({}, "空"));
  tables.push_back(Table(grid(100, 30)));
  const sheetWorkbook wb = sheetTablesToWorkbook(tables);
  EXPECT_EQ(wb.sheets, 3);
  const auto j = nlohmann::ordered_json::parse(wb.json);
  ASSERT_EQ(j["data"].size(), 3u);
  // Compared as a whole string, so the order of the keys counts too; that is why the JSON is
  // parsed as ordered_json, which keeps it. Only the first sheet has status 1.
  EXPECT_EQ(j["data"][0].dump(),
            R"({"name":"第一 季度","id":"sheet_1","order":0,"status":1,"row":60,"column":20,"celldata":[)"
            R"({"r":0,"c":0,"v":{"v":"名称","m":"名称"}},{"r":0,"c":2,"v":{"v":"数量","m":"数量"}},)"
            R"({"r":2,"c":0,"v":{"v":"苹果","m":"苹果"}},{"r":2,"c":1,"v":{"v":" ","m":" "}},)"
            R"({"r":2,"c":2,"v":{"v":"3","m":"3"}}]})");
  EXPECT_EQ(j["data"][1]["name"], "Sheet2");
  EXPECT_EQ(j["data"][1]["status"], 0);
  EXPECT_EQ(j["data"][1]["row"], 60);
  EXPECT_EQ(j["data"][1]["column"], 20);
  EXPECT_EQ(j["data"][2]["name"], "Sheet3");
  EXPECT_EQ(j["data"][2]["id"], "sheet_3");
  EXPECT_EQ(j["data"][2]["order"], 2);
  // The grid is larger than the data: 100 rows give 106 and 30 columns give 32, while the small
  // sheets above get 60 by 20.
  EXPECT_EQ(j["data"][2]["row"], 106);
  EXPECT_EQ(j["data"][2]["column"], 32);
  EXPECT_EQ(j["data"][2]["celldata"].size(), 3000u);
}

TEST(SheetImport, TheCountedJSONStopsTheReadingAtTheLimit) {
  // One 2,000-character text in many cells: refused at the limit, long
  // before all of it is read; the count never falls short of the JSON.
  const std::string text(2000, 'x');
  // Each text is written twice per cell, as v and as m, so a row of ten cells takes a little over
  // 40,000 bytes, and 20 MB are reached after about 500 rows. Hence the bounds of 400 and 600
  // below.
  sheetTable t;
  sheetBudget budget;
  Error err;
  size_t rows = 0;
  while (!(err = appendSheetRow(t, std::vector<std::string>(10, text), budget))) ++rows;
  EXPECT_EQ(err.id(), "service.error.excess_of_spreadsheet_data_over_dmb_ceiling_d29fbd");
  EXPECT_EQ(err.message(), "电子表格数据过大（超过 20MB 上限）");
  // The loop ended on a refused row, so the last row is taken off before the JSON of the rest is
  // measured against the limit.
  t.Rows.pop_back();
  EXPECT_LE(sheetTablesToWorkbook({t}).json.size(), kMaxSheetJSON);
  EXPECT_GT(rows, 400u);
  EXPECT_LT(rows, 600u);
  // Escapes count too.
  sheetTable small;
  sheetBudget b2;
  // A quote, a line break and a control byte grow when they are escaped in JSON; the others are an
  // angle bracket and U+2028. Counting the raw bytes alone could come out below the real size and
  // let a table past the limit.
  ASSERT_FALSE(appendSheetRow(small, {"a\"<\n\x01\xE2\x80\xA8", "", "中"}, b2));
  EXPECT_GE(b2.json_bytes, sheetTablesToWorkbook({small}).json.size());
}

// Bytes with a NUL inside are given with their length, as a plain literal would end at the first
// NUL. Some literals are split in two because a hex escape takes in every hex digit that follows:
// \xFE and a following A would be read as one escape.
TEST(SheetImport, DecodesCSVText) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"utf-8 with mark", "\xEF\xBB\xBF名称,数量\n", "名称,数量\n"},
      {"utf-8", "名称,数量\n", "名称,数量\n"},
      {"utf-16 le", std::string("\xFF\xFE\x0D\x54\xF0\x79,\0\n\0", 10), "名称,\n"},
      {"utf-16 be", std::string("\xFE\xFF\x54\x0D\x79\xF0\0,\0\n", 10), "名称,\n"},
      {"utf-16 le, odd end", std::string("\xFF\xFE" "A\0B", 5), "A\xEF\xBF\xBD"},
      {"utf-16 le, lone surrogate", std::string("\xFF\xFE\x00\xD8" "A\0", 6), "\xEF\xBF\xBD" "A"},
      {"gbk", "\xD6\xD0\xCE\xC4,\xB2\xE2\xCA\xD4\n", "中文,测试\n"},
      {"gb18030 with a bad byte", "\xD6\xD0\xFF\xCE\xC4", "中\xEF\xBF\xBD文"},
  };
  for (const Case& c : cases) {
    textDecoding how;
    // Bytes that do not decode are no error: each bad place becomes one U+FFFD and reading goes on
    // behind it. The half unit at an odd end and a lone surrogate count as one place each.
    Result<std::string> text = decodeTextBytes(c.bytes, &how);
    ASSERT_TRUE(text.ok()) << c.what;
    EXPECT_EQ(*text, c.want) << c.what;
    // Every U+FFFD of these stands for bytes that did not decode.
    size_t marks = 0;
    // The search moves on by 3, the length of U+FFFD in UTF-8, so two marks side by side are
    // counted as two.
    for (size_t at = c.want.find("\xEF\xBF\xBD"); at != std::string::npos; at = c.want.find("\xEF\xBF\xBD", at + 3)) ++marks;
    EXPECT_EQ(how.replaced, marks) << c.what;
  }
}

// `text` (UTF-8) as UTF-16 or UTF-32 units of that order, without a mark.
std::string Wide(std::string_view text, int unit, bool little) {
  std::string out;
  // Writes one unit byte by byte. For 0x540D in two bytes, little-endian shifts by 0 and then 8
  // and gives 0D 54; big-endian shifts by 8 and then 0 and gives 54 0D.
  auto put = [&](uint32_t v) {
    for (int k = 0; k < unit; ++k) {
      const int shift = 8 * (little ? k : unit - 1 - k);
      out += static_cast<char>((v >> shift) & 0xFF);
    }
  };
  while (!text.empty()) {
    size_t len = 0;
    const uint32_t r = utf8::DecodeRune(text, &len);
    text.remove_prefix(len);
    // UTF-16 has no single unit for these and needs a surrogate pair. U+1F600 less 0x10000 is
    // 0xF600: its upper bits give 0xD83D, its lower ten bits 0xDE00. In UTF-32 the value is
    // written as it is.
    if (unit == 2 && r >= 0x10000) {
      put(0xD800 + ((r - 0x10000) >> 10));
      put(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      put(r);
    }
  }
  return out;
}

// What the cells of a CSV file read as, whatever its encoding: the marks,
// the UTF-16 and UTF-32 files without one (told by their NUL bytes), GBK
// Chinese, and Latin text from an 8-bit code page (Windows-1252), and the
// line ends of either kind, or a bare CR.
TEST(SheetImport, CSVEncodingsToCells) {
  using Rows = std::vector<std::vector<std::string>>;
  // In UTF-16 only the commas, the digit and the line ends of this text have a NUL byte, 5 of its
  // 11 units, so it is a harder case without a mark than the Latin one.
  const std::string zh = "名称,数量\n苹果,3\n";
  const Rows zh_rows = {{"名称", "数量"}, {"苹果", "3"}};
  const std::string latin = "café,naïve\nÄrger,Øre 😀\n";
  const Rows latin_rows = {{"café", "naïve"}, {"Ärger", "Øre 😀"}};
  // FF FE 00 00 is the UTF-32LE mark, but also a UTF-16LE mark followed by U+0000. In the case
  // with that first character the next four bytes would be 0x002C0061 as UTF-32, beyond the last
  // code point 0x10FFFF, so only UTF-16 fits. One stray NUL in plain text must not turn it into
  // UTF-16 either.
  struct Case {
    const char* what;
    std::string bytes;
    const char* charset;
    Rows want;
  } cases[] = {
      {"utf-8", zh, "UTF-8", zh_rows},
      {"utf-8 with mark", "\xEF\xBB\xBF" + zh, "UTF-8", zh_rows},
      {"utf-16le with mark", "\xFF\xFE" + Wide(zh, 2, true), "UTF-16LE", zh_rows},
      {"utf-16be with mark", "\xFE\xFF" + Wide(zh, 2, false), "UTF-16BE", zh_rows},
      {"utf-16le", Wide(latin, 2, true), "UTF-16LE", latin_rows},
      {"utf-16be", Wide(latin, 2, false), "UTF-16BE", latin_rows},
      {"utf-16le chinese", Wide(zh, 2, true), "UTF-16LE", zh_rows},
      {"utf-32le with mark", std::string("\xFF\xFE\0\0", 4) + Wide(zh, 4, true), "UTF-32LE", zh_rows},
      {"utf-32be with mark", std::string("\0\0\xFE\xFF", 4) + Wide(latin, 4, false), "UTF-32BE", latin_rows},
      {"utf-32le", Wide(latin, 4, true), "UTF-32LE", latin_rows},
      {"utf-32be", Wide(zh, 4, false), "UTF-32BE", zh_rows},
      {"utf-16le with mark, first character U+0000", std::string("\xFF\xFE\0\0", 4) + Wide("a,b\n", 2, true),
       "UTF-16LE", {{std::string(1, '\0') + "a", "b"}}},
      {"gbk", "\xC3\xFB\xB3\xC6,\xCA\xFD\xC1\xBF\n\xC6\xBB\xB9\xFB,3\n", "GB18030", zh_rows},
      {"latin-1", "caf\xE9,na\xEFve\n", "Windows-1252", {{"café", "naïve"}}},
      {"windows-1252", "\x93quoted\x94 \x96 5 \x80,\x81\n", "Windows-1252", {{"“quoted” – 5 €", "\xC2\x81"}}},
      {"utf-8 with a stray NUL", std::string("a,b\n\0c,d\n", 9), "UTF-8", {{"a", "b"}, {std::string(1, '\0') + "c", "d"}}},
      {"bare CR line ends", "a,b\rc,\"x\ry\"\r\r", "UTF-8", {{"a", "b"}, {"c", "x\ny"}}},
      {"CRLF and LF mixed", "a,b\r\nc\nd", "UTF-8", {{"a", "b"}, {"c"}, {"d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    textDecoding how;
    ASSERT_TRUE(decodeTextBytes(c.bytes, &how).ok());
    EXPECT_EQ(how.charset, c.charset);
    // None of these files may lose a byte, not even 0x81, which Windows-1252 leaves undefined and
    // which comes out here as U+0081.
    EXPECT_EQ(how.replaced, 0u);
    // Gets the raw bytes again, not the decoded text, so readCSV has to come to the same encoding
    // by itself.
    Result<std::vector<sheetTable>> tables = readCSV(c.bytes);
    ASSERT_TRUE(tables.ok());
    EXPECT_EQ(Dense((*tables)[0]), c.want);
    EXPECT_EQ((*tables)[0].failure, "");
  }
}

TEST(SheetImport, ReadsCSVRecordsLeniently) {
  // Malformed quoting is read, not refused: a quote inside a bare field is plain text, a lone
  // quote inside quotes stays, and an unclosed quote runs to the end of the input. CRLF inside
  // quotes becomes one LF.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {"plain", "a,b,c\n1,2\n", {{"a", "b", "c"}, {"1", "2"}}},
      {"quoted comma and quote", "\"a,b\",\"x\"\"y\"\n", {{"a,b", "x\"y"}}},
      {"line break inside quotes", "\"第一行\r\n第二行\",b\r\nc\r\n", {{"第一行\n第二行", "b"}, {"c"}}},
      {"quote inside a bare field", "a\"b,c\n", {{"a\"b", "c"}}},
      {"lone quote inside quotes", "\"a\"b\",c\n", {{"a\"b", "c"}}},
      {"unclosed quote", "\"abc\ndef", {{"abc\ndef"}}},
      {"empty lines skipped, blanks kept", "\n\n a , b \n\r\n,\n", {{" a ", " b "}}},
      {"empty fields keep their places", "a,,b,\n", {{"a", "", "b"}}},
  };
  for (const Case& c : cases) {
    Result<std::vector<sheetTable>> tables = readCSV(c.text);
    ASSERT_TRUE(tables.ok()) << c.what;
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ((*tables)[0].Name, "");
    EXPECT_EQ(Dense((*tables)[0]), c.want) << c.what;
  }
  std::string many;
  // 30,000 records against a cap of 20,000: the read still succeeds and keeps the first ones, so
  // the last row kept is the one numbered 19999.
  for (int i = 0; i < 30'000; ++i) many += std::to_string(i) + ",行\n";
  Result<std::vector<sheetTable>> big = readCSV(many);
  ASSERT_TRUE(big.ok());
  ASSERT_EQ((*big)[0].Rows.size(), 20'000u);
  EXPECT_EQ((*big)[0].Rows.back().cells[0].text, "19999");
}

// Runs whole imports against a vault. GoogleTest builds the fixture anew for each test, while the
// imports within one test share the vault and see the sheets stored before them.
class SheetImportTest : public ::testing::Test {
 protected:
  Result<ImportResult> Import(const std::string& name, const std::string& bytes, const std::string& dst = "") {
    return ImportExcel(Context::Background(), vault_.session(), name, dst, "ignored", bytes);
  }
  // A missing file reads as "?", which is not JSON and does not end like a stored sheet, so the
  // checks that use it fail instead of passing on nothing.
  std::string Sheet(const std::string& name) {
    return ReadFile(vault_.paths().SheetDir + "/" + name + ".sheet.json").value_or("?");
  }
  TestVault vault_{"qel_sheet_import"};
};

TEST_F(SheetImportTest, NamesOfImportedSheets) {
  // The cases depend on their order, as each import takes a name the next must avoid. " /reports/
  // " is the same folder as "reports" and so gives (1); the targets with ".." land at the top,
  // where q3 is still free. Names with nothing left share one default name, which counts up across
  // the cases.
  struct Case {
    const char* name;
    const char* dst;
    const char* want;
  } cases[] = {
      {"q3.csv", "reports", "reports/q3"},
      {"q3.csv", " /reports/ ", "reports/q3 (1)"},
      {"q3.csv", "reports", "reports/q3 (2)"},
      {"q3.csv", "..", "q3"},
      {"q3.csv", "../../etc", "q3 (1)"},
      {".csv", "", "导入表格"},
      {"  .csv", "", "导入表格 (1)"},
      {"C:\\Users\\me\\销售 数据.csv", "", "销售 数据"},
      {"a:b?.csv", "", "ab"},
      {"???.csv", "", "导入表格 (2)"},
  };
  for (const Case& c : cases) {
    Result<ImportResult> r = Import(c.name, "名称,数量\n苹果,3\n", c.dst);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->asset_path, c.want);
    EXPECT_EQ(r->kind, "sheet");
    EXPECT_EQ(r->action, "created");
    EXPECT_EQ(r->sheets, 1);
    EXPECT_EQ(r->doc_path, "");
  }
  const auto j = nlohmann::json::parse(Sheet("reports/q3"));
  EXPECT_EQ(j["data"][0]["name"], "Sheet1");
  // Cells are listed row by row, so index 3 is the second cell of the second row.
  EXPECT_EQ(j["data"][0]["celldata"][3]["v"]["m"], "3");
  EXPECT_TRUE(Sheet("reports/q3").ends_with("}\n"));  // stored indented
}

TEST_F(SheetImportTest, RefusedUploads) {
  // The messages are compared by their beginning, since the last one goes on with a detail that is
  // not fixed here. The blank file holds only spaces, a comma and an empty quoted field, which do
  // not count as content.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"report.xls", "<html><table><tr><td>1</td></tr></table></html>",
       "该 .xls 并非真正的 Excel 文件（可能是网页表格导出），请用 Excel/WPS 打开后另存为 .xlsx 再导入"},
      {"data.xlsx", "a,b\n", "无法识别的文件格式，仅支持 .xlsx / .xls / .csv"},
      {"blank.csv", "\n , \n\"\"\n", "未提取到任何表格内容（文件可能为空）"},
      {"fake.csv", std::string("PK\x03\x04", 4) + "not a zip", "解析 .xlsx 失败："},
  };
  for (const Case& c : cases) {
    Result<ImportResult> r = Import(c.name, c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
  }
  EXPECT_FALSE(fs::exists(vault_.paths().SheetDir + "/blank.sheet.json"));
}

// A file that was not read whole is imported with what could be read, and
// the reply lists what was not: bytes that did not decode, a worksheet left
// out or cut short. Nothing to import because of a DOCTYPE says so.
TEST_F(SheetImportTest, WhatWasNotReadIsListed) {
  auto sheet = [](const std::string& data) {
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + data +
           "</sheetData></worksheet>";
  };
  // Builds the smallest workbook the reader needs. Each sheet is tied to its part by a
  // relationship id: the second gets rId2, whose target s2.xml is relative to xl/ and so names
  // xl/s2.xml.
  auto book = [](const std::vector<std::pair<std::string, std::string>>& sheets) {
    std::string wb = "<workbook><sheets>", rels = "<Relationships>";
    std::vector<ZipEntrySpec> parts;
    for (size_t i = 0; i < sheets.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      wb += "<sheet name=\"" + sheets[i].first + "\" r:id=\"rId" + n + "\"/>";
      rels += "<Relationship Id=\"rId" + n + "\" Type=\"w\" Target=\"s" + n + ".xml\"/>";
      parts.push_back({"xl/s" + n + ".xml", sheets[i].second});
    }
    parts.push_back({"xl/workbook.xml", wb + "</sheets></workbook>"});
    parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
    return MakeZip(parts);
  };
  // The text is inline, so the workbook needs no shared strings part.
  const std::string row = "<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>";
  const std::string doctype = "<!DOCTYPE w [<!ENTITY e \"x\">]>" + sheet(row);
  // A CSV past both caps: 20,005 records, the first of 300 fields.
  std::string big;
  // 300 times "f," and then "last" make 301 fields, the number the expected reason gives. With the
  // 20,004 records of the next loop the file has 20,005.
  for (int c = 0; c < 300; ++c) big += "f,";
  big += "last\n";
  for (int r = 1; r < 20'005; ++r) big += std::to_string(r) + "\n";
  big += "\n,,\n";  // blank records at the end do not count
  // Reasons about a CSV are listed under the file name, those about a worksheet under its own
  // name. In the workbook the worksheet with the DOCTYPE is left out and the one that breaks off
  // keeps its two complete rows, so 2 of 3 sheets are imported.
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    std::string failures;  // "url: reason" lines
    int sheets;
  } cases[] = {
      {"a byte GB18030 does not have", "gb.csv", "\xC3\xFB\xB3\xC6,\xCA\xFD\xC1\xBF\n\xC6\xBB\xFF,3\n",
       "gb.csv: 有 1 处字节无法按 GB18030 解码，已替换为 \xEF\xBF\xBD\n", 1},
      {"worksheets left out and cut", "book.xlsx",
       book({{"好", sheet(row)}, {"坏", doctype}, {"断", sheet(row + row) + "<row><c><v>"}}),
       "坏: 工作表无法读取，已跳过\n断: 工作表在第 2 行之后无法读取，只导入了前面的行\n", 2},
      {"a CSV past the caps", "big.csv", big,
       "big.csv: 工作表有 20005 行，只导入了前 20000 行\nbig.csv: 工作表有 301 列，只导入了前 256 列\n", 1},
      {"read whole", "ok.csv", "a,b\n", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ImportResult> r = Import(c.name, c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->action, "created");
    EXPECT_EQ(r->sheets, c.sheets);
    std::string failures;
    // Joined in the order of the reply, so a change of that order fails the test too.
    for (const ImportFailure& f : r->failures) failures += f.url + ": " + f.reason + "\n";
    EXPECT_EQ(failures, c.failures);
  }
  // The route words them for the request: each reason has its English.
  for (const auto& [zh, en] : std::vector<std::pair<std::string, std::string>>{
           {"工作表有 20005 行，只导入了前 20000 行",
            "The worksheet has 20005 rows; only the first 20000 were imported"},
           {"工作表有 301 列，只导入了前 256 列", "The worksheet has 301 columns; only the first 256 were imported"},
           {"只导入前 20 个工作表，此工作表未导入", "Only the first 20 worksheets are imported; this one was left out"},
           {"2 个单元格超过 2000 字，只保留了前 2000 字",
            "2 cell(s) longer than 2000 characters were cut to their first 2000"},
           {"工作表的 1 条批注未导入", "1 comment(s) of the worksheet were not imported"},
       }) {
    // The reasons have counts in them, and the English must carry over the same numbers, such as
    // 20005 and 20000, each in its place.
    EXPECT_EQ(Translate("en-US", zh), en);
  }
  // The same worksheet that was only listed as left out beside a good one makes the import fail
  // when it is the only one.
  Result<ImportResult> only_doctype = Import("dtd.xlsx", book({{"坏", doctype}}));
  ASSERT_FALSE(only_doctype.ok());
  EXPECT_EQ(only_doctype.error().message(), "文件含有 DOCTYPE 声明，出于安全考虑不予导入");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Canceled before the call, with a workbook that would import otherwise, so the error can only
  // come from the context, and nothing may be stored.
  cancel();
  Result<ImportResult> gone =
      ImportExcel(ctx, vault_.session(), "gone.xlsx", "", "", book({{"好", sheet(row)}}));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsError(gone.error(), ErrCanceled()));
  EXPECT_FALSE(fs::exists(vault_.paths().SheetDir + "/gone.sheet.json"));
}

// The tables as text to read by eye: per worksheet its name, its rows,
// what the reply lists as left out of it, and the cells of its first 40
// and last 2 rows (long texts shortened).
std::string Digest(const std::vector<sheetTable>& tables) {
  std::string out;
  for (const sheetTable& t : tables) {
    out += "== ";
    // Written as JSON strings, so that line breaks and control characters show as escapes and a
    // row stays on one line of the digest.
    AppendJSONString(out, t.Name);
    out += t.Skip ? " skipped" : "";
    out += " rows=" + std::to_string(t.Rows.size()) + "\n";
    for (const std::string& reason : sheetLeftOutReasons(t)) out += "  left out: " + reason + "\n";
    for (size_t r = 0; r < t.Rows.size(); ++r) {
      // With 100 rows this prints 0 to 39, then "..." once, then 98 and 99. With 42 rows or fewer
      // nothing is left out, as row 40 is then already one of the last two.
      if (r >= 40 && r + 2 < t.Rows.size()) {
        if (r == 40) out += "...\n";
        continue;
      }
      out += std::to_string(r) + ":";
      for (const sheetCell& c : t.Rows[r].cells) {
        const size_t runes = utf8::RuneCount(c.text);
        // Up to 60 characters are shown in full; a longer text shows its first 30 and its length,
        // so a change of the length is still seen.
        std::string text = runes > 60 ? utf8::TruncateRunes(c.text, 30) + "…(" + std::to_string(runes) + ")" : c.text;
        out += " " + std::to_string(c.col) + "=";
        AppendJSONString(out, text);
      }
      out += "\n";
    }
  }
  // Can be lower than the number of tables above, because skipped and empty ones are not written.
  out += "sheets written: " + std::to_string(sheetTablesToWorkbook(tables).sheets) + "\n";
  return out;
}

// Files that openpyxl, LibreOffice and a CSV writer made
// (tests/fixtures/excel/make.sh) read to the tables committed beside them,
// read by eye once. QEL_UPDATE_FIXTURES=1 writes the tables again after a
// change of the fixtures.
TEST(SheetImport, FilesOfRealWriters) {
  const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/fixtures/excel/";
  for (const char* name : {"excel-python.xlsx", "excel-python-1904.xlsx", "excel-libreoffice.xlsx",
                           "excel-libreoffice.xls", "excel-libreoffice-formulas.xls", "excel-libreoffice-1904.xls",
                           "csv-utf8.csv", "csv-utf8-bom.csv", "csv-utf16le.csv", "csv-utf16be.csv", "csv-gbk.csv"}) {
    SCOPED_TRACE(name);
    Result<std::string> bytes = ReadFile(dir + name, size_t{10} << 20);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    const tableKind kind = sniffTableKind(name, *bytes);
    // Whatever is neither kind of workbook goes to the CSV reader.
    Result<std::vector<sheetTable>> tables = kind == kTableXLSX ? readXLSX(*bytes)
                                             : kind == kTableXLS ? readXLS(*bytes)
                                                                 : readCSV(*bytes);
    ASSERT_TRUE(tables.ok()) << tables.error().message();
    const std::string got = Digest(*tables);
    std::string want_path = dir + name;
    // The ending comes from the sniffed kind and keeps apart files that share a stem:
    // excel-libreoffice.xlsx and excel-libreoffice.xls have a text file each.
    want_path = want_path.substr(0, want_path.rfind('.')) + (kind == kTableCSV ? ".csv.txt" : kind == kTableXLS ? ".xls.txt" : ".xlsx.txt");
    if (std::getenv("QEL_UPDATE_FIXTURES") != nullptr) {
      // The comparison below still runs and then reads what was just written, so a run with the
      // variable set shows no differences; they have to be looked for in the changed text files.
      ASSERT_FALSE(WriteFileAtomic(want_path, got));
    }
    EXPECT_EQ(got, ReadFile(want_path).value_or("(missing " + want_path + ")"));
  }
}

}  // namespace
}  // namespace qel
