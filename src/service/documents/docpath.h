// Vault-relative paths, entry names and document titles. The content hash
// (common/content_hash.h) is included here for the many callers of both.
//
// Every request names a file of the vault by a vault-relative path
// ("personal/post/notes/plan.md": "/" separators, no "." or ".." elements,
// no leading or trailing "/"). That canonical form is what the database
// stores, what replies carry and what the recent list, favourites and
// version history are keyed by. Only the checks of entries on disk
// (CheckVaultPath, CheckNoCaseTwin, CheckNewEntries) touch it.
#ifndef QEL_SERVICE_DOCUMENTS_DOCPATH_H_
#define QEL_SERVICE_DOCUMENTS_DOCPATH_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/content_hash.h"  // HashContent, ContentHasher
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

// A path from outside (a request, a tool call), checked before anything is
// done with it: what CheckVaultPath found.
struct VaultPath {
  std::string rel;    // canonical, as SafeRelPath gives it
  std::string full;   // GetDocFullPath(rel)
  struct stat st {};  // lstat of the entry; st_mode 0 when nothing is there
};

// The one check every route that takes a path or a name runs before any
// effect, reads and writes alike (both ends of a move or rename):
//   - SafeRelPath, whose error is returned unchanged;
//   - no element begins with "." (the database, the trash, the versions,
//     ".git", order files and tag sidecars are never named by a client);
//   - once symbolic links are followed, the entry (or, for one to create,
//     the deepest folder on the way that exists) lies inside `area`, a
//     canonical folder of the vault ("personal/post"), or the vault itself
//     when `area` is empty; a link that leads elsewhere must not let a
//     request read, write or move anything outside;
//   - what is there is a regular file or a folder (or a link to one): a
//     pipe or a device would hold a reader forever.
// Refusals read "非法路径: %s" with `shown` (the path as sent when empty).
// The area's own lexical test (its message) stays with the caller.
Result<VaultPath> CheckVaultPath(const VaultSession& session, std::string_view path, std::string_view area = {},
                                 std::string_view shown = {});

// True when `err`, or one it wraps, is a refusal of a path as sent by the
// client (CheckVaultPath, SafeRelPath, ValidateEntryName and the area
// tests): a fault of the request, never of the server.
bool IsBadPathError(const Error& err);

// Checks one bare entry name (a file or folder to create, rename or read).
// The first failing check gives the error:
//   empty                              "名称不能为空"
//   contains "/" or "\"                "名称不能包含路径分隔符"
//   begins with "."                    "名称不能以 . 开头"
//   contains < > : " | ? * or NUL      "名称不能包含 < > : \" | ? * 字符"
// No trimming; device names (con), trailing dots and spaces and any length
// are accepted: names already in the vault stay usable.
Error ValidateEntryName(std::string_view name);

// Checks the name a person gives a new or renamed entry, whose file is
// named `name` + `ext` (the extension it gets): ValidateEntryName, then
//   a control character (U+0000 to U+001F, U+007F)   "名称不能包含控制字符"
//   a trailing dot or space (of name + ext)          "名称不能以点或空格结尾"
//   a device name Windows reserves, with any
//   extension: CON, PRN, AUX, NUL, COM1-9, LPT1-9
//   (also COM¹²³, LPT¹²³), in any letter case, the
//   part before the first dot trimmed of spaces      "“%s”是 Windows 保留的设备名…"
//   more than 255 bytes with `ext`                   "名称过长（最多 255 字节）"
// so that the vault stays usable when synced to Windows. No trimming.
Error ValidateNewEntryName(std::string_view name, std::string_view ext = {});

// True when Windows reads `name` as one of its devices (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, COM¹²³, LPT¹²³, in any letter case): so does it
// with any extension and with spaces before the first dot ("nul.md",
// "Con .txt").
bool IsWindowsDeviceName(std::string_view name);

// The longest entry name, in bytes.
inline constexpr size_t kMaxEntryNameBytes = 255;

// How deep folders may be nested below an area's root (the document area,
// a library's folder): what the trees show. Deeper is refused for what is
// made or moved there, and the listings stop at this depth.
inline constexpr int kMaxFolderDepth = 32;

// Refuses ("文件夹最多只能嵌套 %d 层") an entry at `rel` below an area's root
// ("/"-separated; a folder when `folder`, else an item whose last element
// is its name) with `below` more levels of folders inside it, when that
// puts a folder deeper than kMaxFolderDepth.
Error CheckFolderDepth(std::string_view rel, bool folder, int below = 0);

// `rel` (vault-relative) below the root of its documents' area: without a
// leading "personal/post/" or "system/".
std::string_view DocAreaRelative(std::string_view rel);

// The levels of folders below the folder `dir` (0 for one without
// subfolders), counted up to `limit`; links are not followed.
int FolderHeight(const std::string& dir, int limit = kMaxFolderDepth + 1);

// Refuses a new entry `name` in the folder `dir` (a file-system path) that
// holds an entry whose name differs from it only in letter case (FoldCase),
// other than `self` (the entry a rename gives another case of its own
// name): "此文件夹中已有“%s”，名称不能仅大小写不同" with that entry's name,
// `ext` cut from its end. Synced to a system that ignores case, one would
// replace the other. One listing of `dir`; a folder that does not exist
// holds nothing.
Error CheckNoCaseTwin(const std::string& dir, std::string_view name, std::string_view self = {},
                      std::string_view ext = {});

// Checks the entries a creation of `rel` (canonical, "/"-separated, below
// the existing folder `base`, a file-system path; its last element's file
// gets `ext`) would make: the elements that do not exist yet. Each must
// pass ValidateNewEntryName, and the first of them CheckNoCaseTwin in its
// folder. Elements that exist are not looked at again. One lstat per
// element and one listing.
Error CheckNewEntries(const std::string& base, std::string_view rel, std::string_view ext = {});

// Checks the path of an entry to create, as sent: it must be canonical
// already, for a cleaning would put the entry somewhere other than where
// its sender meant (personal/post/a/../../../README.md is the vault's own
// README.md). Refused with "非法路径: %s": an empty element (a leading,
// trailing or doubled "/") or a "." or ".." element; with the separator
// text: a backslash. Its last element (`ext` appended) must then pass
// ValidateNewEntryName. SafeRelPath and the caller's other checks still
// apply.
Error ValidateNewEntryPath(std::string_view path, std::string_view ext = {});

// Refuses, with the too-long text, a path one of whose elements (the last
// with `ext` appended) is longer than kMaxEntryNameBytes: no such entry can
// exist, so the check holds for a path to read or replace as well.
Error ValidateNameLengths(std::string_view path, std::string_view ext = {});

// The title of a document: the first line that is not blank, when it reads
// "# " + title (trimmed of Unicode white space); otherwise `file_name` (the
// last element of its path) without a final ".md".
std::string extractTitle(std::string_view text, std::string_view file_name);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCPATH_H_
