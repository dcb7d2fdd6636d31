#include "service/import/excel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/utf8.h"
#include "service/import/xls.h"
#include "service/import/xlsx.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

sheetTable Table(const std::vector<std::vector<std::string>>& rows, std::string name = "") {
  sheetTable t;
  t.Name = std::move(name);
  sheetBudget budget;
  for (const auto& r : rows) EXPECT_FALSE(appendSheetRow(t, r, budget));
  return t;
}

// The rows as dense texts again.
std::vector<std::vector<std::string>> Dense(const sheetTable& t) {
  std::vector<std::vector<std::string>> out;
  for (const sheetRow& r : t.Rows) {
    std::vector<std::string> row;
    for (const sheetCell& c : r.cells) {
      row.resize(static_cast<size_t>(c.col) + 1);
      row[static_cast<size_t>(c.col)] = c.text;
    }
    out.push_back(row);
  }
  return out;
}

TEST(SheetImport, SniffsTheBytesBeforeTheName) {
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
  for (const Case& c : cases) EXPECT_EQ(sniffTableKind(c.name, c.bytes), c.want) << c.name;
}

TEST(SheetImport, RowsKeepTheirLimitsAndTrimOnlyAtTheEnds) {
  std::vector<std::string> wide(300, "格");
  const std::string long_cell = [] {
    std::string s;
    for (int i = 0; i < 2500; ++i) s += "汉";
    return s;
  }();
  sheetTable t = Table({{}, {"", " "}, {}, {"", "", "甲", long_cell}, {" "}, {"", "", "乙"}, wide, {"  ", ""}, {}});
  ASSERT_EQ(t.Rows.size(), 9u);
  EXPECT_EQ(t.Rows[6].cells.size(), 256u);
  EXPECT_EQ(t.Rows[3].cells[1].text, long_cell.substr(0, 2000 * 3) + "…");
  trimSheetRows(t);
  // The first three rows and the last two go; the blank row between stays;
  // columns stay where they were.
  const auto rows = Dense(t);
  ASSERT_EQ(rows.size(), 4u);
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
  tables.push_back(Table({{"名称", "", "数量"}, {}, {"苹果", " ", "3"}}, "第一\n季度"));
  tables.push_back(Table(grid(3, 3), "  "));
  sheetTable skipped = Table(grid(1, 1), "跳过");
  skipped.Skip = true;
  tables.push_back(std::move(skipped));
  tables.push_back(Table({}, "空"));
  tables.push_back(Table(grid(100, 30)));
  const sheetWorkbook wb = sheetTablesToWorkbook(tables);
  EXPECT_EQ(wb.sheets, 3);
  const auto j = nlohmann::ordered_json::parse(wb.json);
  ASSERT_EQ(j["data"].size(), 3u);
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
  EXPECT_EQ(j["data"][2]["row"], 106);
  EXPECT_EQ(j["data"][2]["column"], 32);
  EXPECT_EQ(j["data"][2]["celldata"].size(), 3000u);
}

TEST(SheetImport, TheCountedJSONStopsTheReadingAtTheLimit) {
  // One 2,000-character text in many cells: refused at the limit, long
  // before all of it is read; the count never falls short of the JSON.
  const std::string text(2000, 'x');
  sheetTable t;
  sheetBudget budget;
  Error err;
  size_t rows = 0;
  while (!(err = appendSheetRow(t, std::vector<std::string>(10, text), budget))) ++rows;
  EXPECT_EQ(err.id(), "service.error.excess_of_spreadsheet_data_over_dmb_ceiling_d29fbd");
  EXPECT_EQ(err.message(), "电子表格数据过大（超过 20MB 上限）");
  t.Rows.pop_back();
  EXPECT_LE(sheetTablesToWorkbook({t}).json.size(), kMaxSheetJSON);
  EXPECT_GT(rows, 400u);
  EXPECT_LT(rows, 600u);
  // Escapes count too.
  sheetTable small;
  sheetBudget b2;
  ASSERT_FALSE(appendSheetRow(small, {"a\"<\n\x01\xE2\x80\xA8", "", "中"}, b2));
  EXPECT_GE(b2.json_bytes, sheetTablesToWorkbook({small}).json.size());
}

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
    Result<std::string> text = decodeTextBytes(c.bytes);
    ASSERT_TRUE(text.ok()) << c.what;
    EXPECT_EQ(*text, c.want) << c.what;
  }
}

TEST(SheetImport, ReadsCSVRecordsLeniently) {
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
  for (int i = 0; i < 30'000; ++i) many += std::to_string(i) + ",行\n";
  Result<std::vector<sheetTable>> big = readCSV(many);
  ASSERT_TRUE(big.ok());
  ASSERT_EQ((*big)[0].Rows.size(), 20'000u);
  EXPECT_EQ((*big)[0].Rows.back().cells[0].text, "19999");
}

class SheetImportTest : public ::testing::Test {
 protected:
  Result<ImportResult> Import(const std::string& name, const std::string& bytes, const std::string& dst = "") {
    return ImportExcel(vault_.session(), name, dst, "ignored", bytes);
  }
  std::string Sheet(const std::string& name) {
    return ReadFile(vault_.paths().SheetDir + "/" + name + ".sheet.json").value_or("?");
  }
  TestVault vault_{"qel_sheet_import"};
};

TEST_F(SheetImportTest, NamesOfImportedSheets) {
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
  EXPECT_EQ(j["data"][0]["celldata"][3]["v"]["m"], "3");
  EXPECT_TRUE(Sheet("reports/q3").ends_with("}\n"));  // stored indented
}

TEST_F(SheetImportTest, RefusedUploads) {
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

// The tables as text to read by eye: per worksheet its name, its rows and
// the cells of its first 40 and last 2 rows (long texts shortened).
std::string Digest(const std::vector<sheetTable>& tables) {
  std::string out;
  for (const sheetTable& t : tables) {
    out += "== ";
    AppendJSONString(out, t.Name);
    out += t.Skip ? " skipped" : "";
    out += " rows=" + std::to_string(t.Rows.size()) + "\n";
    for (size_t r = 0; r < t.Rows.size(); ++r) {
      if (r >= 40 && r + 2 < t.Rows.size()) {
        if (r == 40) out += "...\n";
        continue;
      }
      out += std::to_string(r) + ":";
      for (const sheetCell& c : t.Rows[r].cells) {
        const size_t runes = utf8::RuneCount(c.text);
        std::string text = runes > 60 ? utf8::TruncateRunes(c.text, 30) + "…(" + std::to_string(runes) + ")" : c.text;
        out += " " + std::to_string(c.col) + "=";
        AppendJSONString(out, text);
      }
      out += "\n";
    }
  }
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
                           "excel-libreoffice.xls", "csv-utf8.csv", "csv-utf8-bom.csv", "csv-utf16le.csv",
                           "csv-utf16be.csv", "csv-gbk.csv"}) {
    SCOPED_TRACE(name);
    Result<std::string> bytes = ReadFile(dir + name, size_t{10} << 20);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    const tableKind kind = sniffTableKind(name, *bytes);
    Result<std::vector<sheetTable>> tables = kind == kTableXLSX ? readXLSX(*bytes)
                                             : kind == kTableXLS ? readXLS(*bytes)
                                                                 : readCSV(*bytes);
    ASSERT_TRUE(tables.ok()) << tables.error().message();
    const std::string got = Digest(*tables);
    std::string want_path = dir + name;
    want_path = want_path.substr(0, want_path.rfind('.')) + (kind == kTableCSV ? ".csv.txt" : kind == kTableXLS ? ".xls.txt" : ".xlsx.txt");
    if (std::getenv("QEL_UPDATE_FIXTURES") != nullptr) {
      ASSERT_FALSE(WriteFileAtomic(want_path, got));
    }
    EXPECT_EQ(got, ReadFile(want_path).value_or("(missing " + want_path + ")"));
  }
}

}  // namespace
}  // namespace qel
