#include "service/import/xls.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/worker_process.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr char kDamaged[] = "解析 .xls 失败（文件可能损坏），建议用 Excel/WPS 另存为 .xlsx 后再导入";

TEST(XlsRead, TheWorkersAnswerIsCheckedAsItIsRead) {
  std::vector<sheetTable> tables(2);
  tables[0].Name = "销售";
  sheetBudget budget;
  ASSERT_FALSE(appendSheetRow(tables[0], {"", "甲", "乙"}, budget));
  ASSERT_FALSE(appendSheetRow(tables[0], {}, budget));
  ASSERT_FALSE(appendSheetRow(tables[0], {"1"}, budget));
  tables[1].Name = "第21张";
  tables[1].Skip = true;
  const std::string framed = xlsEncodeTables(tables, {"a log line"});
  std::vector<std::string> log;
  Result<std::vector<sheetTable>> back = xlsDecodeTables(framed, &log);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(log, std::vector<std::string>{"a log line"});
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(sheetTablesToWorkbook(*back).json, sheetTablesToWorkbook(tables).json);
  EXPECT_TRUE((*back)[1].Skip);
  EXPECT_EQ((*back)[1].Name, "第21张");
  EXPECT_TRUE((*back)[0].Rows[1].blank);
  // Every cut of the answer, and answers that break its rules, are refused.
  for (size_t n = 0; n < framed.size(); ++n) EXPECT_FALSE(xlsDecodeTables(framed.substr(0, n), nullptr).ok()) << n;
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string head = std::string("QXLS1\nT") + u32(1) + "x" + '\0' + u32(2);
  const std::string bad[] = {
      head + "C" + u32(2) + u32(0) + u32(1) + "a" + "E",                                  // row outside
      head + "C" + u32(0) + u32(256) + u32(1) + "a" + "E",                                // column outside
      head + "C" + u32(1) + u32(0) + u32(1) + "a" + "C" + u32(0) + u32(0) + u32(1) + "b" + "E",  // out of order
      head + "C" + u32(0) + u32(0) + u32(0) + "E",                                        // empty cell
      head + "E" + "more",
      std::string("QXLS1\nT") + u32(1) + "x" + '\0' + u32(20'001) + "E",
  };
  for (const std::string& b : bad) EXPECT_FALSE(xlsDecodeTables(b, nullptr).ok());
}

TEST(XlsRead, AFileFreeXLRefusesIsAParseError) {
  const std::string bytes = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4096, '\x5A');
  Result<std::vector<sheetTable>> tables = readXLS(bytes);
  ASSERT_FALSE(tables.ok());
  EXPECT_TRUE(tables.error().message().starts_with("解析 .xls 失败（FreeXL error ")) << tables.error().message();
  EXPECT_TRUE(tables.error().message().ends_with("），建议用 Excel/WPS 另存为 .xlsx 后再导入"));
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
