/*
 * Feeds hand-built multipart requests to the import steps and checks the status, the reply text
 * and what reached the importer. Most tests run RunImportSteps with the fixture's steps, whose
 * importer records its arguments in seen_ and returns a fixed result, so no real file is parsed.
 * The last test calls the Word route itself with uploads it must refuse.
 */
#include "controller/import.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/test_support.h"
#include "controller/reply.h"
#include "localize/catalog.h"
#include "localize/message.h"
#include "service/import/import_gate.h"
#include "service/import/import_gate_test_util.h"

namespace qel {
namespace {

// The import steps as a spreadsheet-like route would take them, with a
// stand-in importer that records what it was given.
class ImportStepsTest : public ::testing::Test {
 protected:
  ImportStepsTest() {
    steps_.kind = "excel";
    // Ten bytes let a test reach or pass the limit with a short string. The "10MB" in the texts
    // below is fixed wording and does not follow from this number.
    steps_.limit = 10;
    steps_.dst_required = false;
    steps_.takes_slot = true;
    steps_.missing_file = [](const Request& r) {
      return Message(LocaleOf(r), "api.import.missing_file_with_limit", {{"limit", "10MB"}});
    };
    steps_.bad_size = [](const Request& r) {
      return Message(LocaleOf(r), "api.import.invalid_size_with_limit", {{"limit", "10MB"}});
    };
    steps_.check_ext = [](const Request&, std::string_view name) {
      return std::string(name.ends_with(".xlsx") || name.ends_with(".csv") ? "" : "仅支持导入 .xlsx / .xls / .csv 文件");
    };
    // The lambda captures the fixture, so steps_ must not be used after the fixture is gone; as a
    // member, it is not.
    steps_.importer = [this](const Context&, const VaultSession&, std::string_view name, std::string_view dst,
                             std::string_view sub, std::string_view bytes) -> Result<ImportResult> {
      // The four values are joined with "|" so that one comparison shows both that the importer
      // ran and what it was given. It is recorded before the failure below, so a failing import
      // leaves its trace too.
      seen_ = std::string(name) + "|" + std::string(dst) + "|" + std::string(sub) + "|" + std::string(bytes);
      // This one name makes the importer fail, for the case that checks how its error is worded.
      if (name == "bad.csv") return catalog::NewError("service.error.image_size_invalid_f3f4e7");
      ImportResult r;
      r.asset_path = "Budget";
      r.kind = "sheet";
      r.action = "created";
      r.sheets = 2;
      return r;
    };
  }

  static Request Form(const std::string& filename, const std::string& content, const std::string& dst,
                      const std::string& lang = "zh-CN") {
    Request req;
    req.method = "POST";
    req.headers.emplace("Accept-Language", lang);
    req.parts.push_back({"dst_dir", "", "", dst});
    // The padding is there to show that sub_dir is trimmed: the importer must see "sub".
    req.parts.push_back({"sub_dir", "", "", "  sub  "});
    // An empty file name leaves the file part out altogether, which differs from a file with a
    // name and no content.
    if (!filename.empty()) req.parts.push_back({"file", filename, "application/octet-stream", content});
    return req;
  }

  // tmp_ comes first because config_ is initialized from its path.
  ScopedTempDir tmp_{"qel_import_route"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.path()};
  ImportSteps steps_;
  std::string seen_;
};

TEST_F(ImportStepsTest, ChecksInOrderWithTheirTexts) {
  Request oversized;
  oversized.body_too_large = true;
  Request oversized_en = oversized;
  oversized_en.headers.emplace("Accept-Language", "en-US");
  // Several rows have two faults to pin the order of the checks: an oversized request with a
  // required target still gets the size text, and an empty "notes.txt" gets the extension text.
  // The pair of 11 and exactly 10 bytes marks the edge of the limit, and "DATA.XLSX" shows that
  // the extension check ignores case. An empty error text marks the row expected to succeed.
  struct Case {
    const char* name;
    Request req;
    bool dst_required;
    int status;
    std::string error;
  } cases[] = {
      {"over the cap, target optional", oversized, false, 400, "文件大小非法（上限 10MB）"},
      {"over the cap, English", oversized_en, false, 400, "Invalid file size (10MB limit)"},
      {"over the cap comes before the fields", oversized, true, 400, "文件大小非法（上限 10MB）"},
      {"blank target, required", Form("a.csv", "x", "   "), true, 400, "请提供目标目录"},
      {"no file", Form("", "", "d"), false, 400, "未收到文件或文件超限（上限 10MB）"},
      {"extension", Form("notes.txt", "x", "d"), false, 400, "仅支持导入 .xlsx / .xls / .csv 文件"},
      {"extension before size", Form("notes.txt", "", "d"), false, 400, "仅支持导入 .xlsx / .xls / .csv 文件"},
      {"empty", Form("a.csv", "", "d"), false, 400, "文件大小非法（上限 10MB）"},
      {"one byte over", Form("a.csv", "12345678901", "d"), false, 400, "文件大小非法（上限 10MB）"},
      {"one byte over, English", Form("a.csv", "12345678901", "d", "en-US"), false, 400,
       "Invalid file size (10MB limit)"},
      {"importer refuses", Form("bad.csv", "x", "d", "en-US"), false, 400, "Import failed: Image size invalid"},
      {"exactly the limit, upper case", Form("DATA.XLSX", "1234567890", "  "), false, 200, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps_.dst_required = c.dst_required;
    Response res = RunImportSteps(c.req, steps_);
    EXPECT_EQ(res.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), c.error);
    }
  }
  // The successful row must stay last, because seen_ keeps the latest import. Its blank target
  // arrives as an empty string, while the file name keeps its capitals.
  EXPECT_EQ(seen_, "DATA.XLSX||sub|1234567890");
}

TEST_F(ImportStepsTest, SpreadsheetReplyMembers) {
  Response res = RunImportSteps(Form("budget.csv", "a,b", "Finance"), steps_);
  ASSERT_EQ(res.status, 200);
  // The body is compared as text, not parsed, so the order of the members is checked as well,
  // along with doc_path being sent when empty and failures being null when there are none.
  EXPECT_EQ(res.body, R"({"doc_path":"","asset_path":"Budget","kind":"sheet","action":"created","images":0,"files":0,)"
                      R"("sheets":2,"failures":null})");
}

// With every import slot taken, the import is refused with 503 and a text
// in the request's language, and the importer never runs; the failures an
// importer lists reach an English request in English.
TEST_F(ImportStepsTest, BusyAndFailureTexts) {
  {
    // With one slot and a wait of zero, holding that slot makes the requests below fail at once.
    // The enclosing block ends both the held slot and the changed limit before the second half,
    // whose import needs a slot.
    ScopedImportSlotLimit one(1, std::chrono::milliseconds(0));
    Result<ImportSlot> held = AcquireImportSlot(Context::Background());
    ASSERT_TRUE(held.ok());
    for (const auto& [lang, text] : {std::pair{"zh-CN", "服务器正忙于其它导入，请稍后再试"},
                                     std::pair{"en-US", "The server is busy with other imports; please try again in a moment"}}) {
      Response res = RunImportSteps(Form("a.csv", "x", "d", lang), steps_);
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), text);
    }
    EXPECT_EQ(seen_, "");
  }
  steps_.importer = [](const Context&, const VaultSession&, std::string_view, std::string_view, std::string_view,
                       std::string_view) -> Result<ImportResult> {
    ImportResult r;
    r.action = "created";
    // The first reason carries a number, so its translation has to keep the 2; the second is not a
    // text to translate and must come through unchanged.
    r.failures = {{"b.csv", "有 2 处字节无法按 GB18030 解码，已替换为 \xEF\xBF\xBD"}, {"x.png", "fixed text"}};
    return r;
  };
  Response res = RunImportSteps(Form("b.csv", "x", "d", "en-US"), steps_);
  ASSERT_EQ(res.status, 200);
  // Parsing into nlohmann::json sorts the members by name, so "reason" comes before "url" here
  // whatever their order in the reply.
  EXPECT_EQ(nlohmann::json::parse(res.body)["failures"].dump(),
            "[{\"reason\":\"2 byte sequence(s) could not be decoded as GB18030 and were replaced by \xEF\xBF\xBD\","
            "\"url\":\"b.csv\"},{\"reason\":\"fixed text\",\"url\":\"x.png\"}]");
}

// The Word route's own texts, in the request's language: an old .doc has
// its own refusal.
TEST_F(ImportStepsTest, WordRouteNamesAndSizes) {
  // All rows must be refused before the slot and the importer are reached. "Report.DOCX" passes
  // the extension check but is empty, so it gets the size text; "report.docx.zip" shows that the
  // end of the name decides, not a .docx inside it.
  struct Case {
    std::string filename;
    std::string content;
    std::string lang;
    std::string error;
  } cases[] = {
      {"old.doc", "x", "en-US",
       "The old Word 97-2003 format (.doc) is not supported yet: save the file as .docx in Word or WPS, then import it"},
      {"OLD.DOC", "x", "zh-CN", "暂不支持 Word 97-2003 旧格式（.doc），请用 Word/WPS 另存为 .docx 后再导入"},
      {"notes.txt", "x", "en-US", "Only .docx files can be imported"},
      {"report.docx.zip", "x", "zh-CN", "仅支持导入 .docx 文件"},
      {"Report.DOCX", "", "en-US", "Invalid file size (20MB limit)"},
      {"", "", "zh-CN", "未收到文件或文件超限（上限 20MB）"},
  };
  for (const Case& c : cases) {
    Response res = HandleImportWord(Form(c.filename, c.content, "personal/post", c.lang));
    EXPECT_EQ(res.status, 400) << c.filename;
    EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), c.error) << c.filename;
  }
}

}  // namespace
}  // namespace qel
