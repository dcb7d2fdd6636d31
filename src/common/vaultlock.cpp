#include "common/vaultlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/fileio.h"
#include "common/localsecret.h"
#include "common/logger.h"
#include "common/pathutil.h"

namespace qel {

const Error ErrVaultAlreadyOpen = Error::New("vault already open in another process");

namespace {

// The contact file holds a port and a sealed token; anything much larger is
// not one.
constexpr size_t kContactReadLimit = 64 * 1024;

std::string LockFilePath(const std::string& root) { return JoinPath(root, ".qel", "qel.lock"); }
std::string ContactFilePath(const std::string& root) { return LockFilePath(root) + ".addr"; }

// Opens (creating) the lock file; the fd or a negative errno.
int OpenLockFile(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// An int from an optional sign and decimal digits, nothing else (no
// blanks); out of range is an error.
Result<int> Atoi(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  const std::string_view digits = plus ? s.substr(1) : s;
  // from_chars takes a minus sign but no plus sign, so "+-1" is caught here.
  if (plus && !digits.empty() && digits.front() == '-') {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  }
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.Atoi: parsing %q: value out of range", s);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  }
  return value;
}

bool IsPort(const Result<int>& n) { return n.ok() && *n >= 1 && *n <= 65535; }

// Step 1 of VaultLock::Unlock: keep only a valid port line, else remove the file.
void TrimContactFile(const std::string& path) {
  Result<std::string> text = ReadFile(path, kContactReadLimit);
  if (!text.ok()) return;
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  if (IsPort(Atoi(first))) {
    if (WritePrivateFile(path, std::string(first) + "\n").ok()) return;
  }
  CurrentFileSystem().unlink(path);
}

}  // namespace

// Takes the exclusive lock on byte 0 without waiting: an open-file-
// description lock, or flock() where the kernel has no such locks. Both
// belong to the open file, not to the process.
int TryLockFirstByte(int fd, bool* ofd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    *ofd = true;
    return 0;
  }
  if (errno != EINVAL) return errno;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  *ofd = false;
  return 0;
}

void ReleaseFirstByteLock(int fd, bool ofd) {
  if (ofd) {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
  } else {
    ::flock(fd, LOCK_UN);
  }
}

VaultLock::VaultLock(Key, int fd, bool ofd, std::string addr_path)
    : fd_(fd), ofd_(ofd), addr_path_(std::move(addr_path)) {}

VaultLock::~VaultLock() { Unlock(); }

void VaultLock::Unlock() {
  if (fd_ < 0) return;
  TrimContactFile(addr_path_);
  ReleaseFirstByteLock(fd_, ofd_);
  ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<VaultLock>> LockVault(const std::string& root) {
  // An empty root would name a file relative to the working directory.
  if (root.empty()) return Error::New("lock vault: empty vault root");
  const std::string path = LockFilePath(root);
  int fd = OpenLockFile(path);
  if (fd < 0) return ErrnoError("open " + path, -fd);
  bool ofd = true;
  if (int err = TryLockFirstByte(fd, &ofd); err != 0) {
    ::close(fd);
    // EAGAIN (or EACCES) is another holder; anything else is worth a line.
    if (err != EAGAIN && err != EACCES && err != EWOULDBLOCK) {
      QLOG("vault lock: %s", ErrnoError("lock " + path, err));
    }
    return ErrVaultAlreadyOpen;
  }
  return std::make_unique<VaultLock>(VaultLock::Key{}, fd, ofd, ContactFilePath(root));
}

bool VaultLocked(const std::string& root) {
  if (root.empty()) return false;
  int fd = OpenLockFile(LockFilePath(root));
  if (fd < 0) return false;
  bool ofd = true;
  const bool held = TryLockFirstByte(fd, &ofd) != 0;
  if (!held) ReleaseFirstByteLock(fd, ofd);
  ::close(fd);
  return held;
}

Error WriteVaultLockAddr(const std::string& root, int port, const std::string& token) {
  if (root.empty()) return Error::New("write vault lock contact file: empty vault root");
  Result<std::string> sealed = SealLocalSecret(token, kContactSecretPurpose);
  if (!sealed.ok()) return sealed.error();
  return WritePrivateFile(ContactFilePath(root), std::to_string(port) + "\n" + *sealed);
}

Result<VaultLockAddr> ReadVaultLockAddr(const std::string& root) {
  if (root.empty()) return Error::New("read vault lock contact file: empty vault root");
  Result<std::string> text = ReadFile(ContactFilePath(root), kContactReadLimit);
  if (!text.ok()) return text.error();
  const std::string_view all(*text);
  const size_t nl = all.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl + 1 == all.size()) {
    return Error::New("malformed vault lock contact file");
  }
  Result<int> port = Atoi(all.substr(0, nl));
  if (!port.ok()) return Errorf("malformed vault lock contact file: %w", port.error());
  Result<std::string> token = OpenLocalSecret(all.substr(nl + 1), kContactSecretPurpose);
  if (!token.ok()) return token.error();
  return VaultLockAddr{*port, std::move(token).value()};
}

int LastVaultPort(const std::string& root) {
  if (root.empty()) return 0;
  Result<std::string> text = ReadFile(ContactFilePath(root), kContactReadLimit);
  if (!text.ok()) return 0;
  const size_t nl = text->find('\n');
  if (nl == std::string::npos) return 0;
  Result<int> port = Atoi(std::string_view(*text).substr(0, nl));
  return IsPort(port) ? *port : 0;
}

}  // namespace qel
