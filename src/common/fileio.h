// File writes that do not lose data, and the seam they go through.
//
// Every call that touches the vault's files goes through a FileSystem: a
// plain struct of the primitive operations, every call a save makes
// included (the look at the file it replaces, the late close of that file,
// the writeback hint), the renames and removals of files, folders and
// trees (Rename, RemoveFile, RemoveDir, RemoveTree below), and the reads:
// stat and lstat, a folder's listing, a path's real form, a file's bytes
// (ReadFile, ReadDir, RealPath, WalkTree in common/tree_walk.h), and the
// same looks relative to an open folder (openat, fstatat, read_dir_fd). Production
// code uses the POSIX one; tests swap in a fake (common/fileio_fake.h)
// that makes a rename fail, the disk fill up or one path unreadable, and
// check that nothing was lost and no failure passed for success. Code
// under src/service, src/models, src/controller and src/router calls no
// rename, unlink, rmdir, tree removal, stat, folder read or realpath of
// its own (fileio_test.cpp checks); the few that must stay raw say why at
// the call.
//
// Errors built from an errno read "<action>: <errno text in lower case>"
// ("open /x/y: no such file or directory") and wrap a per-errno sentinel,
// so callers can test them with IsError(err, kErrNotExist) or ask
// ErrnoOf(err).
#ifndef QEL_COMMON_FILEIO_H_
#define QEL_COMMON_FILEIO_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

// One entry of a folder's listing: its name and the kind its folder entry
// gives (DT_REG, DT_DIR, DT_LNK, ..., or DT_UNKNOWN where the file system
// does not say).
struct DirEntry {
  std::string name;
  unsigned char type;
};

// The primitive operations. Each returns a negative errno on failure (never
// sets errno for the caller to read): open returns the fd, write the number of
// bytes written, the others 0 on success.
struct FileSystem {
  // open(2) with O_CLOEXEC added; `flags` carries the access and create bits.
  std::function<int(const std::string& path, int flags, mode_t mode)> open;
  // One write(2) call: may write less than n, or fail with -EINTR.
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  // rename(2): replaces `to` if it exists.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // renameat2(2) with RENAME_NOREPLACE: -EEXIST when `to` exists; -EINVAL or
  // -ENOSYS when the file system or kernel cannot do it (RenameNoReplace then
  // falls back to link + unlink).
  std::function<int(const std::string& from, const std::string& to)> rename_noreplace;
  // link(2): -EEXIST when `to` exists.
  std::function<int(const std::string& from, const std::string& to)> link;
  std::function<int(const std::string& path)> unlink;
  std::function<int(const std::string& path, mode_t mode)> mkdir;
  // rmdir(2): only an empty folder.
  std::function<int(const std::string& path)> rmdir;
  // Removes the folder `path` and everything in it, depth first, never
  // following a symbolic link (a link is removed, not what it leads to).
  // 0 when `path` does not exist; stops at the first entry it cannot
  // remove.
  std::function<int(const std::string& path)> remove_tree;
  // Opens the folder and fsyncs it, so renames and creations in it survive a
  // crash. A file system that cannot sync folders (EINVAL, ENOTSUP) counts
  // as success.
  std::function<int(const std::string& dir)> fsync_dir;
  std::function<int(const std::string& path, mode_t mode)> chmod;
  // stat(2) and lstat(2) into *st.
  std::function<int(const std::string& path, struct stat* st)> stat;
  std::function<int(const std::string& path, struct stat* st)> lstat;
  // The entries of the folder `path` into *out, "." and ".." left out, in
  // the order the folder gives them; opendir(3) and readdir(3).
  std::function<int(const std::string& path, std::vector<DirEntry>* out)> read_dir;
  // realpath(3) into *out: the absolute path with every link resolved.
  std::function<int(const std::string& path, std::string* out)> realpath;
  // The reads relative to an open folder, for walks that go by the
  // folders' own descriptors: a folder swapped for a link meanwhile is not
  // entered (O_NOFOLLOW), and no path is resolved again for each entry.
  // `dir` is a folder's descriptor or AT_FDCWD.
  // openat(2) with O_CLOEXEC added.
  std::function<int(int dir, const std::string& name, int flags)> openat;
  // fstatat(2) into *st; `flags` 0 or AT_SYMLINK_NOFOLLOW.
  std::function<int(int dir, const std::string& name, struct stat* st, int flags)> fstatat;
  // The entries of the open folder `fd` into *out, as read_dir gives them,
  // from its start: the descriptor stays open and may be read again (but
  // not by two threads at once).
  std::function<int(int fd, std::vector<DirEntry>* out)> read_dir_fd;
  // read(2) (may read less than n, or fail with -EINTR) and fstat(2) of a
  // descriptor open reads.
  std::function<ssize_t(int fd, void* buf, size_t n)> read;
  std::function<int(int fd, struct stat* st)> fstat;
  // sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts the writeback of
  // `n` bytes from `offset` without waiting for it (a hint).
  std::function<int(int fd, off_t offset, off_t n)> sync_file_range;
};

// The real POSIX file system.
FileSystem& DefaultFileSystem();

// The seam every write below goes through: DefaultFileSystem() unless a test
// has installed an override.
//
// Who may touch it: tests only, through ScopedFileSystemOverride, set before
// any worker thread that writes is started and removed after they are joined.
// Production code only reads it.
FileSystem& CurrentFileSystem();

// Installs `fs` as the current seam for the life of this object and restores
// the previous one afterwards, once every late close that a write left
// (see WriteFileAtomic) has run. Overrides nest; the object keeps its own
// copy of `fs`, but whatever `fs` captures (a fake) must outlive it.
class ScopedFileSystemOverride {
 public:
  explicit ScopedFileSystemOverride(FileSystem fs);
  ~ScopedFileSystemOverride();
  ScopedFileSystemOverride(const ScopedFileSystemOverride&) = delete;
  ScopedFileSystemOverride& operator=(const ScopedFileSystemOverride&) = delete;

 private:
  FileSystem fs_;
  FileSystem* previous_;
};

// --- Errors -----------------------------------------------------------------

// Sentinels for the errnos callers act on (their text is the errno's).
// Every error made by ErrnoError for that errno wraps the sentinel.
extern const Error kErrNotExist;    // ENOENT
extern const Error kErrExist;       // EEXIST (RenameNoReplace onto an existing name)
extern const Error kErrPermission;  // EACCES
extern const Error kErrNoSpace;     // ENOSPC
// ReadFile on a file larger than its limit.
extern const Error kErrFileTooLarge;
// ReadFile on anything but a regular file or a folder (a pipe, a device).
extern const Error kErrNotRegular;

// "<action>: <errno text>", e.g. ErrnoError("open /x/y", ENOENT) reads
// "open /x/y: no such file or directory". The result wraps the sentinel of
// `err`, so IsError and ErrnoOf recognise it through any later wrapping.
Error ErrnoError(std::string_view action, int err);

// The errno behind err (walking its causes), or 0 when it has none.
int ErrnoOf(const Error& err);

// --- Writes -----------------------------------------------------------------

// Replaces the file at `path` with `data` so that a reader (or a crash) sees
// either the old content or the new, never a mix:
//   a temporary ".<base>.tmp-<random>" in the same folder, created O_EXCL with
//   `mode` (less the umask), all of data written, fsync, close, rename over
//   the target, fsync of the folder.
// On a failure before the rename the temporary file is removed and the old
// target is untouched. Only a failing fsync of the folder is reported after
// the rename has happened (the new content is then in place but may not
// survive a crash). A symlink at `path` is replaced, not followed. A large
// file replaced is freed late: it is held open over the rename and closed
// by a task of the background executor, off the write.
// The folder must exist; see EnsureDir.
// Errors read "write <path>: <step>: <cause>".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Replaces several files of one folder (all paths must have the same
// folder part, else EXDEV) with one flush of the folder: every temporary
// file is written and fsynced first (all at once, through ParallelFor, so
// that their flushes share the disk's work), then each is renamed over its target
// in the order given, then the folder is fsynced. A failure before the
// first rename leaves every target untouched. A failure or a crash between
// renames leaves the earlier files new and the later ones old, so callers
// order the files so that every such state is sound (the data before the
// index that lists it). Errors as WriteFileAtomic's, for the file concerned.
struct AtomicFile {
  std::string path;
  std::string_view data;
};
Error WriteFilesAtomic(std::span<const AtomicFile> files, mode_t mode = 0644);

// Content made while it is written: the producer hands each piece to the
// function it is given, which appends it to the file; the first error
// (the producer's own, or a write's) ends the write. Large content is
// written by a task of the background executor while the producer goes on,
// so a write's error may reach the producer some pieces late.
using ContentSink = std::function<Error(std::string_view piece)>;
using ContentProducer = std::function<Error(const ContentSink& write)>;

// WriteFileAtomic in two halves, so that other work (the flush of another
// file, say) can go on between them: StageFileAtomic writes and flushes
// the temporary file; Commit renames it over the target and flushes the
// folder. A staged file dropped without Commit is removed, the target
// untouched.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Puts the content in place (once); errors as WriteFileAtomic's.
  Error Commit();
  // The same for a file that must not exist yet (a creation): when
  // something is at the path by now, nothing is replaced, the staged file
  // is removed and the error wraps kErrExist (RenameNoReplace).
  Error CommitNoReplace();

 private:
  friend Result<StagedFile> StageFileAtomic(const std::string&, std::string_view, mode_t);
  friend Result<StagedFile> StageFileAtomicFrom(const std::string&, const ContentProducer&, mode_t);
  void Drop();

  std::string path_;
  std::string temp_;  // empty once committed or dropped
};
Result<StagedFile> StageFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
Result<StagedFile> StageFileAtomicFrom(const std::string& path, const ContentProducer& produce, mode_t mode = 0644);

// True for the names of the temporary files the writes above make, which
// a write cut short (a crash, a kill) leaves behind: "." and a name, then
// ".tmp-" and 12 lower-case hex digits (".<base>.tmp-<suffix>",
// ".private-<base>.tmp-<suffix>").
bool IsAtomicTempName(std::string_view name);

// Writes all of `data` to the open `fd` through `fs`, going on after short
// writes and EINTR; errors name `name` ("write <name>: ...").
Error WriteAll(FileSystem& fs, int fd, std::string_view data, const std::string& name);

// Writes a file only the owner may read (secrets, tokens): creates the folder
// (and its parents) with mode 0700 when missing, tightens an existing folder
// that we own to 0700 (a symlink is left alone; for a bare name that is the
// working folder), then writes as
// WriteFileAtomic does with mode 0600 and a ".private-" temporary name.
Error WritePrivateFile(const std::string& path, std::string_view data);

// Creates `dir` and any missing parents with `mode` (less the umask),
// parents first. An existing folder (or a symlink to one) is fine; a file
// in the way fails with ENOTDIR. Each new folder is made durable by an fsync
// of its parent.
Error EnsureDir(const std::string& dir, mode_t mode = 0755);

// Renames `from` to `to` unless `to` already exists, in which case it fails
// with an error for which IsError(err, kErrExist) holds and neither name is
// touched. Uses renameat2(RENAME_NOREPLACE), or link + unlink where the file
// system lacks it. Folders involved are fsynced afterwards.
Error RenameNoReplace(const std::string& from, const std::string& to);

// Renames `from` to `to`, replacing whatever file `to` names (rename(2)),
// then flushes the folders involved as RenameNoReplace does. For the one
// rename that must land on an existing name: the same file under another
// letter case, a sidecar that follows its document. Errors read
// "rename <from>: <cause>".
Error Rename(const std::string& from, const std::string& to);

// Removes the file (or symlink) at `path`; a name that does not exist
// counts as removed. Errors read "remove <path>: <cause>".
Error RemoveFile(const std::string& path);

// Removes the empty folder `path` (rmdir(2)); a folder that is not empty
// fails with ENOTEMPTY. Errors read "remove <path>: <cause>".
Error RemoveDir(const std::string& path);

// Removes `path` and, when it is a folder, everything in it: a folder by
// the seam's remove_tree, anything else as RemoveFile does. Symbolic links
// are removed, never followed. A `path` that
// does not exist counts as removed. Stops at the first entry it cannot
// remove; what was removed before stays removed. Errors read
// "remove <path>: <cause>".
Error RemoveTree(const std::string& path);

// --- Reads ------------------------------------------------------------------

inline constexpr size_t kDefaultReadLimit = size_t{256} << 20;  // 256 MiB

// The whole content of `path`. A file larger than `max_size` bytes fails with
// an error that wraps kErrFileTooLarge (checked while reading too, so files
// that report no size, or grow, are caught). Only a regular file is read,
// opened without blocking: anything else fails at once (a folder with
// EISDIR, a pipe or a device with kErrNotRegular), never waits.
Result<std::string> ReadFile(const std::string& path, size_t max_size = kDefaultReadLimit);

// The entries of the folder `dir` ("." and ".." left out) in the order the
// folder gives them. Errors read "read <dir>: <cause>" and wrap the
// errno's sentinel (kErrNotExist for a missing folder).
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// realpath(3): `path` absolute, with every link resolved. Errors read
// "realpath <path>: <cause>".
Result<std::string> RealPath(const std::string& path);

// True when anything exists at `path`, a dangling symlink included (lstat):
// the question "would creating this name collide?".
bool FileExists(const std::string& path);

// True when `path` is a folder or a symlink to one (stat, follows links).
bool IsDir(const std::string& path);

}  // namespace qel

#endif  // QEL_COMMON_FILEIO_H_
