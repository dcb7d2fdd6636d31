#include "common/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace qel {

// Every file call here is past the file-system seam (common/fileio.h), on
// purpose: the log is opened before anything else is set up and written
// until the process ends, and it records the failures of the seam itself,
// so a test's fake that fails the disk must not fail the log that tells
// of it. The calls are marked "past the seam".

namespace {

constexpr long kNanosPerMilli = 1000000;
constexpr size_t kStampLen = 23;  // 2026-12-15T19-20-40.123

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Errorf("%s %s: %s", what, path, std::strerror(err));
}

// The pieces of a log path: "/d/qel.log" -> "/d", "qel", ".log".
struct PathParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

PathParts Split(const std::string& path) {
  PathParts p;
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  p.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    p.stem = base;
  } else {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

std::string JoinDir(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;  // past the seam
}

std::timespec TruncateToMillis(std::timespec t) {
  t.tv_nsec -= t.tv_nsec % kNanosPerMilli;
  return t;
}

std::timespec AddMilli(std::timespec t) {
  t.tv_nsec += kNanosPerMilli;
  if (t.tv_nsec >= 1000 * kNanosPerMilli) {
    t.tv_nsec -= 1000 * kNanosPerMilli;
    t.tv_sec += 1;
  }
  return t;
}

bool Before(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Parses a stamp of the shape written by BackupName. Returns false when the
// shape is wrong; *when is -1 when the shape is right but the fields do not
// name a real local time.
bool ParseStamp(std::string_view s, std::time_t* when) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    *when = -1;
    return true;
  }
  *when = std::mktime(&tm);
  return true;
}

// Compresses src into dst (through dst.tmp, renamed when complete, so a
// dst that exists is always whole), then removes src.
Error CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);  // past the seam
  if (in < 0) return ErrnoError("open", src, errno);
  const std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);  // past the seam
  if (out < 0) {
    int err = errno;
    ::close(in);
    return ErrnoError("create", tmp, err);
  }
  // gzclose closes its descriptor; keep a second one to sync afterwards.
  int sync_fd = ::dup(out);
  gzFile gz = ::gzdopen(out, "wb");
  Error result;
  if (gz == nullptr) {
    ::close(out);
    result = Errorf("gzip %s: cannot start compressor", tmp);
  } else {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = ErrnoError("read", src, errno);
        break;
      }
      if (n == 0) break;
      if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
        result = Errorf("gzip %s: write failed", tmp);
        break;
      }
    }
    if (::gzclose(gz) != Z_OK && result.ok()) result = Errorf("gzip %s: close failed", tmp);
  }
  ::close(in);
  if (sync_fd >= 0) {
    if (result.ok() && ::fsync(sync_fd) != 0) result = ErrnoError("sync", tmp, errno);
    ::close(sync_fd);
  }
  if (result.ok() && ::rename(tmp.c_str(), dst.c_str()) != 0) {  // past the seam
    result = ErrnoError("rename", tmp, errno);
  }
  if (!result.ok()) {
    ::unlink(tmp.c_str());  // past the seam
    return result;
  }
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", src, errno);  // past the seam
  return Error();
}

}  // namespace

std::string RotatingFile::BackupName(const std::string& path, std::timespec when) {
  PathParts p = Split(path);
  std::tm tm{};
  std::time_t secs = when.tv_sec;
  ::localtime_r(&secs, &tm);
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", when.tv_nsec / kNanosPerMilli);
  return JoinDir(p.dir, p.stem + "-" + stamp + p.ext);
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(std::string path, RotationSettings settings) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);  // past the seam
  if (fd < 0) return ErrnoError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {  // past the seam
    int err = errno;
    ::close(fd);
    return ErrnoError("stat", path, err);
  }
  return std::unique_ptr<RotatingFile>(
      new RotatingFile(std::move(path), settings, fd, static_cast<int64_t>(st.st_size)));
}

RotatingFile::RotatingFile(std::string path, RotationSettings settings, int fd, int64_t size)
    : path_(std::move(path)), settings_(settings), fd_(fd), size_(size) {}

// A destructor cannot report: a caller that wants the error calls Close().
RotatingFile::~RotatingFile() { (void)Close(); }

Error RotatingFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Errorf("write %s: file already closed", path_);
  Error rotate_err;
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > settings_.max_bytes) {
    // On failure keep writing to the current file: a line is worth more
    // than the size limit.
    rotate_err = RotateLocked();
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path_, errno);
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return rotate_err;
}

Error RotatingFile::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Errorf("flush %s: file already closed", path_);
  return Error();
}

Error RotatingFile::Close() {
  Error result;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
      if (::close(fd_) != 0) result = ErrnoError("close", path_, errno);
      fd_ = -1;
    }
    worker = std::move(maint_thread_);
  }
  if (worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(maint_mu_);
      maint_stop_ = true;
    }
    maint_cv_.notify_all();
    worker.join();
  }
  return result;
}

Error RotatingFile::RotateLocked() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::timespec stamp = TruncateToMillis(now);
  // Two rotations within a millisecond, or a leftover file of that name,
  // must not overwrite an earlier backup.
  if (!Before(last_stamp_, stamp)) stamp = AddMilli(last_stamp_);
  std::string name = BackupName(path_, stamp);
  while (Exists(name) || Exists(name + ".gz")) {
    stamp = AddMilli(stamp);
    name = BackupName(path_, stamp);
  }
  if (::rename(path_.c_str(), name.c_str()) != 0) return ErrnoError("rotate", path_, errno);  // past the seam
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);            // past the seam
  if (fd < 0) {
    int err = errno;
    // Put the file back so the current descriptor keeps writing under the
    // expected name.
    ::rename(name.c_str(), path_.c_str());  // past the seam
    return ErrnoError("open", path_, err);
  }
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  last_stamp_ = stamp;
  RequestMaintenanceLocked();
  return Error();
}

void RotatingFile::RequestMaintenanceLocked() {
  {
    std::lock_guard<std::mutex> lock(maint_mu_);
    maint_pending_ = true;
  }
  if (!maint_thread_.joinable()) {
    try {
      maint_thread_ = std::thread([this] { MaintenanceLoop(); });
    } catch (const std::system_error&) {
      // No thread to spare: the backups wait for the next rotation.
    }
  } else {
    maint_cv_.notify_one();
  }
}

void RotatingFile::MaintenanceLoop() {
  std::unique_lock<std::mutex> lock(maint_mu_);
  for (;;) {
    maint_cv_.wait(lock, [this] { return maint_pending_ || maint_stop_; });
    if (maint_pending_) {
      maint_pending_ = false;
      lock.unlock();
      RunMaintenance();
      lock.lock();
      continue;
    }
    return;  // stop asked and nothing left to do
  }
}

// Compresses and prunes the rotated files next to path_. Only this thread
// touches rotated files once they exist, so no lock is needed; errors are
// left for the next run.
void RotatingFile::RunMaintenance() {
  namespace fs = std::filesystem;
  const PathParts parts = Split(path_);
  const std::string prefix = parts.stem + "-";
  const std::string plain_suffix = parts.ext;
  const std::string gz_suffix = parts.ext + ".gz";
  const std::string tmp_suffix = gz_suffix + ".tmp";

  struct Backup {
    std::time_t when = -1;
    bool plain = false;
    bool gz = false;
  };
  std::map<std::string, Backup> backups;  // by stamp

  std::error_code ec;
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {  // past the seam
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + kStampLen || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::string_view stamp = rest.substr(0, kStampLen);
    std::string_view suffix = rest.substr(kStampLen);
    std::time_t when;
    if (!ParseStamp(stamp, &when)) continue;
    const std::string full = JoinDir(parts.dir, name);
    if (suffix == tmp_suffix) {
      ::unlink(full.c_str());  // past the seam; left by an interrupted compression
      continue;
    }
    const bool is_plain = suffix == plain_suffix;
    const bool is_gz = suffix == gz_suffix;
    if (!is_plain && !is_gz) continue;
    if (when == -1) {
      struct stat st;
      if (::stat(full.c_str(), &st) == 0) when = st.st_mtime;  // past the seam
    }
    Backup& b = backups[std::string(stamp)];
    if (b.when == -1 || (when != -1 && when > b.when)) b.when = when;
    (is_plain ? b.plain : b.gz) = true;
  }

  auto name_of = [&](const std::string& stamp, bool gz) {
    return JoinDir(parts.dir, prefix + stamp + (gz ? gz_suffix : plain_suffix));
  };

  // Newest first; the stamp breaks ties, as it sorts by time too.
  std::vector<std::pair<std::string, Backup>> order(backups.begin(), backups.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.when != b.second.when) return a.second.when > b.second.when;
    return a.first > b.first;
  });

  const std::time_t now = std::time(nullptr);
  const std::time_t cutoff = now - static_cast<std::time_t>(settings_.max_age_days) * 86400;
  size_t kept = 0;
  for (auto& [stamp, b] : order) {
    const bool too_many = settings_.max_backups > 0 && kept >= static_cast<size_t>(settings_.max_backups);
    const bool too_old = settings_.max_age_days > 0 && b.when != -1 && b.when < cutoff;
    if (too_many || too_old) {
      if (b.plain) ::unlink(name_of(stamp, false).c_str());  // past the seam
      if (b.gz) ::unlink(name_of(stamp, true).c_str());      // past the seam
      continue;
    }
    ++kept;
    if (b.plain && b.gz) {
      // The .gz only appears once complete: the plain copy is a leftover.
      ::unlink(name_of(stamp, false).c_str());  // past the seam
    } else if (b.plain && settings_.compress) {
      // A failure leaves the plain copy, compressed at the next rotation.
      (void)CompressFile(name_of(stamp, false), name_of(stamp, true));
    }
  }
}

}  // namespace qel
