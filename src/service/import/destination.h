// Where an imported document and its pictures and files go, shared by the
// document importers (Markdown, PDF, Word):
//
//   the target folder     resolveImportTarget (at or under personal/post,
//                         an existing folder, plus a cleaned sub-folder that
//                         is made when missing);
//   the document path     importDocDestination (the upload's name, or
//                         "imported-<timestamp>", beside a folder of that
//                         name as "<name> (N).md");
//   the write-back        writeImportedDoc ("created", "updated" after a
//                         copy of the old text went to the trash, or
//                         "unchanged");
//   pictures and files    saveImageBytes and saveFileAsset, under the
//                         attachment folders of the year, never over an
//                         existing file.
//
// Errors are the catalogue's zh-CN texts; the routes translate them. What
// was made before a later step failed (a sub-folder, stored assets) stays.
#ifndef QEL_SERVICE_IMPORT_DESTINATION_H_
#define QEL_SERVICE_IMPORT_DESTINATION_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "service/import/import_result.h"

namespace qel {

struct VaultSession;

inline constexpr size_t kMaxImportImage = size_t{10} << 20;  // 10 MiB
inline constexpr size_t kMaxImportFile = size_t{50} << 20;   // 50 MiB

// Taken once per import: the local year ("2025", the year folder of the
// attachments) and the local time as "20250314-093005" (fallback names).
struct ImportStamp {
  std::string year;
  std::string timestamp;
};
ImportStamp ImportStampNow();

// The vault-relative folder the document goes to: `dst_dir` through
// SafeRelPath (its error unchanged), which must be personal/post or lie
// below it ("导入目标必须位于 personal/post 下") and be an existing folder
// inside the vault ("目标目录不存在: %s"; a link that leads out of the vault
// is refused as an illegal path), then sanitizeSubDir(`sub_dir`) below it,
// made with its parents when missing ("创建子目录失败: %w").
Result<std::string> resolveImportTarget(const VaultSession& session, std::string_view dst_dir,
                                        std::string_view sub_dir);

// `sub_dir` as a relative folder path: "\" read as "/", each part trimmed,
// empty parts, "." and ".." dropped, a part that is no valid new entry name
// replaced by its SanitizeBaseName (and dropped when that is empty).
//   " a / .. \\ b /.git/ c:d " -> "a/b/git/cd"
std::string sanitizeSubDir(std::string_view sub_dir);

// The document path chosen for an upload named `upload_name` in `target`.
struct DocDestination {
  std::string path;     // vault-relative
  bool exists = false;  // a regular file is there (the import replaces it)
};
// The base is the upload's last path element without its extension,
// trimmed; "imported-<timestamp>" when empty; its SanitizeBaseName when
// base + ".md" is no valid new entry name (ValidateNewEntryName). Where
// something other than a regular file holds target/base.md (a folder, or a
// link to one), the first free
// "base (N).md" for N up to 10000 ("目标目录同名文件过多: %s" beyond).
// Creates nothing.
Result<DocDestination> importDocDestination(const VaultSession& session, std::string_view target,
                                            std::string_view upload_name, std::string_view timestamp);

// Writes the imported text and returns the action: "unchanged" when the
// existing file holds exactly `text` (nothing written, nothing trashed);
// otherwise an existing file's text is first copied to the trash ("备份原文
// 档到回收站失败: %w") and the action is "updated"; "created" for a new file.
// The text is saved through SaveDoc (its error returned). An existing path
// is checked before it is read or copied: one that leads out of the vault
// through a link is refused and nothing of it is read.
// A text longer than a save can carry back (savableDocText) is cut first,
// and the cut named in `failures`: an import writes no document that the
// editor could not save again.
Result<std::string> writeImportedDoc(const VaultSession& session, const DocDestination& dest, std::string_view text,
                                     std::vector<ImportFailure>* failures);

// The body a document's save takes (the route's limit, router/routes.h).
inline constexpr size_t kMaxSaveBody = size_t{32} << 20;
// The part of `text` whose save body fits kMaxSaveBody: the text as
// JSON writes it (escapes counted), with room for its path and revision.
// All of it when it fits, else what ends at the last line break that does
// when that keeps three quarters of what fits, else at a character's end.
std::string_view savableDocText(std::string_view text);

// Stores image bytes under personal/attachments/<year>/ and returns the URL
// "/attachments/<year>/<file>". Refused: 0 bytes or more than 10 MiB
// ("图片大小非法"), a type not sniffed as PNG, JPEG, GIF, WebP or BMP
// ("非图片类型"). The file is named by the hint (ReadableBaseName, fallback
// "img-<timestamp>") with the sniffed type's extension, "-1", "-2", ...
// added while taken.
Result<std::string> saveImageBytes(const VaultSession& session, std::string_view bytes, std::string_view name_hint,
                                   const ImportStamp& stamp);

// Stores a downloaded file under personal/attachments/files/<year>/ and
// returns "/attachments/files/<year>/<file>". Its extension is
// attachmentExtOf(`address`), which must be an allowed attachment type
// ("附件类型不允许: %s"); 1 byte to 50 MiB ("附件大小非法"), content not
// examined; named by the hint (fallback "file-<timestamp>").
Result<std::string> saveFileAsset(const VaultSession& session, std::string_view bytes, std::string_view address,
                                  std::string_view name_hint, const ImportStamp& stamp);

// The lower-case extension, with its dot, of an address's decoded path
// (query and fragment left out) when it parses as a URL, else of the whole
// text: from the last "." after the last "/"; empty without one.
//   "https://h/Q3/report.PDF?x=1" -> ".pdf"
std::string attachmentExtOf(std::string_view address);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_DESTINATION_H_
