// Test-only: a FileSystem that fails on cue.
//
//   FaultyFileSystem fake;
//   fake.FailNthRename(1, EIO);
//   ScopedFileSystemOverride use(fake.fs());
//   EXPECT_FALSE(WriteFileAtomic(path, "new").ok());
//
// A read fault is staged on one path:
//
//   fake.FailPath(FaultyFileSystem::Op::kReadDir, tmp.Sub("notes"), EIO);
//
// Every call goes to the wrapped file system (the real one by default) unless
// a fault is armed for it. Thread-safe; the fake must outlive every seam made
// by fs().
#ifndef QEL_COMMON_FILEIO_FAKE_H_
#define QEL_COMMON_FILEIO_FAKE_H_

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/fileio.h"

namespace qel {

class FaultyFileSystem {
 public:
  enum class Op {
    kOpen,
    kWrite,
    kFsync,
    kClose,
    kRename,
    kRenameNoReplace,
    kLink,
    kUnlink,
    kMkdir,
    kRmdir,
    kRemoveTree,
    kFsyncDir,
    kChmod,
    kStat,
    kLstat,
    kSyncFileRange,
    kReadDir,
    kRealpath,
    kRead,
    kFstat,
    kOpenAt,
    kFstatAt,
    kReadDirFd,
  };
  static constexpr size_t kOpCount = static_cast<size_t>(Op::kReadDirFd) + 1;

  explicit FaultyFileSystem(FileSystem base = DefaultFileSystem()) : base_(std::move(base)) {}
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // The n-th call of `op` from now (1 = the next one) fails with `err`
  // without reaching the wrapped file system.
  void FailNth(Op op, int n, int err) {
    std::lock_guard<std::mutex> l(mu_);
    OpState& s = ops_[Index(op)];
    s.fail_at = s.calls + n;
    s.err = err;
  }
  // Every later call of `op` fails with `err` (0 disarms).
  void FailAlways(Op op, int err) {
    std::lock_guard<std::mutex> l(mu_);
    ops_[Index(op)].always = err;
  }

  // Every later call of `op` on exactly `path` fails with `err` (0
  // disarms); the other paths are untouched. For kRead and kFstat, which
  // take a descriptor, the path is the one the descriptor was opened on
  // (the fault must be armed before the open). A call relative to an open
  // folder stands for the folder's path, "/", the name, and fails on a
  // fault of its own kind or of its path twin's: kOpen for kOpenAt, kLstat
  // (AT_SYMLINK_NOFOLLOW) or kStat for kFstatAt, kReadDir for kReadDirFd,
  // so that "this folder cannot be read" holds however a walk reads it.
  void FailPath(Op op, const std::string& path, int err) {
    std::lock_guard<std::mutex> l(mu_);
    if (err == 0) {
      path_faults_.erase({op, path});
    } else {
      path_faults_[{op, path}] = err;
    }
  }

  // The shorthands most tests need.
  void FailNthRename(int n, int err = EIO) { FailNth(Op::kRename, n, err); }
  void FailFsync(int err = EIO) { FailAlways(Op::kFsync, err); }
  void FailDirFsync(int err = EIO) { FailAlways(Op::kFsyncDir, err); }
  // Every rename onto a path ending in `suffix` fails with `err` ("" disarms).
  void FailRenamesTo(std::string suffix, int err = EIO) {
    std::lock_guard<std::mutex> l(mu_);
    rename_to_suffix_ = std::move(suffix);
    rename_to_err_ = err;
  }
  // A kernel without renameat2: rename_noreplace reports ENOSYS.
  void NoRenameat2() { FailAlways(Op::kRenameNoReplace, ENOSYS); }

  // The disk fills up: after `bytes` more bytes have been written, writes
  // fail with `err`; the write that reaches the limit is cut short.
  void FailWritesAfter(size_t bytes, int err = ENOSPC) {
    std::lock_guard<std::mutex> l(mu_);
    write_budget_ = bytes;
    budget_err_ = err;
  }
  // Each write call writes at most `max_bytes` (0 = no limit).
  void ShortWrites(size_t max_bytes) {
    std::lock_guard<std::mutex> l(mu_);
    max_chunk_ = max_bytes;
  }
  // The next `count` write calls fail with EINTR.
  void InterruptWrites(int count) {
    std::lock_guard<std::mutex> l(mu_);
    eintr_left_ = count;
  }

  // Calls of `op` so far, faulty ones included.
  int calls(Op op) const {
    std::lock_guard<std::mutex> l(mu_);
    return ops_[Index(op)].calls;
  }
  size_t bytes_written() const {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_written_;
  }

  // The seam to install. It points at this object.
  FileSystem fs() {
    FileSystem f;
    f.open = [this](const std::string& p, int flags, mode_t mode) {
      if (int e = Check(Op::kOpen, p)) return -e;
      const int fd = base_.open(p, flags, mode);
      if (fd >= 0) NoteOpen(fd, p);
      return fd;
    };
    f.write = [this](int fd, const void* buf, size_t n) -> ssize_t { return Write(fd, buf, n); };
    f.fsync = [this](int fd) {
      if (int e = Check(Op::kFsync)) return -e;
      return base_.fsync(fd);
    };
    f.close = [this](int fd) {
      // A failing close still closes, as the kernel's does.
      NoteClose(fd);
      int r = base_.close(fd);
      if (int e = Check(Op::kClose)) return -e;
      return r;
    };
    f.rename = [this](const std::string& a, const std::string& b) {
      if (int e = Check(Op::kRename)) return -e;
      if (int e = CheckRenameTo(b)) return -e;
      return base_.rename(a, b);
    };
    f.rename_noreplace = [this](const std::string& a, const std::string& b) {
      if (int e = Check(Op::kRenameNoReplace)) return -e;
      return base_.rename_noreplace(a, b);
    };
    f.link = [this](const std::string& a, const std::string& b) {
      if (int e = Check(Op::kLink)) return -e;
      return base_.link(a, b);
    };
    f.unlink = [this](const std::string& p) {
      if (int e = Check(Op::kUnlink, p)) return -e;
      return base_.unlink(p);
    };
    f.mkdir = [this](const std::string& p, mode_t mode) {
      if (int e = Check(Op::kMkdir, p)) return -e;
      return base_.mkdir(p, mode);
    };
    f.rmdir = [this](const std::string& p) {
      if (int e = Check(Op::kRmdir, p)) return -e;
      return base_.rmdir(p);
    };
    f.remove_tree = [this](const std::string& p) {
      if (int e = Check(Op::kRemoveTree, p)) return -e;
      return base_.remove_tree(p);
    };
    f.fsync_dir = [this](const std::string& p) {
      if (int e = Check(Op::kFsyncDir, p)) return -e;
      return base_.fsync_dir(p);
    };
    f.chmod = [this](const std::string& p, mode_t mode) {
      if (int e = Check(Op::kChmod, p)) return -e;
      return base_.chmod(p, mode);
    };
    f.stat = [this](const std::string& p, struct stat* st) {
      if (int e = Check(Op::kStat, p)) return -e;
      return base_.stat(p, st);
    };
    f.lstat = [this](const std::string& p, struct stat* st) {
      if (int e = Check(Op::kLstat, p)) return -e;
      return base_.lstat(p, st);
    };
    f.sync_file_range = [this](int fd, off_t offset, off_t n) {
      if (int e = Check(Op::kSyncFileRange)) return -e;
      return base_.sync_file_range(fd, offset, n);
    };
    f.read_dir = [this](const std::string& p, std::vector<DirEntry>* out) {
      if (int e = Check(Op::kReadDir, p)) return -e;
      return base_.read_dir(p, out);
    };
    f.realpath = [this](const std::string& p, std::string* out) {
      if (int e = Check(Op::kRealpath, p)) return -e;
      return base_.realpath(p, out);
    };
    f.openat = [this](int dir, const std::string& name, int flags) {
      const std::string p = PathAt(dir, name);
      if (int e = Check(Op::kOpenAt, Op::kOpen, p)) return -e;
      const int fd = base_.openat(dir, name, flags);
      if (fd >= 0) NoteOpen(fd, p);
      return fd;
    };
    f.fstatat = [this](int dir, const std::string& name, struct stat* st, int flags) {
      const Op twin = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? Op::kLstat : Op::kStat;
      if (int e = Check(Op::kFstatAt, twin, PathAt(dir, name))) return -e;
      return base_.fstatat(dir, name, st, flags);
    };
    f.read_dir_fd = [this](int fd, std::vector<DirEntry>* out) {
      if (int e = Check(Op::kReadDirFd, Op::kReadDir, PathOf(fd))) return -e;
      return base_.read_dir_fd(fd, out);
    };
    f.read = [this](int fd, void* buf, size_t n) -> ssize_t {
      if (int e = CheckFd(Op::kRead, fd)) return -e;
      return base_.read(fd, buf, n);
    };
    f.fstat = [this](int fd, struct stat* st) {
      if (int e = CheckFd(Op::kFstat, fd)) return -e;
      return base_.fstat(fd, st);
    };
    return f;
  }

 private:
  struct OpState {
    int calls = 0;
    int fail_at = 0;  // call number that fails, 0 = none
    int err = 0;
    int always = 0;
  };
  static size_t Index(Op op) { return static_cast<size_t>(op); }

  // Counts the call; the errno to fail it with, or 0.
  int Check(Op op) {
    std::lock_guard<std::mutex> l(mu_);
    OpState& s = ops_[Index(op)];
    ++s.calls;
    if (s.always) return s.always;
    if (s.fail_at != 0 && s.calls == s.fail_at) {
      s.fail_at = 0;
      return s.err;
    }
    return 0;
  }

  // Check, then the faults staged on `path`.
  int Check(Op op, const std::string& path) {
    if (int e = Check(op)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = path_faults_.find({op, path});
    return it == path_faults_.end() ? 0 : it->second;
  }
  // Check(op, path), then the faults staged on `path` for `twin`.
  int Check(Op op, Op twin, const std::string& path) {
    if (int e = Check(op, path)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = path_faults_.find({twin, path});
    return it == path_faults_.end() ? 0 : it->second;
  }
  // The path the descriptor `fd` was opened on ("" when unknown: no path
  // fault was armed at its open).
  std::string PathOf(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = open_paths_.find(fd);
    return it == open_paths_.end() ? std::string() : it->second;
  }
  // The path `name` relative to the folder `dir` stands for.
  std::string PathAt(int dir, const std::string& name) {
    if (dir == AT_FDCWD || name.starts_with("/")) return name;
    std::string path = PathOf(dir);
    if (!path.empty() && name != ".") path += "/" + name;
    return path;
  }
  // Check for a call on the descriptor `fd`, by the path it was opened on.
  int CheckFd(Op op, int fd) { return Check(op, PathOf(fd)); }
  void NoteOpen(int fd, const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    if (!path_faults_.empty()) open_paths_[fd] = path;
  }
  void NoteClose(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    open_paths_.erase(fd);
  }

  int CheckRenameTo(const std::string& to) {
    std::lock_guard<std::mutex> l(mu_);
    if (rename_to_suffix_.empty() || !to.ends_with(rename_to_suffix_)) return 0;
    return rename_to_err_;
  }

  ssize_t Write(int fd, const void* buf, size_t n) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (eintr_left_ > 0) {
        --eintr_left_;
        ++ops_[Index(Op::kWrite)].calls;
        return -EINTR;
      }
    }
    if (int e = Check(Op::kWrite)) return -e;
    bool limited;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (max_chunk_ > 0) n = std::min(n, max_chunk_);
      limited = write_budget_ != kUnlimited;
      if (limited) {
        if (write_budget_ == 0 && n > 0) return -budget_err_;
        n = std::min(n, write_budget_);
        write_budget_ -= n;  // reserved now, so parallel writers share the budget
      }
    }
    ssize_t w = base_.write(fd, buf, n);
    std::lock_guard<std::mutex> l(mu_);
    size_t done = w > 0 ? static_cast<size_t>(w) : 0;
    bytes_written_ += done;
    if (limited) write_budget_ += n - done;  // give back what was not written
    return w;
  }

  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  FileSystem base_;
  mutable std::mutex mu_;
  std::array<OpState, kOpCount> ops_{};
  size_t write_budget_ = kUnlimited;
  int budget_err_ = ENOSPC;
  size_t max_chunk_ = 0;
  int eintr_left_ = 0;
  size_t bytes_written_ = 0;
  std::string rename_to_suffix_;
  int rename_to_err_ = 0;
  std::map<std::pair<Op, std::string>, int> path_faults_;
  std::map<int, std::string> open_paths_;  // only while a path fault is armed
};

}  // namespace qel

#endif  // QEL_COMMON_FILEIO_FAKE_H_
