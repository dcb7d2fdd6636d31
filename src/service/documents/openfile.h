// Opening an attachment with the desktop's default application, and the
// detached start of outside programs that the reveal operations share.
//
// Programs are started from an argument vector (never a shell) through
// PATH, in a session of their own with standard input and output on
// /dev/null; a detached thread waits for each so that no finished child is
// left behind. The request does not wait.
#ifndef QEL_SERVICE_DOCUMENTS_OPENFILE_H_
#define QEL_SERVICE_DOCUMENTS_OPENFILE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// Starts argv[0] (looked up on PATH) with `argv`. The error of the start
// itself (no such program, no resources); the program's outcome is not
// looked at. `on_exit`, when given, runs on the waiting thread with the
// exit status once the program has ended.
Error StartDetached(const std::vector<std::string>& argv, std::function<void(int status)> on_exit = nullptr);

// Opens the attachment `href` as the page writes it (/attachments/2026/a.png,
// /attachments/files/2026/report.pdf, or without the prefix) with xdg-open.
// Refused before anything starts: a path the path rule refuses (its error),
// a missing file ("附件不存在: %s", the cleaned relative path), and, with
// "出于安全考虑，不支持直接打开该类型文件", anything but a regular file of an
// image or allowed attachment type without execute bits whose folder lies
// inside the vault (so no symbolic link, .desktop file, script or
// executable reaches the launcher). A failed start: "打开文件失败: %w".
Error OpenAttachment(const VaultSession& session, std::string_view href);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_OPENFILE_H_
