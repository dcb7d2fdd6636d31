/*
 * Turns the name and bytes of an attachment into a file with a readable name that is not yet
 * taken. ReadableBaseName cleans the given name, EnsureAttachmentYearDir checks and creates the
 * folder, and StoreUniqueFile creates and fills the file there. The folder must exist before
 * StoreUniqueFile runs, since opening a file does not create it. File calls go through
 * CurrentFileSystem, whose open and close report failure as a negative errno.
 */
#include "service/documents/attachment.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <string>

#include "common/fileio.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr size_t kSniffLen = 512;
constexpr size_t kMaxBaseRunes = 60;
constexpr int kMaxUniqueSuffix = 10000;

// Compared with a cleaned, lower-cased name, so entries must be in that form themselves.
constexpr std::array<std::string_view, 8> kGenericBaseNames = {
    "pasted", "image", "images", "img", "blob", "screenshot", "untitled", "未命名",
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Trims the end in both cases; front adds the beginning.
std::string_view TrimDashes(std::string_view s, bool front) {
  auto dash = [](char c) { return c == '-' || c == '_'; };
  if (front) {
    while (!s.empty() && dash(s.front())) s.remove_prefix(1);
  }
  while (!s.empty() && dash(s.back())) s.remove_suffix(1);
  return s;
}

// The last element of a path with "/" and "\" separators: trailing
// separators ignored, a drive name ("C:") dropped.
std::string_view LastElement(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  while (!name.empty() && IsSeparator(name.back())) name.remove_suffix(1);
  size_t i = name.size();
  while (i > 0 && !IsSeparator(name[i - 1])) --i;
  return name.substr(i);
}

}  // namespace

// Goes by the leading bytes and not by a file name. Empty means the format is not one of those
// tested.
std::string_view ImageExtByMIME(std::string_view head) {
  head = head.substr(0, kSniffLen);
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ".png";
  if (head.starts_with("\xFF\xD8\xFF")) return ".jpg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return ".gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr
  // throws when the offset is past the end.
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return ".webp";
  if (head.starts_with("BM")) return ".bmp";
  return {};
}

// Keeps letters, digits, "-" and "_", turns white space into "-" and drops the rest: "My plan
// (v2)" becomes "My-plan-v2". The result can be empty.
std::string SanitizeBaseName(std::string_view text) {
  std::string out;
  bool last_was_space_dash = false;
  while (!text.empty()) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(text, &len);
    const std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    if (r == '-' || r == '_' || (r != utf8::kRuneError && utf8::IsLetterOrDigit(r))) {
      out.append(raw);
      last_was_space_dash = false;
    } else if (utf8::IsSpace(r)) {
      // Dropped characters leave the flag alone, so "a & b" becomes "a-b" and not "a--b".
      if (!out.empty() && !last_was_space_dash) {
        out.push_back('-');
        last_was_space_dash = true;
      }
    }
  }
  std::string result(TrimDashes(out, /*front=*/true));
  // The limit counts code points, so no character is split. The cut can leave a dash at the end,
  // hence the second trim.
  if (utf8::RuneCount(result) > kMaxBaseRunes) {
    result = std::string(TrimDashes(utf8::TruncateRunes(result, kMaxBaseRunes), /*front=*/false));
  }
  // Must follow the trims, which would take the "_" off again.
  if (IsWindowsDeviceName(result)) result += '_';
  return result;
}

// Includes the dot and looks only at the last element: "a.b/c" has no extension, while ".png" is
// all extension.
std::string_view FileNameExt(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (IsSeparator(name[i - 1])) break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// Uses fallback when nothing readable is left, as for ".png", or when the whole name is a generic
// one, as for "image.png". "image-2.png" keeps its name.
std::string ReadableBaseName(std::string_view name, const std::string& fallback) {
  std::string_view base = LastElement(name);
  const std::string_view ext = FileNameExt(name);
  if (!ext.empty() && base.ends_with(ext)) base.remove_suffix(ext.size());
  const std::string clean = SanitizeBaseName(base);
  if (clean.empty()) return fallback;
  const std::string lower = utf8::ToLower(clean);
  for (std::string_view generic : kGenericBaseNames) {
    if (lower == generic) return fallback;
  }
  return clean;
}

std::string UniqueCandidateName(std::string_view base, int i, std::string_view ext) {
  std::string name(base);
  if (i > 0) name += "-" + std::to_string(i);
  name += ext;
  return name;
}

// Tries "plan.png", then "plan-1.png" up to "plan-10000.png". The caller owns the returned
// descriptor and must close it.
Result<UniqueFile> CreateUniqueFile(const std::string& folder, const std::string& base, std::string_view ext) {
  FileSystem& fs = CurrentFileSystem();
  for (int i = 0; i <= kMaxUniqueSuffix; ++i) {
    std::string name = UniqueCandidateName(base, i, ext);
    const std::string full = JoinPath(folder, name);
    // O_EXCL makes the existence test and the creation one step, so two simultaneous uploads
    // cannot get the same file.
    const int fd = fs.open(full, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) return UniqueFile{fd, std::move(name)};
    // Only a taken name is worth another try; other errors would most likely repeat.
    if (fd == -EEXIST) continue;
    return ErrnoError("open " + full, -fd);
  }
  return catalog::Errorf("service.error.can_t_do_it_q_generate_unique_filename_f321c2", base);
}

// Closes fd whatever happens, and removes the file on failure so that no partial attachment stays
// behind.
Error writeAndClose(int fd, const std::string& path, std::string_view bytes) {
  FileSystem& fs = CurrentFileSystem();
  Error err = WriteAll(fs, fd, bytes, path);
  const int closed = fs.close(fd);
  // A write error may surface only at close, so it counts too, but an earlier error is the one
  // reported.
  if (!err && closed < 0) err = ErrnoError("close " + path, -closed);
  if (err) fs.unlink(path);
  return err;
}

// The vault must be open, as session.vault is used without a test.
Result<std::string> EnsureAttachmentYearDir(const VaultSession& session, const std::string& root,
                                            std::string_view year) {
  const std::string folder = JoinPath(root, year);
  const VaultPaths& paths = session.vault->paths;
  // The check runs before EnsureDir, so a refused path creates no folder.
  Result<VaultPath> checked = CheckVaultPath(session, vaultRelOf(paths, folder), vaultRelOf(paths, root));
  if (!checked.ok()) return checked.error();
  if (Error err = EnsureDir(folder, 0755)) return err;
  return folder;
}

// Returns the name chosen, without the folder; it may differ from base + ext by a number.
Result<std::string> StoreUniqueFile(const std::string& folder, const std::string& base, std::string_view ext,
                                    std::string_view bytes) {
  Result<UniqueFile> created = CreateUniqueFile(folder, base, ext);
  if (!created.ok()) return created.error();
  if (Error err = writeAndClose(created->fd, JoinPath(folder, created->name), bytes)) return err;
  return std::move(created->name);
}

}  // namespace qel
