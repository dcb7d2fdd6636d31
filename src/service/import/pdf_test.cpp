#include "service/import/pdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/worker_process.h"
#include "common/worker_process_test_util.h"
#include "localize/catalog.h"
#include "localize/translate.h"
#include "pdfreader/pdf_test_support.h"
#include "service/import/destination.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using pdf::testing::BuildPdf;
using pdf::testing::Deflate;
using pdf::testing::StreamObj;

const std::string kPdfHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// A PDF of pages with one text line each; `images` are image XObject
// bodies drawn on the pages named by `on` (page numbers from 1).
std::string PdfOfLines(const std::vector<std::string>& lines, const std::vector<std::string>& images = {},
                    const std::vector<std::vector<int>>& on = {}) {
  const size_t n = lines.size();
  // 1 catalog, 2 pages, 3 font, then per page: page, content; then images.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", kPdfHelvetica};
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  const size_t firstImage = 4 + 2 * n;
  for (size_t i = 0; i < n; ++i) {
    std::string xobjects, draw;
    for (size_t k = 0; k < images.size(); ++k) {
      const auto& pages = k < on.size() ? on[k] : std::vector<int>{};
      if (std::find(pages.begin(), pages.end(), static_cast<int>(i + 1)) == pages.end()) continue;
      xobjects += "/Im" + std::to_string(k) + " " + std::to_string(firstImage + k) + " 0 R ";
      draw += "q 10 0 0 10 0 0 cm /Im" + std::to_string(k) + " Do Q ";
    }
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                   "/XObject << " + xobjects + ">> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objs.push_back(StreamObj("", "BT /F1 11 Tf 72 700 Td (" + lines[i] + ") Tj ET " + draw));
  }
  for (const std::string& im : images) objs.push_back(im);
  return BuildPdf(objs);
}

// A w x h 8-bit RGB image filled with one colour, Flate-compressed.
std::string PdfRgbImage(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  std::string px;
  for (int i = 0; i < w * h; ++i) px += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  return StreamObj("/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                       " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                   Deflate(px));
}

class PdfImportTest : public ::testing::Test {
 protected:
  PdfImportTest() { fs::create_directories(vault_.Full("personal/post/inbox")); }

  Result<ImportResult> Import(const std::string& bytes, const PdfHalves& halves = DefaultPdfHalves(),
                              const std::string& name = "季度.pdf") {
    return ImportPDF(Context::Background(), vault_.session(), name, "personal/post/inbox", "", bytes, halves);
  }
  std::string Doc(const ImportResult& r) { return ReadFile(vault_.Full(r.doc_path)).value_or("?"); }
  int Pictures() {
    int n = 0;
    const fs::path dir = vault_.paths().AttachmentsDir;
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // Halves that answer at once with the given results.
  static PdfHalves Fixed(Result<std::vector<pdfPageMD>> text, Result<pdfPictures> images) {
    PdfHalves h;
    h.text = [text](const Context&, std::string_view, std::chrono::milliseconds) { return text; };
    h.images = [images](const Context&, std::string_view, std::chrono::milliseconds) { return images; };
    return h;
  }

  TestVault vault_{"qel_pdf_import"};
};

TEST_F(PdfImportTest, CreatedThenUnchangedThenUpdatedWithPictures) {
  const std::string year = ImportStampNow().year;
  const std::string file = PdfOfLines({"First page text."});
  Result<ImportResult> r = Import(file);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->doc_path, "personal/post/inbox/季度.md");
  EXPECT_EQ(r->action, "created");
  EXPECT_EQ(r->images, 0);
  EXPECT_EQ(Doc(*r), "# 季度\n\nFirst page text.\n");
  r = Import(file);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->action, "unchanged");

  // With a picture shown on both pages: stored once, after page 1's text;
  // a second import stores it again under a new name, so the text changes.
  const std::string withPics =
      PdfOfLines({"First page text.", "Second page."}, {PdfRgbImage(2, 2, 200, 0, 0)}, {{1, 2}});
  r = Import(withPics);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->action, "updated");
  EXPECT_EQ(r->images, 1);
  EXPECT_EQ(Doc(*r), "# 季度\n\nFirst page text.\n\n![](/attachments/" + year + "/季度-1.png)\n\nSecond page.\n");
  r = Import(withPics);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->action, "updated");
  EXPECT_EQ(Doc(*r), "# 季度\n\nFirst page text.\n\n![](/attachments/" + year + "/季度-1-1.png)\n\nSecond page.\n");
  EXPECT_EQ(Pictures(), 2);
}

TEST_F(PdfImportTest, RefusalsAndTimedOutHalves) {
  const Error timeout = catalog::Errorf("service.error.text_extraction_timeout_possibly_abnormal_layout_b0fffb", "20s");
  struct Case {
    const char* name;
    PdfHalves halves;
    std::string error;  // empty: imported
    std::string english;
  } cases[] = {
      {"timed-out text without pictures", Fixed(timeout, pdfPictures{}),
       "无法解析 PDF：文本提取超时（可能是异常排版或字体，已超过 20s）",
       "Could not parse PDF: Text extraction took longer than 20s (the layout or fonts may be unusual)"},
      {"an encrypted file", Fixed(Error::New("encrypted PDF: invalid password"), pdfPictures{}),
       "该 PDF 已加密（需要密码），暂不支持导入", "The PDF is encrypted (it needs a password) and cannot be imported"},
      {"nothing in it", Fixed(std::vector<pdfPageMD>(3), Error::New("TIMEOUT after 40s")),
       "PDF 中未提取到任何文字或图片（可能是扫描件、纯图形排版或加密文档）",
       "No text or pictures could be read from the PDF (it may be a scan, laid out as images, or encrypted)"},
  };
  for (const Case& c : cases) {
    Result<ImportResult> r = Import("%PDF-1.7", c.halves);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // An English reply words the wrapped reason in English too.
    EXPECT_EQ(Translate("en-US", r.error().message()), c.english) << c.name;
  }
  EXPECT_FALSE(fs::exists(vault_.Full("personal/post/inbox/季度.md")));
}

// The halves run in worker processes: a text worker that hangs is killed
// at its limit and the import says so; one that dies is a parse failure;
// the server's process goes on either way.
TEST_F(PdfImportTest, AHungOrCrashedWorkerIsKilledAndReported) {
  const std::string pdf = PdfOfLines({"First page text."}, {}, {});
  {
    ScopedWorkerSwap hang("pdf.text", "test.hang", WorkerLimits{.timeout = std::chrono::milliseconds(300)});
    Result<ImportResult> r = Import(pdf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "无法解析 PDF：文本提取超时（可能是异常排版或字体，已超过 20s）");
  }
  {
    ScopedWorkerSwap crash("pdf.text", "test.crash");
    Result<ImportResult> r = Import(pdf);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("PDF 文本解析异常"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(vault_.Full("personal/post/inbox/季度.md")));
  Result<ImportResult> r = Import(pdf);  // the real workers again
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Doc(*r), "# 季度\n\nFirst page text.\n");
}

TEST_F(PdfImportTest, TimedOutTextKeepsThePictures) {
  // The text half gives up; the picture half's PNG lands on its page.
  const std::string year = ImportStampNow().year;
  pdfPictures pics;
  pics.pictures.push_back({2, encodePNG(std::string(3, '\x7f'), 1, 1, 3)});
  const Error timeout = catalog::Errorf("service.error.text_extraction_timeout_possibly_abnormal_layout_b0fffb", "20s");
  Result<ImportResult> r = Import("%PDF-1.7", Fixed(timeout, pics), "scan.pdf");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->images, 1);
  EXPECT_EQ(Doc(*r), "# scan\n\n![](/attachments/" + year + "/scan-1.png)\n");
}

// The objects of `objs` behind a cross-reference stream (W [1 4 2]) that
// also lists `junk` rows of the unknown type 7 after them.
std::string PdfWithXrefStream(const std::vector<std::string>& objs, int junk) {
  std::string out = "%PDF-1.7\n";
  std::string rows;
  auto row = [&](int type, uint32_t a, uint32_t b) {
    rows += static_cast<char>(type);
    for (int k = 3; k >= 0; --k) rows += static_cast<char>((a >> (8 * k)) & 0xFF);
    rows += static_cast<char>((b >> 8) & 0xFF);
    rows += static_cast<char>(b & 0xFF);
  };
  row(0, 0, 65535);
  for (size_t i = 0; i < objs.size(); ++i) {
    row(1, static_cast<uint32_t>(out.size()), 0);
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t self = objs.size() + 1;
  row(1, static_cast<uint32_t>(out.size()), 0);
  for (int k = 0; k < junk; ++k) row(7, 0xDEADBEEF, static_cast<uint32_t>(k));
  const size_t xref = out.size();
  out += std::to_string(self) + " 0 obj\n" +
         StreamObj("/Type /XRef /Size " + std::to_string(self + 1 + junk) + " /W [1 4 2] /Root 1 0 R", rows) +
         "\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A diagnostic of the reader never reaches the worker's answer: a file
// whose cross-reference stream has hundreds of rows of an unknown type is
// read past them (the rows go to the log), and a file nothing can open is
// refused with the reader's own reason, in both languages.
TEST_F(PdfImportTest, TheWorkersAnswerCarriesTheReadersWordsOnly) {
  const std::string noisy = PdfWithXrefStream(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
       kPdfHelvetica, StreamObj("", "BT /F1 11 Tf 72 700 Td (Read past the noise.) Tj ET")},
      400);
  {
    ScopedLogCapture log;
    Result<ImportResult> r = Import(noisy);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Doc(*r), "# 季度\n\nRead past the noise.\n");
    int rows = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find("[import] pdf reader: cross-reference stream: row of object") != std::string::npos) ++rows;
    }
    EXPECT_EQ(rows, static_cast<int>(pdf::Reader::kMaxWarnings));
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* zh;
    const char* en;
  } cases[] = {
      {"not a PDF", "GIF89a, not a PDF at all", "无法解析 PDF：不是 PDF 文件（invalid header）",
       "Could not parse PDF: not a PDF file (invalid header)"},
      {"no cross-reference at all",
       "%PDF-1.7\n%" + std::string(100, 'x') + "\n1 0 obj\n<< >>\nendobj\ntrailer\n<< >>\n%%EOF\n",
       "无法解析 PDF：PDF 文件已损坏（missing final startxref）",
       "Could not parse PDF: the file is damaged (missing final startxref)"},
  };
  for (const Case& c : cases) {
    Result<ImportResult> r = Import(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.zh) << c.name;
    EXPECT_EQ(Translate("en-US", r.error().message()), c.en) << c.name;
    EXPECT_EQ(Translate("zh-CN", r.error().message()), c.zh) << c.name;
  }
}

TEST(PdfMarkdownTest, PagesCarryParagraphsAndPictures) {
  auto page = [](std::vector<pdfMDBlock> b) { return pdfPageMD{std::move(b)}; };
  std::vector<pdfPageMD> pages = {
      page({{kPdfHeading, "## Title"}, {kPdfParagraph, "A paragraph that runs over the exam-"}}),
      page({{kPdfParagraph, "ple page break."}, {kPdfParagraph, "Ends here."}}),
      page({{kPdfParagraph, "No carry past pictures"}}),
      page({{kPdfList, "- item"}}),
      page({{kPdfParagraph, "carried onto a list"}}),
      page({{kPdfParagraph, "last one"}}),
  };
  std::map<int, std::vector<std::string>> pics = {{3, {"/attachments/2026/p-1.png"}}, {8, {"/attachments/2026/p-2.png"}}};
  EXPECT_EQ(buildPDFMarkdown("dir/报告 .pdf", pages, pics),
            "# 报告\n\n## Title\n\nA paragraph that runs over the example page break.\n\nEnds here.\n\n"
            "No carry past pictures\n\n![](/attachments/2026/p-1.png)\n\n- item\n\n"
            "carried onto a list last one\n\n![](/attachments/2026/p-2.png)\n");
  EXPECT_EQ(buildPDFMarkdown(".pdf", {page({{kPdfParagraph, "x"}})}, {}), "x\n");
}

TEST(PdfTextHalfTest, ResavesWhatTheReaderCannotOpen) {
  // AES-256 (which the reader does not decrypt) through qpdf's copy; a
  // file that needs a user password stays refused.
  Result<std::vector<pdfPageMD>> aes = extractPDFTextResilient(pdf::testing::Fixture("enc-aes-256.pdf"));
  ASSERT_TRUE(aes.ok()) << aes.error().message();
  ASSERT_FALSE(aes->empty());
  EXPECT_EQ(aes->front().blocks.front().md, "## Quarterly review");
  Result<std::vector<pdfPageMD>> user = extractPDFTextResilient(pdf::testing::Fixture("enc-user-rc4.pdf"));
  ASSERT_FALSE(user.ok());
  EXPECT_TRUE(isEncryptedPDFErr(user.error()));
  // A cross-reference table at the wrong offset: qpdf mends it.
  std::string broken = PdfOfLines({"Mended text."});
  const size_t at = broken.rfind("startxref\n") + 10;
  broken.replace(at, broken.find('\n', at) - at, "12");
  EXPECT_FALSE(readPDFPagesText(broken).ok());
  Result<std::vector<pdfPageMD>> mended = extractPDFTextResilient(broken);
  ASSERT_TRUE(mended.ok()) << mended.error().message();
  EXPECT_EQ(mended->at(0).blocks.at(0).md, "Mended text.");
  // The results survive the trip from a worker.
  Result<std::vector<pdfPageMD>> back = decodePdfTextResult(encodePdfTextResult(*mended));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(0).blocks.at(0).md, "Mended text.");
  back = decodePdfTextResult(encodePdfTextResult(user.error()));
  EXPECT_EQ(back.error().message(), user.error().message());
}

TEST(PdfImagesHalfTest, PicturesKeptConvertedAndBounded) {
  // 301 distinct pictures on page 1, one of them again on page 2; a JPEG
  // kept as it is; an image declaring more than 64 MiB of pixels skipped
  // before it is read; a 1-bit mask skipped.
  std::vector<std::string> images;
  std::vector<std::vector<int>> on;
  images.push_back(StreamObj("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                             "/Filter /DCTDecode",
                             "\xFF\xD8\xFF\xE0 not really a jpeg \xFF\xD9"));
  on.push_back({1});
  images.push_back(StreamObj("/Subtype /Image /Width 10000 /Height 10000 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                             "/Filter /FlateDecode",
                             Deflate("tiny")));
  on.push_back({1});
  images.push_back(
      StreamObj("/Subtype /Image /Width 8 /Height 1 /ImageMask true /BitsPerComponent 1", std::string(1, '\x55')));
  on.push_back({1});
  for (int i = 0; i < 301; ++i) {
    images.push_back(PdfRgbImage(1, 1, static_cast<unsigned char>(i % 256), static_cast<unsigned char>(i / 256), 9));
    on.push_back(i == 0 ? std::vector<int>{1, 2} : std::vector<int>{1});
  }
  pdfPictures got = extractPDFImages(PdfOfLines({"one", "two"}, images, on));
  EXPECT_EQ(got.note, "");
  ASSERT_EQ(got.pictures.size(), 300u);
  EXPECT_EQ(got.pictures[0].bytes.substr(0, 2), "\xFF\xD8");
  for (const pdfPicture& p : got.pictures) EXPECT_EQ(p.page, 1);
  EXPECT_EQ(got.pictures[1].bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The list survives the trip from a worker.
  Result<pdfPictures> back = decodePdfPictures(encodePdfPictures(got));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->pictures.size(), 300u);
  EXPECT_EQ(back->pictures[299].bytes, got.pictures[299].bytes);
  EXPECT_FALSE(decodePdfPictures("QPIC\x00\x00").ok());
  // A file qpdf cannot read at all gives no picture and a note.
  EXPECT_FALSE(extractPDFImages("not a pdf").note.empty());
}

// A page tree 100,000 levels deep (a hostile file): both halves walk it
// with stacks of their own, so neither overflows the worker's stack; the
// pages below the depth bound are not read, the shallow page is.
TEST(PdfHalvesTest, APageTreeTooDeepToRecurseInto) {
  constexpr int kDepth = 100'000;
  const int chain = 6, leaf = chain + kDepth, images = leaf + 2;
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R " + std::to_string(chain) + " 0 R] /Count 2 >>",
      kPdfHelvetica,
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> /XObject << /Im0 " +
          std::to_string(images) + " 0 R >> >> /Contents 5 0 R >>",
      StreamObj("", "BT /F1 11 Tf 72 700 Td (Shallow page.) Tj ET q 10 0 0 10 0 0 cm /Im0 Do Q"),
  };
  for (int i = 0; i < kDepth; ++i) {
    objs.push_back("<< /Type /Pages /Kids [" + std::to_string(chain + i + 1) + " 0 R] /Parent " +
                   std::to_string(i == 0 ? 2 : chain + i - 1) + " 0 R /Count 1 >>");
  }
  objs.push_back("<< /Type /Page /Parent " + std::to_string(leaf - 1) +
                 " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Im1 " + std::to_string(images + 1) +
                 " 0 R >> >> /Contents " + std::to_string(leaf + 1) + " 0 R >>");
  objs.push_back(StreamObj("", "BT /F1 11 Tf 72 700 Td (Deep page.) Tj ET q 10 0 0 10 0 0 cm /Im1 Do Q"));
  objs.push_back(PdfRgbImage(1, 1, 200, 0, 0));
  objs.push_back(PdfRgbImage(1, 1, 0, 200, 0));
  const std::string bytes = BuildPdf(objs);

  Result<std::vector<pdfPageMD>> text = extractPDFTextResilient(bytes);
  ASSERT_TRUE(text.ok()) << text.error().message();
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->at(0).blocks.at(0).md, "Shallow page.");
  for (size_t i = 1; i < text->size(); ++i) EXPECT_TRUE(text->at(i).blocks.empty()) << i;
  pdfPictures pics = extractPDFImages(bytes);
  EXPECT_EQ(pics.note, "");
  ASSERT_EQ(pics.pictures.size(), 1u);
  EXPECT_EQ(pics.pictures[0].page, 1);
}

}  // namespace
}  // namespace qel
