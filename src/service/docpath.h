// Vault-relative paths, entry names, document titles and content hashes.
//
// Every request names a file of the vault by a vault-relative path
// ("personal/post/notes/plan.md": "/" separators, no "." or ".." elements,
// no leading or trailing "/"). That canonical form is what the database
// stores, what replies carry and what the recent list, favourites and
// version history are keyed by. Nothing here touches the disk.
#ifndef QEL_SERVICE_DOCPATH_H_
#define QEL_SERVICE_DOCPATH_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

struct VaultPaths;
struct VaultSession;

// The canonical vault-relative form of a path as sent by the page, a chat
// tool or an importer, whatever separator it used:
//   personal\post\a.md, personal//post/./a.md, personal/post/x/../a.md
//     -> personal/post/a.md
// Refused with "非法路径: %s" (the path as sent): Windows-absolute paths
// (two leading separators, or "C:\", "C:/"), paths that clean to ".", ".."
// or begin with "../" or "/", and paths holding a NUL byte. Characters,
// extension and area are not checked; callers that need them do so.
Result<std::string> SafeRelPath(std::string_view path);

// The file-system path of a canonical vault-relative path: the vault root
// joined with it, cleaned. No check of its own: run SafeRelPath first.
// Empty when the vault has no root, so it never yields a bare relative
// name that would resolve against the working folder.
std::string GetDocFullPath(const VaultPaths& paths, std::string_view rel_path);
std::string GetDocFullPath(const VaultSession& session, std::string_view rel_path);

// `abs` relative to the vault root with "/" separators, cleaned; empty for
// the root itself and for paths outside the vault (lexically: links are not
// followed).
std::string vaultRelOf(const VaultPaths& paths, std::string_view abs);

// The file at `full` (GetDocFullPath of a path that passed SafeRelPath)
// must stay inside the vault once symbolic links are followed: a link in the
// vault that leads elsewhere must not let a request read or overwrite files
// outside it. Resolves the deepest folder on the way that exists (a write
// creates the rest below it) and, when the file itself is a link, its
// target; refuses with "非法路径: %s" (`path_as_sent`). Fills *st with the
// file's lstat, or leaves st_mode 0 when there is no file.
Error CheckInsideVault(const VaultSession& session, const std::string& full, std::string_view path_as_sent,
                       struct stat* st);

// Checks one bare entry name (a file or folder to create or rename). The
// first failing check gives the error:
//   empty                              "名称不能为空"
//   contains "/" or "\"                "名称不能包含路径分隔符"
//   begins with "."                    "名称不能以 . 开头"
//   contains < > : " | ? * or NUL      kInvalidNameCharsText (no id: the
//                                      text is sent as it is in every locale)
// The names stay valid on Windows, so a vault can move between systems.
// No trimming; device names (con), trailing dots and spaces and any length
// are accepted.
Error ValidateEntryName(std::string_view name);

// The text of the last ValidateEntryName check.
inline constexpr char kInvalidNameCharsText[] = "名称不能包含 < > : \" | ? * 字符";

// The title of a document: the first line that is not blank, when it reads
// "# " + title (trimmed of Unicode white space); otherwise `file_name` (the
// last element of its path) without a final ".md".
std::string extractTitle(std::string_view text, std::string_view file_name);

// The SHA-256 of the text's bytes as 64 lower-case hex digits: the
// content_hash of a document and the base of every other content hash.
std::string HashContent(std::string_view text);

}  // namespace qel

#endif  // QEL_SERVICE_DOCPATH_H_
