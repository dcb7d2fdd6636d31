// The Word import: one uploaded .docx file becomes one Markdown document
// under personal/post (service/import/docx.h reads it,
// service/import/docx_markdown.h renders it), its embedded pictures stored
// as image attachments while it renders. A picture that cannot be stored is
// left out and listed in the result's failures; the rest is imported.
#ifndef QEL_SERVICE_IMPORT_WORD_H_
#define QEL_SERVICE_IMPORT_WORD_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "service/import/destination.h"
#include "service/import/docx.h"
#include "service/import/import_result.h"

namespace qel {

struct VaultSession;

inline constexpr int kMaxWordImages = 300;
inline constexpr size_t kMaxWordImageTotal = size_t{80} << 20;  // 80 MiB

// Imports the .docx `bytes` uploaded as `name` into `dst_dir`/`sub_dir`.
// Refused: an old binary .doc ("检测到 Word 97-2003 旧格式（.doc）..."), bytes
// that are no ZIP archive ("不是有效的 .docx 文件"), the parser's errors, a
// document without text or pictures ("未提取到任何内容（文档可能为空）", or
// why its body could not be read: a DOCTYPE, a body over 50 MiB unpacked);
// the errors of the target folder, the document path and the save
// unchanged. A body cut at 50 MiB that still has content is imported with
// a failure that says so; so are the page headers and footers that hold
// text and the comments, which the document leaves out. The parse stops
// with ctx's error once it ends.
Result<ImportResult> ImportWord(const Context& ctx, const VaultSession& session, std::string_view name,
                                std::string_view dst_dir, std::string_view sub_dir, std::string_view bytes);

// True when a paragraph of the body or of a table cell holds a picture,
// text that is not blank (breaks and tabs alone are no content) or a
// reference to a note that holds either.
bool docxHasContent(const docxDoc& doc);

// Stores the pictures of one import as the renderer meets them: each
// relationship id answered once (a picture used twice is stored once),
// the same bytes stored once, at most 300 pictures of at most 10 MiB and
// 80 MiB in all; a remote picture (an external http or https target) stays
// a reference. What is left out is listed in `failures`.
class docxImageSaver {
 public:
  docxImageSaver(const VaultSession& session, const docxDoc& doc, std::string base, ImportStamp stamp)
      : session_(session), doc_(doc), base_(std::move(base)), stamp_(std::move(stamp)) {}

  // The renderer's picture callback: the reference, or nothing.
  std::optional<std::string> save(const std::string& rel_id);

  int saved() const { return count_; }
  const std::vector<ImportFailure>& failures() const { return failures_; }

 private:
  std::string saveNew(const std::string& rel_id);
  // Logs and lists a picture left out; `url` is the target's last element.
  void fail(std::string_view target, std::string reason);

  const VaultSession& session_;
  const docxDoc& doc_;
  std::string base_;
  ImportStamp stamp_;
  std::map<std::string, std::string> by_digest_;  // SHA-256 hex -> reference
  std::map<std::string, std::string> answers_;    // relationship id -> reference, empty when left out
  int count_ = 0;
  size_t total_ = 0;
  std::vector<ImportFailure> failures_;
};

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_WORD_H_
