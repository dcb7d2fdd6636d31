#include "service/documents/docpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/pathutil.h"
#include "common/tree_walk.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Absolute by the Windows rules: "\\server\share", "//x", "C:\x", "C:/x".
bool IsWindowsAbsolute(std::string_view p) {
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) return true;
  return p.size() >= 3 && p[1] == ':' && IsSeparator(p[2]);
}

Error IllegalPath(std::string_view path) { return catalog::Errorf("service.error.illegal_path_s_017175", path); }

bool IsWithin(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

Result<std::string> SafeRelPath(std::string_view path) {
  if (IsWindowsAbsolute(path)) return IllegalPath(path);
  // A NUL would cut the name short at the system call, so the file touched
  // would not be the one every check here and in the callers looked at.
  if (path.find('\0') != std::string_view::npos) return IllegalPath(path);
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string clean = CleanPath(slashed);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) {
    return IllegalPath(path);
  }
  return clean;
}

std::string GetDocFullPath(const VaultPaths& paths, std::string_view rel_path) {
  if (paths.DocumentDir.empty()) return std::string();
  return JoinPath(paths.DocumentDir, rel_path);
}

std::string GetDocFullPath(const VaultSession& session, std::string_view rel_path) {
  if (!session.vault) return std::string();
  return GetDocFullPath(session.vault->paths, rel_path);
}

Error ValidateEntryName(std::string_view name) {
  if (name.empty()) return catalog::NewError("service.error.name_cannot_be_empty_ca8984");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return catalog::NewError("service.error.name_cannot_contain_path_separator_862ec6");
  }
  if (name.front() == '.') {
    return catalog::NewError("service.error.the_name_cannot_start_with_467ad9");
  }
  // The characters Windows refuses in names, so the vault stays usable
  // there; NUL as well, which no system takes in a name.
  static constexpr std::string_view kForbidden("<>:\"|?*\0", 8);
  if (name.find_first_of(kForbidden) != std::string_view::npos) {
    return catalog::NewError("service.error.name_cannot_contain_characters_616140");
  }
  return Error();
}

bool IsWindowsDeviceName(std::string_view name) {
  // The names Windows keeps for its devices: no file can be named one of
  // them there, or opened under it.
  static constexpr std::string_view kDeviceNames[] = {"con", "prn", "aux", "nul"};
  static constexpr std::string_view kNumberedDevices[] = {"com", "lpt"};
  static constexpr std::string_view kDeviceDigits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "¹", "²", "³"};
  // Windows reads "NUL.txt", "nul.tar.gz" and "CON .md" as the device.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = utf8::AsciiLower(stem);
  for (std::string_view device : kDeviceNames) {
    if (lower == device) return true;
  }
  for (std::string_view device : kNumberedDevices) {
    if (!std::string_view(lower).starts_with(device)) continue;
    for (std::string_view digit : kDeviceDigits) {
      if (std::string_view(lower).substr(device.size()) == digit) return true;
    }
  }
  return false;
}

Error ValidateNewEntryName(std::string_view name, std::string_view ext) {
  if (Error err = ValidateEntryName(name)) return err;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return catalog::NewError("service.error.name_cannot_contain_control_characters_29005e");
    }
  }
  // Windows drops a trailing dot or space from a name, so the entry would
  // be another (or none) there.
  const char last = ext.empty() ? name.back() : ext.back();
  if (last == '.' || last == ' ') return catalog::NewError("service.error.name_cannot_end_with_a_dot_or_a_space_90273b");
  if (IsWindowsDeviceName(std::string(name) + std::string(ext))) {
    return catalog::Errorf("service.error.s_is_a_device_name_windows_reserves_eec3ad", name.substr(0, name.find('.')));
  }
  if (name.size() + ext.size() > kMaxEntryNameBytes) {
    return catalog::NewError("service.error.name_is_too_long_at_most_255_bytes_5cb2c7");
  }
  return Error();
}

namespace {

// `name` with `ext` cut from its end, when it ends with it.
std::string_view WithoutExt(std::string_view name, std::string_view ext) {
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return name;
}

}  // namespace

Error CheckNoCaseTwin(const std::string& dir, std::string_view name, std::string_view self, std::string_view ext) {
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) {
    // No folder there (nothing, or a file in the way that the creation
    // itself then fails on) holds no twin.
    if (const int err = ErrnoOf(entries.error()); err == ENOENT || err == ENOTDIR) return Error();
    return entries.error();
  }
  const std::string folded = utf8::FoldCase(name);
  std::string twin;
  for (const DirEntry& e : *entries) {
    if (e.name == name || e.name == self) continue;
    if (utf8::FoldCase(e.name) == folded) {
      twin = e.name;
      break;
    }
  }
  if (twin.empty()) return Error();
  return catalog::Errorf("service.error.this_folder_already_holds_s_names_may_not_diff_c4a8bc", WithoutExt(twin, ext));
}

Error CheckNewEntries(const std::string& base, std::string_view rel, std::string_view ext) {
  std::string dir = base;
  bool made = false;  // an element before this one does not exist yet
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view name = rel.substr(start, slash - start);
    const bool last = slash == rel.size();
    const std::string path = dir + "/" + std::string(name) + (last ? std::string(ext) : std::string());
    struct stat st;
    if (made || CurrentFileSystem().lstat(path, &st) != 0) {
      if (Error err = ValidateNewEntryName(name, last ? ext : std::string_view())) return err;
      // A folder made by this creation holds nothing yet.
      if (!made) {
        const std::string file_name = std::string(name) + (last ? std::string(ext) : std::string());
        if (Error err = CheckNoCaseTwin(dir, file_name, {}, last ? ext : std::string_view())) return err;
      }
      made = true;
    }
    dir = JoinPath(dir, name);
    start = slash + 1;
  }
  return Error();
}

Error ValidateNewEntryPath(std::string_view path, std::string_view ext) {
  if (path.find('\\') != std::string_view::npos) {
    return catalog::NewError("service.error.name_cannot_contain_path_separator_862ec6");
  }
  std::string_view last;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    last = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (last.empty() || last == "." || last == "..") return IllegalPath(path);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ValidateNewEntryName(last, ext);
}

Error CheckFolderDepth(std::string_view rel, bool folder, int below) {
  int folders = folder ? 1 : 0;
  for (char c : rel) folders += c == '/';
  if (rel.empty()) folders = 0;
  if (folders + below > kMaxFolderDepth) return catalog::Errorf("service.error.folders_can_be_nested_at_most_d_deep_494020", kMaxFolderDepth);
  return Error();
}

std::string_view DocAreaRelative(std::string_view rel) {
  for (std::string_view root : {std::string_view("personal/post"), std::string_view("system")}) {
    if (rel == root) return {};
    if (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/') return rel.substr(root.size() + 1);
  }
  return rel;
}

int FolderHeight(const std::string& dir, int limit) {
  if (limit <= 0) return 0;
  std::vector<std::string> subfolders;
  WalkOptions one_level;
  one_level.skip_hidden = false;
  one_level.strict = false;
  (void)WalkTree(dir, one_level, [&](const WalkEntry& e) {
    if (e.type == DT_DIR) subfolders.push_back(e.name);
    return WalkNext::kSkip;  // each subfolder is measured by its own call
  });
  int height = 0;
  for (const std::string& sub : subfolders) {
    height = std::max(height, 1 + FolderHeight(dir + "/" + sub, limit - 1));
    if (height >= limit) break;
  }
  return height;
}

Error ValidateNameLengths(std::string_view path, std::string_view ext) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const size_t len = (slash == std::string_view::npos ? path.size() : slash) - start;
    if (len + (slash == std::string_view::npos ? ext.size() : 0) > kMaxEntryNameBytes) {
      return catalog::NewError("service.error.name_is_too_long_at_most_255_bytes_5cb2c7");
    }
    if (slash == std::string_view::npos) return Error();
    start = slash + 1;
  }
}

std::string extractTitle(std::string_view text, std::string_view file_name) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utf8::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) {
      if (line.starts_with("# ")) return std::string(utf8::TrimSpace(line.substr(2)));
      break;  // only the first non-blank line counts
    }
    start = end + 1;
  }
  std::string_view name = file_name;
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

std::string vaultRelOf(const VaultPaths& paths, std::string_view abs) {
  if (paths.VaultRoot.empty()) return {};
  const std::string root = CleanPath(paths.VaultRoot);
  const std::string path = CleanPath(abs);
  if (root == "/") return path.size() > 1 ? path.substr(1) : std::string();
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
    return {};
  }
  return path.substr(root.size() + 1);
}

namespace {

// An element of canonical `rel` begins with ".": a name the tree and the
// scans hide, and no client names.
bool HasHiddenElement(std::string_view rel) {
  for (size_t start = 0; start < rel.size();) {
    if (rel[start] == '.') return true;
    const size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Where `full` lands once links are followed. A missing entry lands below
// the deepest entry on its way that exists (what a create would make has
// no links yet); when that one is a dangling link the resolve fails, as a
// create through it would follow it. The entry itself may be a dangling
// link: it lands where the link lies.
Result<std::string> ResolveLanding(const std::string& full, const struct stat& st) {
  if (st.st_mode != 0) {
    Result<std::string> real = RealPath(full);
    // A dangling link itself is harmless: reads fail, and a save replaces
    // the link rather than following it.
    if (!real.ok() && S_ISLNK(st.st_mode)) {
      Result<std::string> dir = RealPath(DirName(full));
      if (!dir.ok()) return dir.error();
      return JoinPath(*dir, BaseName(full));
    }
    return real;
  }
  std::string dir = full;
  std::string rest;
  for (;;) {
    const std::string up = DirName(dir);
    if (up == dir) return ErrnoError("resolve " + full, ENOENT);
    rest = rest.empty() ? BaseName(dir) : BaseName(dir) + "/" + rest;
    dir = up;
    struct stat dir_st;
    const int r = CurrentFileSystem().lstat(dir, &dir_st);
    if (r == 0) break;
    if (r != -ENOENT) return ErrnoError("lstat " + dir, -r);
  }
  Result<std::string> real = RealPath(dir);
  if (!real.ok()) return real.error();
  return JoinPath(*real, rest);
}

// The resolved vault root, kept per thread for the vault it was resolved
// for: it is asked on every request, and a vault's root stays where it is
// while the vault is open.
Result<std::string> RealRoot(const VaultSession& session) {
  struct Cached {
    uint64_t generation = 0;
    std::string dir;
    std::string real;
  };
  thread_local Cached cached;
  const std::string& dir = session.vault->paths.DocumentDir;
  if (cached.real.empty() || cached.generation != session.vault->generation || cached.dir != dir) {
    Result<std::string> real = RealPath(dir);
    if (!real.ok()) return real.error();
    cached = Cached{session.vault->generation, dir, std::move(real).value()};
  }
  return cached.real;
}

// The entry at `path` (below a resolved root) when no link lies anywhere
// on its way: its lstat, with one lookup instead of one per element. False
// when there is a link, nothing, or the system cannot tell.
bool StatWithoutLinks(const std::string& path, struct stat* st) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Past the seam: the seam has no lookup that refuses links on the way;
  // when this says nothing, the caller looks through the seam.
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0) return false;
  const bool ok = ::fstat(fd, st) == 0;
  ::close(fd);
  return ok;
}

constexpr std::string_view kBadPathIds[] = {
    "service.error.illegal_path_s_017175",
    "service.error.name_cannot_be_empty_ca8984",
    "service.error.name_cannot_contain_path_separator_862ec6",
    "service.error.the_name_cannot_start_with_467ad9",
    "service.error.name_cannot_contain_characters_616140",
    "service.error.name_cannot_contain_control_characters_29005e",
    "service.error.name_cannot_end_with_a_dot_or_a_space_90273b",
    "service.error.s_is_a_device_name_windows_reserves_eec3ad",
    "service.error.name_is_too_long_at_most_255_bytes_5cb2c7",
    "service.error.only_documents_folders_under_the_document_area_c_074a3b",
    "service.error.only_md_files_outside_hidden_folders_can_be_83623d",
    "service.error.not_a_document_s_7a6532",
};

}  // namespace

Result<VaultPath> CheckVaultPath(const VaultSession& session, std::string_view path, std::string_view area,
                                 std::string_view shown) {
  if (!session.vault || session.vault->paths.DocumentDir.empty()) return ErrVaultNotOpen();
  if (shown.empty()) shown = path;
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  if (HasHiddenElement(*rel)) return IllegalPath(shown);
  VaultPath out{*rel, GetDocFullPath(session, *rel)};
  Result<std::string> root = RealRoot(session);
  if (!root.ok()) return root.error();
  // The common case: an entry with no link on its way lies where its path
  // says, and is a link to nothing.
  const std::string direct = JoinPath(*root, *rel);
  const std::string wall = area.empty() ? *root : JoinPath(*root, area);
  if (StatWithoutLinks(direct, &out.st)) {
    if (!IsWithin(wall, direct)) return IllegalPath(shown);
    if (!S_ISREG(out.st.st_mode) && !S_ISDIR(out.st.st_mode)) return IllegalPath(shown);
    return out;
  }
  if (int r = CurrentFileSystem().lstat(out.full, &out.st); r < 0) {
    // A name longer than the file system takes is the request's fault.
    if (r == -ENAMETOOLONG) return catalog::NewError("service.error.name_is_too_long_at_most_255_bytes_5cb2c7");
    if (r != -ENOENT && r != -ENOTDIR) return ErrnoError("lstat " + out.full, -r);
    out.st = {};
  }
  Result<std::string> landed = ResolveLanding(out.full, out.st);
  if (!landed.ok()) {
    if (ErrnoOf(landed.error()) == ENOENT || ErrnoOf(landed.error()) == ENOTDIR) return IllegalPath(shown);
    return landed.error();
  }
  if (!IsWithin(wall, *landed)) return IllegalPath(shown);
  struct stat target = out.st;
  if (S_ISLNK(out.st.st_mode) && CurrentFileSystem().stat(out.full, &target) != 0) target = {};
  if (target.st_mode != 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) return IllegalPath(shown);
  return out;
}

bool IsBadPathError(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    for (std::string_view id : kBadPathIds) {
      if (e.id() == id) return true;
    }
  }
  return false;
}

}  // namespace qel
