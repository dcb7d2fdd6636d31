/*
 * Lays a bundled file tree down as a sample vault in the global configuration folder, and maps
 * between locales and vault folders. The copy goes to a temporary sibling folder that is renamed
 * into place once complete, so a half-copied vault never stands under the final name. A folder
 * already there is returned untouched.
 */
#include "common/samplevault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/configdir.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"

namespace qel {

const Error ErrNoSampleVault = Error::New("no sample vault is bundled with this build");

namespace {

// The slash test keeps longer names apart: ".trashcan/x" begins with ".trash" but has 'c' at index
// 6, so it does not match.
bool HasPrefixDir(std::string_view rel, std::string_view dir) {
  return rel == dir || (rel.size() > dir.size() && rel.substr(0, dir.size()) == dir && rel[dir.size()] == '/');
}

Error CopySampleFile(std::string_view data, const std::string& target) {
  if (Error err = EnsureDir(DirName(target), 0755)) return err;
  FileSystem& fs = CurrentFileSystem();
  int fd = fs.open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return ErrnoError("open " + target, -fd);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = fs.write(fd, data.data() + off, data.size() - off);
    // File system calls return a negated errno, so an interrupted write must be caught before the
    // general failure test. A short write just moves off forward.
    if (n == -EINTR) continue;
    if (n < 0) {
      fs.close(fd);
      return ErrnoError("write " + target, static_cast<int>(-n));
    }
    off += static_cast<size_t>(n);
  }
  // Closing can report a late write error, so a failed close fails the copy too.
  if (int rc = fs.close(fd); rc < 0) return ErrnoError("close " + target, -rc);
  return Error();
}

// Removes a half-made copy; what cannot be removed is logged and left (a
// later run takes another name).
void RemoveCopy(const std::string& path) {
  if (Error err = RemoveTree(path)) QLOG("[sample-vault] could not remove %s: %v", path, err);
}

}  // namespace

std::string SampleVaultRootForLocale(std::string_view locale) {
  std::string dir = GlobalConfigDir();
  if (dir.empty()) return {};
  return JoinPath(dir, locale == "en-US" ? "sample_vault_en" : "sample_vault");
}

std::string SampleVaultLocale(std::string_view root) {
  // Without a configuration folder both sample roots are empty, and an empty root would otherwise
  // pass for "zh-CN".
  if (root.empty()) return {};
  if (root == SampleVaultRootForLocale("zh-CN")) return "zh-CN";
  if (root == SampleVaultRootForLocale("en-US")) return "en-US";
  return {};
}

bool SkipSampleEntry(std::string_view rel_in) {
  std::string rel(rel_in);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  if (rel == ".qel/qel.lock" || rel == ".qel/qel.lock.addr" || rel == ".qel/ui_config.yml" ||
      rel == ".qel/ai_config.yml") {
    return true;
  }
  if (rel.ends_with(".db-wal") || rel.ends_with(".db-shm")) return true;
  return HasPrefixDir(rel, ".versions") || HasPrefixDir(rel, ".trash");
}

Result<int> CopySampleTree(const FileTree& tree, const std::string& target) {
  if (Error err = EnsureDir(target, 0755)) return err;
  int count = 0;
  Error failed;
  tree.ForEachFile([&](std::string_view rel, std::string_view data) {
    // The callback cannot stop the walk, so after the first failure the remaining files are passed
    // over and that error is kept.
    if (failed || SkipSampleEntry(rel)) return;
    if (Error err = CopySampleFile(data, JoinPath(target, rel))) {
      failed = err;
      return;
    }
    ++count;
  });
  if (failed) return failed;
  return count;
}

Result<EnsuredSample> EnsureSampleVaultForLocale(std::string_view locale, const FileTree& tree) {
  const std::string root = SampleVaultRootForLocale(locale);
  if (root.empty()) return Error::New("sample vault: no global configuration folder");
  struct stat st;
  if (CurrentFileSystem().stat(root, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EnsuredSample{root, false};
    return Errorf("sample vault path %s exists but is not a directory", root);
  }
  // Asked only after the folder check, so a vault already in place works without a bundled tree.
  if (!tree.present()) return ErrNoSampleVault;
  const std::string tmp = root + ".tmp-" + std::to_string(::getpid());
  // Files left by an earlier process with the same id would otherwise end up in the new vault.
  RemoveCopy(tmp);
  Result<int> copied = CopySampleTree(tree, tmp);
  if (!copied.ok()) {
    RemoveCopy(tmp);
    return Errorf("copy sample vault: %w", copied.error());
  }
  // rename does not replace a folder that holds files, so a vault another process laid down
  // meanwhile stays and is used.
  if (int rc = CurrentFileSystem().rename(tmp, root); rc < 0) {
    Error err = ErrnoError("rename " + tmp + " " + root, -rc);
    RemoveCopy(tmp);
    if (IsDir(root)) return EnsuredSample{root, false};  // another process won the race
    return Errorf("place sample vault at %s: %w", root, err);
  }
  QLOG("[sample-vault] seeded %s (%d files)", root, *copied);
  return EnsuredSample{root, true};
}

}  // namespace qel
