#include "common/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "common/executor.h"
#include "common/fileio_test_util.h"

namespace qel {

namespace {

// --- errno sentinels --------------------------------------------------------

constexpr int kMaxErrno = 256;

// glibc's text with its first letter in lower case when the second is
// lower case too (acronyms stay): "No such file or directory" becomes
// "no such file or directory", "Input/output error" "input/output error".
std::string ErrnoText(int err) {
  char buf[128];
  // GNU strerror_r: returns a pointer to the text (maybe not into buf).
  std::string text = strerror_r(err, buf, sizeof buf);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// One sentinel per errno, made once and never destroyed, so that the exported
// constants and every ErrnoError share the same records whatever the order of
// static initialisation.
const std::array<Error, kMaxErrno>& ErrnoSentinels() {
  static const std::array<Error, kMaxErrno>* table = [] {
    auto* t = new std::array<Error, kMaxErrno>();
    for (int e = 1; e < kMaxErrno; ++e) (*t)[e] = Error::New(ErrnoText(e));
    return t;
  }();
  return *table;
}

Error ErrnoSentinel(int err) {
  if (err <= 0 || err >= kMaxErrno) return Error();
  return ErrnoSentinels()[err];
}

// --- the POSIX file system ------------------------------------------------

int Neg(int r) { return r < 0 ? -errno : r; }

// Removes everything in the open folder `fd` (and closes it), depth first
// and relative to the folders' descriptors, so that a folder swapped for a
// link meanwhile is never walked into. 0, or the first failure as -errno.
int RemoveEntriesAt(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int r = errno != 0 ? -errno : 0;
  for (size_t i = 0; r == 0 && i < names.size(); ++i) {
    const char* name = names[i].c_str();
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) r = -errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT) r = -errno;
        continue;
      }
      if ((r = RemoveEntriesAt(sub)) < 0) break;
    }
    if (::unlinkat(fd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) r = -errno;
  }
  ::closedir(dir);
  return r;
}

FileSystem MakeDefaultFileSystem() {
  FileSystem fs;
  fs.open = [](const std::string& path, int flags, mode_t mode) {
    return Neg(::open(path.c_str(), flags | O_CLOEXEC, mode));
  };
  fs.write = [](int fd, const void* buf, size_t n) -> ssize_t {
    ssize_t w = ::write(fd, buf, n);
    return w < 0 ? -errno : w;
  };
  fs.fsync = [](int fd) { return Neg(::fsync(fd)); };
  fs.close = [](int fd) {
    // On Linux the descriptor is gone even when close reports EINTR; trying
    // again could close a descriptor another thread has just opened.
    int r = ::close(fd);
    if (r < 0 && errno == EINTR) return 0;
    return Neg(r);
  };
  fs.rename = [](const std::string& from, const std::string& to) { return Neg(::rename(from.c_str(), to.c_str())); };
  fs.rename_noreplace = [](const std::string& from, const std::string& to) {
    return Neg(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
  };
  fs.link = [](const std::string& from, const std::string& to) { return Neg(::link(from.c_str(), to.c_str())); };
  fs.unlink = [](const std::string& path) { return Neg(::unlink(path.c_str())); };
  fs.mkdir = [](const std::string& path, mode_t mode) { return Neg(::mkdir(path.c_str(), mode)); };
  fs.rmdir = [](const std::string& path) { return Neg(::rmdir(path.c_str())); };
  fs.remove_tree = [](const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -errno;
    if (int r = RemoveEntriesAt(fd); r < 0) return r;
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
  };
  fs.fsync_dir = [](const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int r = ::fsync(fd) < 0 ? errno : 0;
    ::close(fd);
    // Some file systems cannot sync a folder; there is nothing more to do.
    if (r == EINVAL || r == ENOTSUP) return 0;
    return -r;
  };
  fs.chmod = [](const std::string& path, mode_t mode) { return Neg(::chmod(path.c_str(), mode)); };
  fs.stat = [](const std::string& path, struct stat* st) { return Neg(::stat(path.c_str(), st)); };
  fs.lstat = [](const std::string& path, struct stat* st) { return Neg(::lstat(path.c_str(), st)); };
  fs.read_dir = [](const std::string& path, std::vector<DirEntry>* out) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -errno;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") out->push_back({std::string(name), e->d_type});
    }
    const int err = errno;
    ::closedir(dir);
    return -err;
  };
  fs.openat = [](int dir, const std::string& name, int flags) {
    return Neg(::openat(dir, name.c_str(), flags | O_CLOEXEC));
  };
  fs.fstatat = [](int dir, const std::string& name, struct stat* st, int flags) {
    return Neg(::fstatat(dir, name.c_str(), st, flags));
  };
  fs.read_dir_fd = [](int fd, std::vector<DirEntry>* out) {
    // getdents64 on the descriptor itself: fdopendir would take it over.
    if (::lseek(fd, 0, SEEK_SET) < 0) return -errno;
    alignas(struct dirent64) char buf[32 * 1024];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      if (n == 0) return 0;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out->push_back({std::string(name), e->d_type});
        at += e->d_reclen;
      }
    }
  };
  fs.realpath = [](const std::string& path, std::string* out) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return -errno;
    *out = real;
    ::free(real);
    return 0;
  };
  fs.read = [](int fd, void* buf, size_t n) -> ssize_t {
    const ssize_t r = ::read(fd, buf, n);
    return r < 0 ? -errno : r;
  };
  fs.fstat = [](int fd, struct stat* st) { return Neg(::fstat(fd, st)); };
  fs.sync_file_range = [](int fd, off_t offset, off_t n) {
    return Neg(::sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE));
  };
  return fs;
}

// Set only by ScopedFileSystemOverride (tests); null means the default.
std::atomic<FileSystem*> g_current_fs{nullptr};

// Late closes posted and not yet run: an override of the seam is removed
// only once the closes made through it have run. Who may touch it:
// CloseLater and ~ScopedFileSystemOverride, under g_late_mu.
std::mutex g_late_mu;
std::condition_variable g_late_cv;  // g_late_closes fell to 0
int g_late_closes = 0;

// --- path helpers ---------------------------------------------------------
//
// Split by hand rather than cleaned: "a/../b" must mean what the kernel makes
// of it when "a" is a symlink.

// The folder part of `path` ("." when it has none, "/" for "/x").
std::string ParentOf(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing slashes
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return ".";
  size_t stop = slash;
  while (stop > 0 && path[stop - 1] == '/') --stop;
  if (stop == 0) return "/";
  return std::string(path.substr(0, stop));
}

// `path` with its last element replaced by `name`.
std::string Sibling(const std::string& path, const std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return name;
  return path.substr(0, slash + 1) + name;
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// After a rename from `from` to `to` (`action` names it): flushes the
// folder of `to`, and that of `from` when it is another, so the rename
// survives a crash.
Error SyncRenamedDirs(FileSystem& fs, const std::string& action, const std::string& from, const std::string& to) {
  const std::string to_dir = ParentOf(to);
  const std::string from_dir = ParentOf(from);
  if (int s = fs.fsync_dir(to_dir); s < 0) {
    return Errorf("%s: %w", action, ErrnoError("sync " + to_dir, -s));
  }
  if (from_dir != to_dir) {
    if (int s = fs.fsync_dir(from_dir); s < 0) {
      return Errorf("%s: %w", action, ErrnoError("sync " + from_dir, -s));
    }
  }
  return Error();
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffixLength = 12;  // RandomSuffix's hex digits

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>()(std::this_thread::get_id());
    return seed;
  }());
  static const char kDigits[] = "0123456789abcdef";
  uint64_t v = rng();
  std::string s(kTempSuffixLength, '0');
  for (char& c : s) {
    c = kDigits[v & 15];
    v >>= 4;
  }
  return s;
}

// "<prefix><base>.tmp-<suffix>", with `base` cut short (never inside a
// UTF-8 sequence) so that the name fits in one directory entry: a file
// whose own name is near the 255-byte limit can still be replaced. Every
// prefix begins with "." (see IsAtomicTempName).
std::string TempName(const std::string& prefix, std::string_view base, const std::string& suffix) {
  constexpr size_t kMaxName = 255;
  const std::string tail = std::string(kTempMark) + suffix;
  const size_t room = kMaxName > prefix.size() + tail.size() ? kMaxName - prefix.size() - tail.size() : 0;
  if (base.size() > room) {
    size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    base = base.substr(0, keep);
  }
  return prefix + std::string(base) + tail;
}

constexpr size_t kWriteSlice = size_t{1} << 20;

// Made content written while the rest is made: the pieces are gathered
// into slices, and while one slice goes to the file (a write that may wait
// for the disk) the next is made. The slices are written by a task of the
// background executor, or by the maker itself whenever it would otherwise
// wait for a task that has not started (a busy pool, or a maker that is
// itself such a task), so the maker never waits for the pool. At most
// kSlices slices are in memory; content of less than one slice is written
// on the caller's thread.
class SliceWriter {
 public:
  explicit SliceWriter(ContentSink put) : state_(std::make_shared<State>(std::move(put))) {}
  SliceWriter(const SliceWriter&) = delete;
  SliceWriter& operator=(const SliceWriter&) = delete;
  // Slices not written yet are dropped.
  ~SliceWriter() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->closed = true;
    state_->room.wait(lock, [&] { return !state_->writing; });
  }

  // Copies `piece` into the slices; the first error of a write so far.
  Error Add(std::string_view piece) {
    while (!piece.empty()) {
      if (current_.capacity() < kWriteSlice) current_.reserve(kWriteSlice);
      const size_t n = std::min(piece.size(), kWriteSlice - current_.size());
      current_.append(piece.data(), n);
      piece.remove_prefix(n);
      if (current_.size() == kWriteSlice) {
        if (Error err = HandOn()) return err;
      }
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->err;
  }

  // Writes what is left and waits for the writes; their first error.
  Error Finish() {
    State& s = *state_;
    if (!handed_on_) return current_.empty() ? Error() : s.put(current_);
    // HandOn fails only with the error of an earlier write, s.err, which is
    // returned below.
    if (!current_.empty()) (void)HandOn();
    std::unique_lock<std::mutex> lock(s.mu);
    s.room.wait(lock, [&] { return !s.writing; });
    WriteQueued(s, lock);  // what no task has taken
    s.closed = true;       // a task that starts now does nothing
    return s.err;
  }

 private:
  static constexpr size_t kSlices = 4;

  // What the writing task shares with the maker; the task may start after
  // the writer is gone, and then finds it closed.
  struct State {
    explicit State(ContentSink p) : put(std::move(p)) {}
    const ContentSink put;  // called only while `writing`, never once `closed`
    std::mutex mu;
    std::condition_variable room;  // a slice written, or the writing stopped
    std::deque<std::string> full;
    std::vector<std::string> spare;
    Error err;
    bool writing = false;  // someone is in WriteQueued
    bool posted = false;   // a task is posted and has not started
    bool closed = false;   // finished or dropped
  };

  // Writes the queued slices until none is left (skipping them after an
  // error or once dropped); `lock` holds s.mu on entry and on return.
  static void WriteQueued(State& s, std::unique_lock<std::mutex>& lock) {
    s.writing = true;
    while (!s.full.empty()) {
      std::string slice = std::move(s.full.front());
      s.full.pop_front();
      const bool skip = s.err || s.closed;
      lock.unlock();
      Error err = skip ? Error() : s.put(slice);
      lock.lock();
      if (err && !s.err) s.err = err;
      slice.clear();
      s.spare.push_back(std::move(slice));
      s.room.notify_all();
    }
    s.writing = false;
    s.room.notify_all();
  }

  Error HandOn() {
    State& s = *state_;
    handed_on_ = true;
    std::unique_lock<std::mutex> lock(s.mu);
    while (s.full.size() + 1 >= kSlices && !s.err) {
      if (s.writing) {
        s.room.wait(lock);
      } else {
        WriteQueued(s, lock);  // no task has started on them: done here
      }
    }
    if (s.err) return s.err;
    s.full.push_back(std::move(current_));
    current_ = s.spare.empty() ? std::string() : std::move(s.spare.back());
    if (!s.spare.empty()) s.spare.pop_back();
    current_.clear();
    if (s.writing || s.posted) return Error();
    s.posted = true;
    lock.unlock();
    // Dropped by a shut-down executor, the task leaves the slices to the
    // maker (`posted` stays set, so none is posted again).
    BackgroundExecutor().Post([state = state_] {
      std::unique_lock<std::mutex> lock(state->mu);
      state->posted = false;
      if (!state->writing && !state->closed) WriteQueued(*state, lock);
    });
    return Error();
  }

  const std::shared_ptr<State> state_;
  std::string current_;     // the slice being filled; the maker's alone
  bool handed_on_ = false;  // a slice has been queued; the maker's alone
};

// Writes one file's content to `fd`: `data`, or what `produce` hands on.
// A large file goes a slice at a time, each slice handed to the disk at
// once (a hint, whose failure does not matter): the disk works while the
// rest is copied or made, and the fsync that follows waits for less.
Error WriteContent(FileSystem& fs, int fd, const std::string& temp, std::string_view data,
                   const ContentProducer* produce) {
  off_t synced = 0;
  off_t written = 0;
  auto put = [&](std::string_view piece) -> Error {
    if (Error err = WriteAll(fs, fd, piece, temp)) return err;
    written += static_cast<off_t>(piece.size());
    if (written - synced >= static_cast<off_t>(kWriteSlice)) {
      (void)fs.sync_file_range(fd, synced, written - synced);
      synced = written;
    }
    return Error();
  };
  if (produce) {
    SliceWriter writer(put);
    if (Error err = (*produce)([&](std::string_view piece) { return writer.Add(piece); })) return err;
    return writer.Finish();
  }
  for (size_t off = 0; off < data.size(); off += kWriteSlice) {
    if (Error err = put(data.substr(off, kWriteSlice))) return err;
  }
  return Error();
}

// The first half of an atomic write: a new temporary file beside `path`
// holding the content, flushed and closed. Its name in *temp; on failure
// nothing is left behind. Errors read "write <path>: <cause>".
Error StageTemp(const std::string& path, std::string_view data, const ContentProducer* produce, mode_t mode,
                const std::string& temp_prefix, std::string* temp) {
  FileSystem& fs = CurrentFileSystem();
  auto fail = [&](Error cause) { return Errorf("write %s: %w", path, cause); };
  if (path.empty()) return fail(ErrnoError("open " + path, ENOENT));
  if (path.back() == '/') return fail(ErrnoError("open " + path, EISDIR));
  int fd = -EEXIST;
  for (int attempt = 0; attempt < 16 && fd == -EEXIST; ++attempt) {
    *temp = Sibling(path, TempName(temp_prefix, BaseOf(path), RandomSuffix()));
    fd = fs.open(*temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  }
  if (fd < 0) return fail(ErrnoError("open " + *temp, -fd));
  Error err = WriteContent(fs, fd, *temp, data, produce);
  if (!err) {
    if (int r = fs.fsync(fd); r < 0) err = ErrnoError("sync " + *temp, -r);
  }
  // close can report a late write error (NFS), so it is checked too.
  if (int r = fs.close(fd); r < 0 && !err) err = ErrnoError("close " + *temp, -r);
  if (err) {
    fs.unlink(*temp);
    return fail(err);
  }
  return Error();
}

// Closes `fd` through `fs` on a task of the background executor (inline
// once the program is exiting).
void CloseLater(const FileSystem& fs, int fd) {
  {
    std::lock_guard<std::mutex> lock(g_late_mu);
    ++g_late_closes;
  }
  const auto close = [close = fs.close, fd] {
    close(fd);
    std::lock_guard<std::mutex> lock(g_late_mu);
    if (--g_late_closes == 0) g_late_cv.notify_all();
  };
  if (BackgroundExecutor().Post(close).cancelled()) close();
}

// Files from this size on are freed late when they are replaced.
constexpr off_t kLateFreeBytes = off_t{4} << 20;

// A descriptor of the large regular file at `path`, or -1. Held over the
// rename that replaces the file, it keeps the old file's pages and blocks
// until it is closed: freeing those of a large file takes milliseconds
// (tens for a 20 MB one), which CloseLater spends instead of the save.
int HoldLargeFile(FileSystem& fs, const std::string& path) {
  struct stat st;
  if (fs.lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLateFreeBytes) return -1;
  const int fd = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  return fd >= 0 ? fd : -1;
}

// The second half: the temporary file renamed over `path` and the folder
// flushed. A failed rename removes the temporary file.
Error CommitTemp(const std::string& path, const std::string& temp) {
  FileSystem& fs = CurrentFileSystem();
  const int replaced = HoldLargeFile(fs, path);
  const int r = fs.rename(temp, path);
  if (replaced >= 0) CloseLater(fs, replaced);
  if (r < 0) {
    fs.unlink(temp);
    return Errorf("write %s: %w", path, ErrnoError("rename " + temp + " " + path, -r));
  }
  const std::string dir = ParentOf(path);
  if (int r = fs.fsync_dir(dir); r < 0) return Errorf("write %s: %w", path, ErrnoError("sync " + dir, -r));
  return Error();
}

// The shared body of WriteFileAtomic, WriteFilesAtomic and
// WritePrivateFile; `temp_prefix` is the start of the temporary files'
// names. Every temporary file is written and flushed before the first
// rename (several at once: flushes issued together share the disk's work);
// one flush of the folder follows the last rename.
Error WriteAtomic(std::span<const AtomicFile> files, mode_t mode, const std::string& temp_prefix) {
  if (files.empty()) return Error();
  for (const AtomicFile& f : files) {
    if (!f.path.empty() && f.path.back() != '/' && ParentOf(f.path) != ParentOf(files[0].path)) {
      return Errorf("write %s: %w", f.path, ErrnoError("open " + f.path, EXDEV));
    }
  }
  std::vector<std::string> temps(files.size());
  std::vector<Error> errs(files.size());
  ParallelFor(files.size(), files.size(), [&](size_t i) {
    errs[i] = StageTemp(files[i].path, files[i].data, nullptr, mode, temp_prefix, &temps[i]);
  });
  FileSystem& fs = CurrentFileSystem();
  for (size_t i = 0; i < files.size(); ++i) {
    if (!errs[i]) continue;
    for (size_t j = 0; j < files.size(); ++j) {
      if (!errs[j]) fs.unlink(temps[j]);
    }
    return errs[i];
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (int r = fs.rename(temps[i], files[i].path); r < 0) {
      for (size_t j = i; j < files.size(); ++j) fs.unlink(temps[j]);
      return Errorf("write %s: %w", files[i].path, ErrnoError("rename " + temps[i] + " " + files[i].path, -r));
    }
  }
  const std::string dir = ParentOf(files.back().path);
  if (int r = fs.fsync_dir(dir); r < 0) {
    return Errorf("write %s: %w", files.back().path, ErrnoError("sync " + dir, -r));
  }
  return Error();
}

Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& temp_prefix) {
  std::string temp;
  if (Error err = StageTemp(path, data, nullptr, mode, temp_prefix, &temp)) return err;
  return CommitTemp(path, temp);
}

}  // namespace

bool IsAtomicTempName(std::string_view name) {
  if (name.size() < 1 + kTempMark.size() + kTempSuffixLength || name[0] != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kTempSuffixLength);
  if (name.substr(name.size() - kTempSuffixLength - kTempMark.size(), kTempMark.size()) != kTempMark) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Error WriteAll(FileSystem& fs, int fd, std::string_view data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = fs.write(fd, data.data() + off, data.size() - off);
    if (w == -EINTR) continue;
    if (w < 0) return ErrnoError("write " + name, static_cast<int>(-w));
    if (w == 0) return Errorf("write %s: short write", name);
    off += static_cast<size_t>(w);
  }
  return Error();
}

// --- the seam ---------------------------------------------------------------

FileSystem& DefaultFileSystem() {
  static FileSystem* fs = new FileSystem(MakeDefaultFileSystem());
  return *fs;
}

FileSystem& CurrentFileSystem() {
  FileSystem* fs = g_current_fs.load(std::memory_order_acquire);
  return fs ? *fs : DefaultFileSystem();
}

ScopedFileSystemOverride::ScopedFileSystemOverride(FileSystem fs)
    : fs_(std::move(fs)), previous_(g_current_fs.exchange(&fs_, std::memory_order_acq_rel)) {}

ScopedFileSystemOverride::~ScopedFileSystemOverride() {
  {
    std::unique_lock<std::mutex> lock(g_late_mu);
    g_late_cv.wait(lock, [] { return g_late_closes == 0; });
  }
  g_current_fs.store(previous_, std::memory_order_release);
}

// --- errors -----------------------------------------------------------------

const Error kErrNotExist = ErrnoSentinel(ENOENT);
const Error kErrExist = ErrnoSentinel(EEXIST);
const Error kErrPermission = ErrnoSentinel(EACCES);
const Error kErrNoSpace = ErrnoSentinel(ENOSPC);
const Error kErrFileTooLarge = Error::New("file too large");
const Error kErrNotRegular = Error::New("not a regular file");

Error ErrnoError(std::string_view action, int err) {
  Error sentinel = ErrnoSentinel(err);
  std::string text(action);
  if (!text.empty()) text += ": ";
  if (sentinel.ok()) return Error::New(text + "errno " + std::to_string(err));
  text += sentinel.message();
  return Error::WithCause(std::move(text), {}, sentinel);
}

int ErrnoOf(const Error& err) {
  const auto& table = ErrnoSentinels();
  for (Error e = err; !e.ok(); e = e.cause()) {
    for (int i = 1; i < kMaxErrno; ++i) {
      if (table[i] == e) return i;
    }
  }
  return 0;
}

// --- writes -----------------------------------------------------------------

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAtomic(path, data, mode, ".");
}

Error WriteFilesAtomic(std::span<const AtomicFile> files, mode_t mode) { return WriteAtomic(files, mode, "."); }

Error WriteFileAtomicFrom(const std::string& path, const ContentProducer& produce, mode_t mode) {
  Result<StagedFile> staged = StageFileAtomicFrom(path, produce, mode);
  if (!staged.ok()) return staged.error();
  return staged->Commit();
}

Result<StagedFile> StageFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  StagedFile staged;
  if (Error err = StageTemp(path, data, nullptr, mode, ".", &staged.temp_)) return err;
  staged.path_ = path;
  return staged;
}

Result<StagedFile> StageFileAtomicFrom(const std::string& path, const ContentProducer& produce, mode_t mode) {
  StagedFile staged;
  if (Error err = StageTemp(path, {}, &produce, mode, ".", &staged.temp_)) return err;
  staged.path_ = path;
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, std::string())) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Drop();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, std::string());
  }
  return *this;
}

StagedFile::~StagedFile() { Drop(); }

void StagedFile::Drop() {
  if (!temp_.empty()) CurrentFileSystem().unlink(temp_);
  temp_.clear();
}

Error StagedFile::Commit() {
  if (temp_.empty()) return Errorf("write %s: nothing staged", path_);
  const std::string temp = std::exchange(temp_, std::string());
  return CommitTemp(path_, temp);
}

Error StagedFile::CommitNoReplace() {
  if (temp_.empty()) return Errorf("write %s: nothing staged", path_);
  const std::string temp = std::exchange(temp_, std::string());
  if (Error err = RenameNoReplace(temp, path_)) {
    CurrentFileSystem().unlink(temp);
    return Errorf("write %s: %w", path_, err);
  }
  return Error();
}

Error WritePrivateFile(const std::string& path, std::string_view data) {
  FileSystem& fs = CurrentFileSystem();
  const std::string dir = ParentOf(path);
  struct stat st;
  const int r = fs.lstat(dir, &st);
  if (r == 0) {
    if (S_ISDIR(st.st_mode)) {
      // Tighten a folder we own; one owned by someone else is theirs to set.
      if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
        if (int c = fs.chmod(dir, 0700); c < 0) {
          return Errorf("write %s: %w", path, ErrnoError("chmod " + dir, -c));
        }
      }
    } else if (!S_ISLNK(st.st_mode) || fs.stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Errorf("write %s: %w", path, ErrnoError("open " + dir, ENOTDIR));
    }
  } else if (r == -ENOENT) {
    if (Error err = EnsureDir(dir, 0700)) return Errorf("write %s: %w", path, err);
  } else {
    return Errorf("write %s: %w", path, ErrnoError("lstat " + dir, -r));
  }
  return WriteAtomic(path, data, 0600, ".private-");
}

Error EnsureDir(const std::string& dir, mode_t mode) {
  if (dir.empty()) return ErrnoError("mkdir " + dir, ENOENT);
  FileSystem& fs = CurrentFileSystem();
  struct stat st;
  if (fs.stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir " + dir, ENOTDIR);
  }
  // Parents first. ParentOf of a top-level relative name is "." and of an
  // absolute one "/", both of which exist, so the recursion ends.
  const std::string parent = ParentOf(dir);
  if (parent != dir) {
    if (Error err = EnsureDir(parent, mode)) return err;
  }
  if (int r = fs.mkdir(dir, mode); r < 0) {
    // Someone else may have made it meanwhile.
    if (r == -EEXIST && fs.stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir " + dir, -r);
  }
  if (int r = fs.fsync_dir(parent); r < 0) return ErrnoError("sync " + parent, -r);
  return Error();
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  FileSystem& fs = CurrentFileSystem();
  const std::string action = "rename " + from + " " + to;
  int r = fs.rename_noreplace(from, to);
  if (r == -EINVAL || r == -ENOSYS || r == -ENOTSUP) {
    // No renameat2 here: a hard link cannot replace an existing name either.
    r = fs.link(from, to);
    if (r < 0) return ErrnoError(action, -r);
    if (r = fs.unlink(from); r < 0) {
      fs.unlink(to);  // back to how it was: only `from` exists
      return ErrnoError(action, -r);
    }
  }
  if (r < 0) return ErrnoError(action, -r);
  return SyncRenamedDirs(fs, action, from, to);
}

Error Rename(const std::string& from, const std::string& to) {
  FileSystem& fs = CurrentFileSystem();
  const std::string action = "rename " + from + " " + to;
  if (int r = fs.rename(from, to); r < 0) return ErrnoError(action, -r);
  return SyncRenamedDirs(fs, action, from, to);
}

Error RemoveFile(const std::string& path) {
  if (int r = CurrentFileSystem().unlink(path); r < 0 && r != -ENOENT) return ErrnoError("remove " + path, -r);
  return Error();
}

Error RemoveDir(const std::string& path) {
  if (int r = CurrentFileSystem().rmdir(path); r < 0) return ErrnoError("remove " + path, -r);
  return Error();
}

Error RemoveTree(const std::string& path) {
  FileSystem& fs = CurrentFileSystem();
  struct stat st;
  if (int r = fs.lstat(path, &st); r < 0) return r == -ENOENT ? Error() : ErrnoError("remove " + path, -r);
  if (!S_ISDIR(st.st_mode)) return RemoveFile(path);
  if (int r = fs.remove_tree(path); r < 0) return ErrnoError("remove " + path, -r);
  return Error();
}

}  // namespace qel
