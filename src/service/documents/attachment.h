// Attachments: where files that enter the vault from outside are kept, the
// image types they may have, and readable, safe, never-overwriting names.
//
//   personal/attachments/<year>/        images, "/attachments/<year>/<name>"
//   personal/attachments/files/<year>/  other files, "/attachments/files/<year>/<name>"
//
// The year is the local year at the moment of storing; whoever stores the
// file creates the year folder. Attachments are written in place, mode 0644.
#ifndef QEL_SERVICE_DOCUMENTS_ATTACHMENT_H_
#define QEL_SERVICE_DOCUMENTS_ATTACHMENT_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

struct VaultSession;

// The stored extension (".png", ".jpg", ".gif", ".webp", ".bmp") of the image
// type sniffed from the first bytes of `head` (at most 512 are looked at);
// empty when the bytes are not one of those five types.
std::string_view ImageExtByMIME(std::string_view head);

// A base name safe for every file system: letters, decimal digits, "-" and
// "_" kept, each run of white space after something kept becomes one "-",
// everything else dropped; "-" and "_" trimmed from both ends; at most 60
// code points; "_" after a device name Windows reserves ("con" -> "con_",
// IsWindowsDeviceName). May be empty.
std::string SanitizeBaseName(std::string_view text);

// The extension of a file name: from its last "." on, unless a "/" or "\"
// follows that dot; empty when there is none.
std::string_view FileNameExt(std::string_view name);

// The sanitised base of `name` (last path element, extension removed), or
// `fallback` unchanged when that is empty or one of the generic names
// ("pasted", "image", "screenshot", "untitled", ...).
std::string ReadableBaseName(std::string_view name, const std::string& fallback);

// A new empty file in `folder` (which must exist), created exclusively with
// mode 0644 as base + ext, else base-1 + ext, ... base-10000 + ext.
struct UniqueFile {
  int fd = -1;       // open for writing; the caller closes it
  std::string name;  // the chosen file name, without the folder
};
// Fails at once with the file system's error for anything but a taken name,
// and with "无法为 %q 生成唯一文件名" when all 10,001 are taken.
Result<UniqueFile> CreateUniqueFile(const std::string& folder, const std::string& base, std::string_view ext);

// The i-th candidate name of CreateUniqueFile: base + ext for 0, else
// base + "-" + i + ext.
std::string UniqueCandidateName(std::string_view base, int i, std::string_view ext);

// Writes all of `bytes` to the open file `fd` (at `path`) and closes it;
// when the write or the close fails, the file is removed and that error
// returned, so a failed store leaves no partial attachment.
Error writeAndClose(int fd, const std::string& path, std::string_view bytes);

// The folder <root>/<year> of an attachment folder (`root` is the vault's
// AttachmentsDir or AttachmentFilesDir), made with its parents (0755) when
// missing. Refused ("非法路径: %s") when it would lie outside `root` once
// symbolic links are followed, whatever links in the vault lead to.
Result<std::string> EnsureAttachmentYearDir(const VaultSession& session, const std::string& root,
                                            std::string_view year);

// Stores `bytes` in `folder` as a new file of CreateUniqueFile's naming
// and returns the name chosen.
Result<std::string> StoreUniqueFile(const std::string& folder, const std::string& base, std::string_view ext,
                                    std::string_view bytes);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_ATTACHMENT_H_
