#include "service/import/xls.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/fileio.h"
#include "common/fuzz_test_support.h"
#include "common/worker_process.h"
#include "common/worker_process_test_util.h"
#include "service/import/sheet_rows_test_support.h"
#include "service/import/xls_container.h"
#include "service/import/xls_test_support.h"
#include "service/import/xls_workbook.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using namespace xls_testing;

constexpr char kDamaged[] = "解析 .xls 失败（文件可能损坏），建议用 Excel/WPS 另存为 .xlsx 后再导入";

TEST(XlsRead, TheWorkersAnswerIsCheckedAsItIsRead) {
  std::vector<sheetTable> tables(2);
  tables[0].Name = "销售";
  sheetBudget budget;
  ASSERT_FALSE(appendSheetRow(tables[0], {"", "甲", "乙"}, budget));
  ASSERT_FALSE(appendSheetRow(tables[0], {}, budget));
  ASSERT_FALSE(appendSheetRow(tables[0], {"1"}, budget));
  tables[0].failure = "工作表在第 3 行之后无法读取，只导入了前面的行";
  tables[0].left.rows = 25'001;
  tables[0].left.comments = 2;
  tables[1].Name = "第21张";
  tables[1].Skip = true;
  tables[1].left.not_cells = true;
  const std::string framed = xlsEncodeTables(tables, {"a log line"});
  std::vector<std::string> log;
  Result<std::vector<sheetTable>> back = xlsDecodeTables(framed, &log);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(log, std::vector<std::string>{"a log line"});
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(sheetTablesToWorkbook(*back).json, sheetTablesToWorkbook(tables).json);
  EXPECT_TRUE((*back)[1].Skip);
  EXPECT_EQ((*back)[1].Name, "第21张");
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sheetLeftOutReasons((*back)[i]), sheetLeftOutReasons(tables[i]));
  EXPECT_TRUE((*back)[0].Rows[1].blank);
  // Every cut of the answer, and answers that break its rules, are refused.
  for (size_t n = 0; n < framed.size(); ++n) EXPECT_FALSE(xlsDecodeTables(framed.substr(0, n), nullptr).ok()) << n;
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string head = std::string("QXLS1\nT") + u32(1) + "x" + '\0' + u32(2);
  const std::string bad[] = {
      head + "C" + u32(2) + u32(0) + u32(1) + "a" + "E",                                         // row outside
      head + "C" + u32(0) + u32(256) + u32(1) + "a" + "E",                                       // column outside
      head + "C" + u32(1) + u32(0) + u32(1) + "a" + "C" + u32(0) + u32(0) + u32(1) + "b" + "E",  // out of order
      head + "C" + u32(0) + u32(0) + u32(0) + "E",                                               // empty cell
      head + "E" + "more",
      std::string("QXLS1\nT") + u32(1) + "x" + '\0' + u32(20'001) + "E",
  };
  for (const std::string& b : bad) EXPECT_FALSE(xlsDecodeTables(b, nullptr).ok());
}

// A cell record's head: row, column, XF.
std::string At(uint32_t row, uint32_t col, uint32_t xf = 0) { return U16(row) + U16(col) + U16(xf); }

// A FORMULA record whose saved result is `value` (8 bytes), with an empty
// expression.
std::string Formula(uint32_t row, uint32_t col, const std::string& value, uint32_t xf = 0) {
  return Rec(0x0006, At(row, col, xf) + value + U16(0) + U32(0) + U16(0));
}
// The marker results: text (in the next STRING record), boolean, error,
// empty text.
std::string Special(uint8_t kind, uint8_t v = 0) {
  return std::string{static_cast<char>(kind), '\0', static_cast<char>(v), '\0', '\0', '\0', '\xFF', '\xFF'};
}

uint32_t RkInt(int32_t v, bool hundredths = false) {
  return static_cast<uint32_t>(v) << 2 | 2u | (hundredths ? 1u : 0u);
}

std::string Xf(uint32_t ifmt) { return Rec(0x00E0, U16(0) + U16(ifmt) + std::string(16, '\0')); }

// The globals of the workbooks below: four cell formats (General, the
// built-in date 14, a custom 0.0%, the built-in #,##0.00) and shared
// strings whose third spans a CONTINUE record, where its characters go on
// as UTF-16 after a flags byte of their own.
std::string Globals(bool date1904 = false) {
  std::string g = Rec(0x0042, U16(1200));
  if (date1904) g += Rec(0x0022, U16(1));
  g += Rec(0x041E, U16(164) + Str16(u"0.0%"));
  g += Xf(0) + Xf(14) + Xf(164) + Xf(4);
  std::string sst = U32(4) + U32(4) + Str16(u"名称");
  // A rich string: one formatting run after its characters.
  sst += U16(3) + '\x08' + U16(1) + "abc" + U32(0);
  sst += U16(100) + '\0' + std::string(50, 'a');
  std::string more = "\x01";
  for (int i = 0; i < 50; ++i) more += "\x7F\x95";  // 长 (U+957F)
  more += Str16(u"后");
  g += Rec(0x00FC, sst) + Rec(0x003C, more);
  return g;
}

// The third shared string: 50 "a", then 50 "长" after the seam.
std::string LongString() {
  std::string s(50, 'a');
  for (int i = 0; i < 50; ++i) s += "长";
  return s;
}

TEST(XlsRead, CellsAndFormulaResultsAsTheWorkbookShowsThem) {
  BiffSheet cells{.name = u"数据", .records = ""};
  std::string& r = cells.records;
  r += Rec(0x0200, U32(0) + U32(25'001) + U16(0) + U16(9) + U16(0));  // DIMENSIONS
  r += Rec(0x00FD, At(0, 0) + U32(0)) + Rec(0x00FD, At(0, 1) + U32(1)) + Rec(0x00FD, At(0, 2) + U32(2));
  r += Rec(0x00FD, At(0, 3) + U32(99));  // no such string: nothing
  r += Rec(0x0203, At(1, 0, 1) + F64(45356)) + Rec(0x0203, At(1, 1, 2) + F64(0.1234));
  // MULRK: 1234.5 (a double's high bits), 7, 1.5 (150 hundredths).
  r += Rec(0x00BD, U16(1) + U16(2) + U16(3) + U32(0x40934A00) + U16(0) + U32(RkInt(7)) + U16(0) +
                       U32(RkInt(150, true)) + U16(4));
  r += Rec(0x027E, At(1, 5) + U32(RkInt(-3)));
  r += Rec(0x0205, At(3, 0) + std::string("\x01\x00", 2)) + Rec(0x0205, At(3, 1) + "\x07\x01");
  r += Formula(3, 2, F64(42));
  // A text result: its STRING record after the formula's shared formula.
  r += Formula(3, 3, Special(0)) + Rec(0x04BC, std::string(10, '\0')) + Rec(0x0207, Str16(u"公式"));
  r += Formula(3, 4, Special(1, 0)) + Formula(3, 5, Special(2, 0x2A)) + Formula(3, 6, Special(3));
  // A text result whose STRING never comes: the next cell is read still.
  r += Formula(3, 7, Special(0)) + Rec(0x0204, At(3, 8) + Str16(u"标签"));
  r += Rec(0x0207, Str16(u"无主"));  // a STRING without its formula
  // A note, a picture and a note's own box; an embedded chart's records.
  r += Rec(0x001C, At(0, 0) + U16(1) + U16(0));
  r += Rec(0x005D, U16(0x15) + U16(0x12) + U16(0x08) + std::string(16, '\0'));
  r += Rec(0x005D, U16(0x15) + U16(0x12) + U16(0x19) + std::string(16, '\0'));
  r +=
      Rec(0x0809, U16(0x0600) + U16(0x0020) + std::string(12, '\0')) + Rec(0x0203, At(5, 0) + F64(1)) + Rec(0x000A, "");
  // Past the row limit: noted, not kept.
  r += Rec(0x0203, At(25'000, 0) + F64(1));
  BiffSheet chart{.name = u"图表", .type = 2, .records = ""};
  BiffSheet lost{.name = u"丢失", .records = Rec(0x0203, At(0, 0) + F64(1)), .offset_shift = 3};
  BiffSheet cut{
      .name = u"截断", .records = Rec(0x0203, At(0, 0) + F64(1)) + Rec(0x0203, At(1, 0) + F64(2)), .eof = false};
  const std::string stream = MakeWorkbookStream(Globals(), {cells, chart, lost, cut});

  // In this process, and through the worker from a compound file.
  std::vector<std::string> log;
  Result<std::vector<sheetTable>> direct = xlsReadWorkbook(stream, &log);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  Result<std::vector<sheetTable>> worker = readXLS(MakeCfb({{"Workbook", stream}}));
  ASSERT_TRUE(worker.ok()) << worker.error().message();
  for (const std::vector<sheetTable>* tables : {&*direct, &*worker}) {
    ASSERT_EQ(tables->size(), 4u);
    const sheetTable& t = (*tables)[0];
    EXPECT_EQ(t.Name, "数据");
    const std::vector<std::vector<std::string>> want = {
        {"名称", "abc", LongString()},
        {"2024/3/5", "12.3%", "1,234.50", "7", "1.5", "-3"},
        {},
        {"TRUE", "#DIV/0!", "42", "公式", "FALSE", "#N/A", "", "", "标签"},
    };
    EXPECT_EQ(Dense(t), want);
    EXPECT_EQ(t.left.rows, 25'001u);
    EXPECT_EQ(t.left.comments, 1u);
    EXPECT_EQ(t.left.drawings, 1u);
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ((*tables)[1].Name, "图表");
    EXPECT_TRUE((*tables)[1].left.not_cells);
    EXPECT_TRUE((*tables)[2].Rows.empty());
    EXPECT_EQ((*tables)[2].failure, "工作表无法读取，已跳过");
    EXPECT_EQ(Dense((*tables)[3]), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
    EXPECT_EQ((*tables)[3].failure, "工作表在第 2 行之后无法读取，只导入了前面的行");
  }
  EXPECT_EQ(sheetLeftOutReasons((*direct)[0]),
            (std::vector<std::string>{"工作表有 25001 行，只导入了前 20000 行", "工作表的 1 条批注未导入",
                                      "工作表中的 1 个图片、图表或图形未导入"}));
  EXPECT_EQ(log.size(), 2u);

  // The 1904 date system; a small workbook (in the mini stream).
  const std::string d1904 =
      MakeWorkbookStream(Globals(true), {{.name = u"a", .records = Rec(0x0203, At(0, 0, 1) + F64(45356))}});
  ASSERT_LT(d1904.size(), 4096u);
  Result<std::vector<sheetTable>> small = readXLS(MakeCfb({{"Workbook", d1904}}));
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(Dense((*small)[0]), (std::vector<std::vector<std::string>>{{"2028/3/6"}}));
}

// Excel 5.0/95 (BIFF5): 8-bit texts in the workbook's code page, the
// one-byte lengths of sheet names and formats.
TEST(XlsRead, Biff5TextsInTheirCodePage) {
  const std::string gbk_name = "\xCA\xFD\xBE\xDD";  // 数据
  const std::string gbk_text = "\xC3\xFB\xB3\xC6";  // 名称
  std::string sheet = Rec(0x0809, U16(0x0500) + U16(0x0010) + U32(0)) + Rec(0x0204, At(0, 0) + U16(4) + gbk_text) +
                      Rec(0x0203, At(0, 1, 1) + F64(0.5)) + Rec(0x0006, At(0, 2) + Special(1, 1) + U16(0) + U32(0)) +
                      Rec(0x000A, "");
  std::string globals = Rec(0x0809, U16(0x0500) + U16(0x0005) + U32(0)) + Rec(0x0042, U16(936)) +
                        Rec(0x041E, U16(164) + '\x04' + "0.0%") + Xf(0) + Xf(164);
  const size_t bound = 4 + 6 + 1 + gbk_name.size();
  const size_t offset = globals.size() + bound + 4;
  globals +=
      Rec(0x0085, U32(static_cast<uint32_t>(offset)) + '\0' + '\0' + static_cast<char>(gbk_name.size()) + gbk_name);
  globals += Rec(0x000A, "");
  Result<std::vector<sheetTable>> tables = xlsReadWorkbook(globals + sheet, nullptr);
  ASSERT_TRUE(tables.ok()) << tables.error().message();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].Name, "数据");
  EXPECT_EQ(Dense((*tables)[0]), (std::vector<std::vector<std::string>>{{"名称", "50.0%", "TRUE"}}));
}

// What the worker refuses, in the reply's words.
TEST(XlsRead, RefusalsSayWhy) {
  const std::string sig("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  const std::string sheet = MakeWorkbookStream(Globals(), {{.name = u"a", .records = Rec(0x0203, At(0, 0) + F64(1))}});
  std::string encrypted = sheet;
  encrypted.insert(20, Rec(0x002F, std::string(54, '\0')));  // FILEPASS right after the globals' BOF
  constexpr char kPassword[] = "该文件设有打开密码，无法读取；请在 Excel/WPS 中取消密码后再导入";
  constexpr char kNotWorkbook[] = "该文件不是 Excel 工作簿（可能是其它 Office 文档），无法按 .xls 导入";
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"no compound file", sig + std::string(4096, '\x5A'), kDamaged},
      {"a password-protected .xlsx", MakeCfb({{"EncryptionInfo", "x"}, {"EncryptedPackage", std::string(5000, 'x')}}),
       kPassword},
      {"a Word document", MakeCfb({{"WordDocument", std::string(5000, 'w')}}), kNotWorkbook},
      {"an encrypted workbook", MakeCfb({{"Workbook", encrypted}}), kPassword},
      {"no workbook records", MakeCfb({{"Workbook", std::string(5000, '\0')}}), kDamaged},
      {"a directory that loops",
       [&] {
         std::string b = MakeCfb({{"Workbook", sheet}});
         // The stream's entry names itself as its right sibling.
         const size_t dir = (static_cast<unsigned char>(b[0x30]) + 1) * 512;
         b.replace(dir + 128 + 0x48, 4, U32(1));
         return b;
       }(),
       kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<sheetTable>> tables = readXLS(c.bytes);
    ASSERT_FALSE(tables.ok());
    EXPECT_EQ(tables.error().message(), c.error);
  }
  // Excel 5.0/95 names its stream Book.
  Result<std::vector<sheetTable>> book = readXLS(MakeCfb({{"Book", sheet}}));
  ASSERT_TRUE(book.ok()) << book.error().message();
  EXPECT_EQ(Dense((*book)[0]), (std::vector<std::vector<std::string>>{{"1"}}));
}

// Damaged files, of the container and of the records, in this process:
// under the sanitizers a read out of bounds, an overflow or a leak fails.
TEST(XlsRead, MutatedFilesNeverTripTheReader) {
  std::vector<std::string> files, streams;
  for (const char* name : {"excel-libreoffice.xls", "excel-libreoffice-1904.xls"}) {
    Result<std::string> bytes = ReadFile(std::string(QEL_SOURCE_DIR) + "/tests/fixtures/excel/" + name);
    ASSERT_TRUE(bytes.ok());
    Result<cfbFile> f = cfbFile::Open(*bytes);
    ASSERT_TRUE(f.ok());
    Result<std::string> book = f->Read("Workbook");
    ASSERT_TRUE(book.ok());
    files.push_back(*bytes);
    streams.push_back(*book);
  }
  streams.push_back(MakeWorkbookStream(Globals(), {{.name = u"a", .records = Rec(0x0203, At(0, 0, 1) + F64(1))}}));
  size_t read = 0;
  Fuzz(files, 1500, [&](const std::string& bytes) {
    Result<cfbFile> f = cfbFile::Open(bytes);
    if (!f.ok()) return;
    Result<std::string> book = f->Read("Workbook");
    if (book.ok() && xlsReadWorkbook(*book, nullptr).ok()) ++read;
  });
  Fuzz(streams, 5000, [&](const std::string& stream) {
    if (xlsReadWorkbook(stream, nullptr).ok()) ++read;
  });
  EXPECT_GT(read, 0u);
}

TEST(XlsRead, AWorkerThatCrashesHangsOrTalksNonsenseFailsTheImportOnly) {
  struct Case {
    const char* job;
    std::optional<WorkerLimits> limits;
  } cases[] = {
      {"test.crash", std::nullopt},
      {"test.hang", WorkerLimits{.timeout = 300ms}},
      {"test.echo", std::nullopt},  // the file's bytes back: no framing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    ScopedWorkerSwap swap("xls", c.job, c.limits);
    Result<std::vector<sheetTable>> tables = readXLS("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 bytes");
    ASSERT_FALSE(tables.ok());
    EXPECT_EQ(tables.error().message(), kDamaged);
  }
}

}  // namespace
}  // namespace qel
