// The PDF import: one uploaded PDF becomes one Markdown document under
// personal/post (the layout rebuilt from the text reader's glyphs,
// service/import/pdf_layout.h) plus the PDF's pictures, stored as image
// attachments and placed after the text of the page that first shows them.
//
// The work has two halves, run one after the other, each with a time limit
// (20 s for the text, 40 s for the pictures): the text half opens the file
// with the PDF text reader (re-saved by qpdf first when the reader cannot
// open it) and rebuilds its pages; the picture half takes the pictures out
// with qpdf. The import stores the pictures a half returns, so a half that
// ran over its limit leaves nothing behind.
#ifndef QEL_SERVICE_IMPORT_PDF_H_
#define QEL_SERVICE_IMPORT_PDF_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "service/import/import_result.h"
#include "service/import/pdf_layout.h"
#include "service/import/pdf_processor.h"

namespace qel {

struct VaultSession;

// How the two halves run. The default runs each in a worker process of
// this executable; tests put in their own.
struct PdfHalves {
  std::chrono::milliseconds text_limit{20000};
  std::chrono::milliseconds image_limit{40000};
  // The text half of `bytes`: its page records, or its error. An error
  // whose id is the timeout message's when the limit passed. Both halves
  // stop with ctx's error once it ends.
  std::function<Result<std::vector<pdfPageMD>>(const Context& ctx, std::string_view bytes,
                                               std::chrono::milliseconds limit)>
      text;
  // The picture half; nothing when it failed or ran over its limit.
  std::function<Result<pdfPictures>(const Context& ctx, std::string_view bytes, std::chrono::milliseconds limit)>
      images;
};
const PdfHalves& DefaultPdfHalves();

// Imports the PDF `bytes` uploaded as `name` into `dst_dir`/`sub_dir`.
// Refused, when no page gave text and no picture was kept: an encrypted
// file ("该 PDF 已加密（需要密码），暂不支持导入"), any other failure of the
// text half ("无法解析 PDF：%w", wrapping it), or a file with nothing in it ("PDF 中未提取
// 到任何文字或图片..."). The errors of the target folder, the document path,
// the trash copy and the save unchanged; ctx's error once it ends (the
// halves' workers are stopped, nothing is written).
Result<ImportResult> ImportPDF(const Context& ctx, const VaultSession& session, std::string_view name,
                               std::string_view dst_dir, std::string_view sub_dir, std::string_view bytes,
                               const PdfHalves& halves = DefaultPdfHalves());

// The text half itself: the reader over the bytes, else over qpdf's
// re-saved copy when the reader cannot open them; a failure inside the
// reader or the layout is the error "PDF 文本解析异常: %v". A file neither
// opens is refused with the reader's reason, worded by the catalogue ("PDF
// 文件已损坏（%s）", "不是 PDF 文件（%s）", "使用了尚不支持的 PDF 功能（%s）",
// with the reader's own text), or the reader's encryption error. The
// reader's warnings (what it passed over) go into `warnings` when given,
// else to the log.
Result<std::vector<pdfPageMD>> extractPDFTextResilient(std::string_view bytes,
                                                       std::vector<std::string>* warnings = nullptr);
Result<std::vector<pdfPageMD>> readPDFPagesText(std::string_view bytes, std::vector<std::string>* warnings = nullptr);
bool isEncryptedPDFErr(const Error& err);

// The document: "# " and the upload's base name, then page by page the
// blocks and the page's pictures; a paragraph that a page break cut (no
// picture after it, no terminal character at its end) joined to the next
// page's first paragraph. Parts separated by a blank line, ending in "\n".
std::string buildPDFMarkdown(std::string_view upload_name, const std::vector<pdfPageMD>& pages,
                             const std::map<int, std::vector<std::string>>& pictures);

// The two halves as worker jobs ("pdf.text", "pdf.images"): the PDF's
// bytes in, the half's result in the encoding below out.
Result<std::string> PDFTextWorkerJob(std::string_view bytes);
Result<std::string> PDFImagesWorkerJob(std::string_view bytes);

// The results as the workers write them and the import reads them back;
// the reader's warnings travel with the text and are logged where it is
// read back.
std::string encodePdfTextResult(const Result<std::vector<pdfPageMD>>& result,
                                const std::vector<std::string>& warnings = {});
Result<std::vector<pdfPageMD>> decodePdfTextResult(std::string_view data);
std::string encodePdfPictures(const pdfPictures& pictures);
Result<pdfPictures> decodePdfPictures(std::string_view data);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_PDF_H_
