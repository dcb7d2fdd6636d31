// The reads of common/fileio.h (its writes are in fileio.cpp).
#include "common/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qel {

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  FileSystem& fs = CurrentFileSystem();
  // Without blocking, and only a regular file: the open of a pipe would
  // wait for a writer, and a read of one or of a device for ever.
  const int fd = fs.open(path, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("open " + path, -fd);
  struct FdCloser {
    FileSystem& fs;
    int fd;
    ~FdCloser() { fs.close(fd); }
  } closer{fs, fd};

  auto too_large = [&] { return Errorf("read %s: %w (limit %d bytes)", path, kErrFileTooLarge, max_size); };
  struct stat st;
  if (int r = fs.fstat(fd, &st); r < 0) return ErrnoError("stat " + path, -r);
  if (S_ISDIR(st.st_mode)) return ErrnoError("read " + path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Errorf("read %s: %w", path, kErrNotRegular);
  if (static_cast<uint64_t>(st.st_size) > max_size) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  // The size may be absent (/proc) or change while reading, so the limit is
  // checked on what is read as well.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = fs.read(fd, buf, sizeof buf);
    if (n == -EINTR) continue;
    if (n < 0) return ErrnoError("read " + path, static_cast<int>(-n));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_size) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (int r = CurrentFileSystem().read_dir(dir, &entries); r < 0) return ErrnoError("read " + dir, -r);
  return entries;
}

Result<std::string> RealPath(const std::string& path) {
  std::string real;
  if (int r = CurrentFileSystem().realpath(path, &real); r < 0) return ErrnoError("realpath " + path, -r);
  return real;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return CurrentFileSystem().lstat(path, &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return CurrentFileSystem().stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qel
