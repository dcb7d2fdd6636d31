/*
 * Runs the export through the router with the file dialog and the print replaced by fakes. The
 * dialog takes its answers from a queue, and the print fetches the parked page through the real
 * route before it writes its file, so one request goes through both handlers. What the fakes were
 * given is kept in shown_, jobs_ and page_ for the tests to check. The failure cases aim at a file
 * that already exists, whose old contents show that nothing was written.
 */
#include "cmd/desktop/pdf_export.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cmd/desktop/window_fake.h"
#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "localize/catalog.h"

namespace qel {

namespace {

// The print writes `pdf_` to the job's file (or fails with `print_error_`)
// after reading the parked page through the route, as the print view does.
class PdfExportTest : public DesktopRoutesTest {
 protected:
  void SetUp() override {
    RegisterDesktopPdfRoutes(*router_, shell_);
    shell_.system.choose_file = [this](const FileDialogSpec& spec) -> Result<std::string> {
      shown_.push_back(spec);
      // With no answer queued the dialog returns an empty path, which the export takes as
      // cancelled.
      if (answers_.empty()) return std::string();
      std::string next = answers_.front();
      answers_.pop_front();
      return next;
    };
    shell_.system.print_pdf = [this](const PrintJob& job) -> Error {
      // Noted before anything can fail, so jobs_ also counts prints that end in an error.
      jobs_.push_back(job);
      const std::string prefix = "http://127.0.0.1:4242/api/desktop/print-page?id=";
      EXPECT_TRUE(job.url.starts_with(prefix)) << job.url;
      // As the print view: no cookie, the token in the query.
      page_ = Call("GET", job.url.substr(job.url.find("/api/")), "", /*with_token=*/false);
      // The error comes after the page was read and before the file is written, as in a print that
      // breaks off halfway.
      if (print_error_) return print_error_;
      return WriteFileAtomic(job.out, pdf_);
    };
    shell_.contact = &contact_;
  }

  Response Export(const std::string& name, const std::string& html) {
    return Call("POST", "/api/desktop/export-pdf", nlohmann::json({{"name", name}, {"html", html}}).dump());
  }

  // The port is the one the fake print expects in the job's address.
  VaultContactInfo contact_{4242, kToken};
  std::deque<std::string> answers_;
  std::vector<FileDialogSpec> shown_;
  std::vector<PrintJob> jobs_;
  Response page_;
  // Not a complete PDF; the export is expected to save these bytes unchanged.
  std::string pdf_ = "%PDF-1.5\n...";
  Error print_error_;
  ScopedTempDir dir_;
  // Replies in Chinese unless the request asks otherwise.
  ScopedTempDir config_;
  // An empty folder of its own, so no saved language from the machine can override LC_ALL.
  ScopedEnv config_home_{"QEL_CONFIG_HOME", config_.path()};
  ScopedEnv lang_{"LC_ALL", std::string("zh_CN.UTF-8")};
};

TEST_F(PdfExportTest, SavesThePrintUnderTheChosenName) {
  OpenWindow();
  // Given without an extension, so the path in the reply shows that ".pdf" was added.
  answers_ = {dir_.Sub("report")};
  const std::string html = "<!doctype html><html lang=\"zh-CN\"><body>报告</body></html>";
  Response res = Export(" 季度/报告: 终稿? ", html);
  EXPECT_EQ(Body(res), nlohmann::json({{"status", "saved"}, {"path", dir_.Sub("report.pdf")}}));
  EXPECT_EQ(*ReadFile(dir_.Sub("report.pdf")), pdf_);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "导出 PDF");
  // The outer spaces go first, then the slash, the colon and the question mark each become "-";
  // the inner space stays.
  EXPECT_EQ(shown_[0].name, "季度-报告- 终稿-.pdf");
  ASSERT_EQ(shown_[0].filters.size(), 1u);
  EXPECT_EQ(shown_[0].filters[0].pattern, "*.pdf");

  // The print view read the page: as posted, no script, not kept.
  EXPECT_EQ(page_.status, 200);
  EXPECT_EQ(page_.body, html);
  EXPECT_EQ(page_.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page_.Header("Cache-Control"), "no-store");
  EXPECT_NE(page_.Header("Content-Security-Policy").find("script-src 'none'"), std::string::npos);
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].ready_limit, std::chrono::seconds(25));
  EXPECT_EQ(jobs_[0].overall, std::chrono::seconds(120));
  EXPECT_FALSE(FileExists(jobs_[0].out));  // the print's own file went with its folder

  // Once the export is over, its page is gone.
  const std::string rest = jobs_[0].url.substr(jobs_[0].url.find("id=") + 3);
  // The id is what stands between "id=" and the next "&" of the address the print was given.
  Response gone = Call("GET", "/api/desktop/print-page?id=" + rest.substr(0, rest.find('&')));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "print page not found");
}

TEST_F(PdfExportTest, RefusalsCancelsAndFailuresWriteNothing) {
  // An Error is false when nothing went wrong, hence ASSERT_FALSE. This file is the witness for
  // the failures below.
  ASSERT_FALSE(WriteFileAtomic(dir_.Sub("old.pdf"), "old"));
  struct Case {
    std::string body;
    std::string reply;
  };
  // Before the window is up.
  EXPECT_EQ(Export("a", "<p>x</p>").body, R"({"status":"failed","error":"桌面窗口尚未就绪"})");
  OpenWindow();
  // Four ways of having no content: no JSON, only white space, a number in place of text, and no
  // html member.
  const std::vector<Case> cases = {
      {"not json", R"({"status":"failed","error":"导出内容为空"})"},
      {R"({"name":"a","html":"  \n "})", R"({"status":"failed","error":"导出内容为空"})"},
      {R"({"name":"a","html":7})", R"({"status":"failed","error":"导出内容为空"})"},
      {R"({"name":"a"})", R"({"status":"failed","error":"导出内容为空"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call("POST", "/api/desktop/export-pdf", c.body).body, c.reply) << c.body;
  // Each refusal so far came before the dialog was opened.
  EXPECT_TRUE(shown_.empty());

  // Exactly 32 MiB passes; a byte more does not.
  std::string big(size_t{32} << 20, 'x');
  // "cancelled" proves that the text got past the size check: the dialog opened and had no answer
  // queued.
  EXPECT_EQ(Export("a", big).body, R"({"status":"cancelled"})");
  EXPECT_EQ(shown_.size(), 1u);
  big.push_back('x');
  // One byte over the document limit is still well inside the 33 MiB allowed for the body, so the
  // answer is about the size and not about missing content.
  EXPECT_EQ(Export("a", big).body, R"({"status":"failed","error":"文档太大，无法导出"})");
  big.clear();

  // Cancelled: no job.
  EXPECT_EQ(Export("a", "<p>x</p>").body, R"({"status":"cancelled"})");
  EXPECT_TRUE(jobs_.empty());

  // A print that fails: its error in the request's language, nothing written.
  ScopedLogCapture cap;
  print_error_ = catalog::NewError("desktop.pdf.print_page_not_ready");
  answers_ = {dir_.Sub("old.pdf")};
  EXPECT_EQ(Export("a", "<p>x</p>").body, R"({"status":"failed","error":"打印页面未就绪"})");
  answers_ = {dir_.Sub("old.pdf")};
  // Built by hand to carry Accept-Language, which has to win over the Chinese environment; the
  // same print error then comes back in English.
  Response res = [&] {
    Request req;
    req.method = "POST";
    req.path = req.target = "/api/desktop/export-pdf";
    req.headers.emplace("Cookie", "qel_token=" + kToken);
    req.headers.emplace("Accept-Language", "en-US");
    req.headers.emplace("Host", "127.0.0.1:1");
    req.headers.emplace("Content-Type", "application/json");
    req.body = R"({"name":"a","html":"<p>x</p>"})";
    return router_->Handle(req);
  }();
  EXPECT_EQ(res.body, R"({"status":"failed","error":"Print page is not ready"})");
  EXPECT_EQ(*ReadFile(dir_.Sub("old.pdf")), "old");

  // A print that writes nothing, and a write that fails: the old file stays.
  print_error_ = Error();
  // The print now succeeds but leaves an empty file.
  pdf_ = "";
  answers_ = {dir_.Sub("old.pdf")};
  EXPECT_EQ(Body(Export("a", "<p>x</p>"))["error"], "打印结果为空");
  pdf_ = "%PDF-new";
  FaultyFileSystem faults;
  // Only the last step fails: the print's own file is named export.pdf, so this rule does not
  // touch it, and the rename onto the chosen file is refused.
  faults.FailRenamesTo("/old.pdf", ENOSPC);
  ScopedFileSystemOverride use(faults.fs());
  answers_ = {dir_.Sub("old.pdf")};
  const nlohmann::json failed = Body(Export("a", "<p>x</p>"));
  EXPECT_EQ(failed["status"], "failed");
  // Only the start is compared, since the text of the underlying error follows it.
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("写入文件失败: ")) << failed;
  EXPECT_EQ(*ReadFile(dir_.Sub("old.pdf")), "old");
}

TEST(PdfSuggestedNameTest, Table) {
  // In the long row the tab becomes one "-" and the six signs after "here" six more. The row of
  // dots and spaces is left empty by the trimming and gets the same placeholder as an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plans", "Plans.pdf"},
      {"  a/b:c? ", "a-b-c-.pdf"},
      {" . . ", "未命名文档.pdf"},
      {"", "未命名文档.pdf"},
      {"..x..", "x.pdf"},
      {"tab\there<|>*\"\\", "tab-here------.pdf"},
      {"计划 2026", "计划 2026.pdf"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(PdfSuggestedName(name), want) << name;
}

}  // namespace
}  // namespace qel
