// Showing a vault file, or the vault's folder, in the desktop's file
// manager: the FileManager1 D-Bus call ShowItems for a file (through
// dbus-send), falling back to xdg-open of its folder when no file manager
// answers; xdg-open for the vault folder. Started detached from an argument
// vector, as openfile.h describes.
#ifndef QEL_SERVICE_DOCUMENTS_REVEAL_H_
#define QEL_SERVICE_DOCUMENTS_REVEAL_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// Errors: the path rule's; "文件不存在: %s" (the cleaned relative path);
// "启动文件管理器失败: %w" when nothing could be started.
Error RevealInFileManager(const VaultSession& session, std::string_view rel_path);

// Errors: "尚未打开任何仓库"; "仓库目录不存在: %s" (the root); "启动文件管理器失败: %w".
Error RevealVaultDir(const VaultSession& session);

// The file: URI of an absolute path, every byte but unreserved ones and "/"
// percent-encoded.
std::string FileURI(std::string_view path);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_REVEAL_H_
