// The vault lock and its contact file.
//
// A vault is open in at most one process at a time. The process that opens a
// vault holds an exclusive lock on <root>/.qel/qel.lock until it closes the
// vault (or ends; the kernel then drops the lock). Beside it lies the contact
// file <root>/.qel/qel.lock.addr, through which a second desktop process that
// finds the vault taken reaches the holder: the holder's loopback port, and
// its access token sealed so that only the same user on the same machine can
// read it. After a close the contact file keeps only the port line, which the
// next start of that vault tries to listen on again.
//
// The lock belongs to the open file (an open-file-description lock), not to
// the process: a probe through a second descriptor in the same process sees
// the vault as held, and closing the probe's descriptor leaves the holder's
// lock alone.
#ifndef QEL_COMMON_VAULTLOCK_H_
#define QEL_COMMON_VAULTLOCK_H_

#include <memory>
#include <string>

#include "common/error.h"

namespace qel {

// Every failure to take the lock, whatever the reason, is reported as this
// ("vault already open in another process").
extern const Error ErrVaultAlreadyOpen;

// The lock of one open vault, held from LockVault until Unlock or the
// object's end. The vault's owner (service/vault/vault_state.h) keeps it
// beside the vault's database, so that the two are taken and let go
// together; nothing else in the process knows of it.
class VaultLock {
  struct Key {};  // only LockVault makes one

 public:
  VaultLock(Key, int fd, bool ofd, std::string addr_path);
  // Unlock().
  ~VaultLock();
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;

  // Trims the contact file to its port line (removing it when that line is
  // not a port from 1 to 65535, or when the rewrite fails; an unreadable
  // file is left alone), then releases the lock and closes the file. Later
  // calls do nothing. Failures are silent.
  void Unlock();

 private:
  friend Result<std::unique_ptr<VaultLock>> LockVault(const std::string& root);

  int fd_;
  bool ofd_;               // how the lock was taken, so that it is released the same way
  std::string addr_path_;  // the contact file beside the lock file
};

// Opens (creating, mode 0644) <root>/.qel/qel.lock and takes its lock
// without waiting. An error opening the file is returned as is; when the lock
// cannot be taken the file is closed and ErrVaultAlreadyOpen is returned. On
// success this process holds the vault for as long as the returned lock.
Result<std::unique_ptr<VaultLock>> LockVault(const std::string& root);

// Whether someone holds the lock of the vault at `root`, this process
// included: the answer for this process's own open vault is true, so callers
// compare with the current root first. False when the lock file cannot be
// opened (it is created when .qel exists). Never disturbs the held lock.
// Safe to call from any thread at any time.
bool VaultLocked(const std::string& root);

// The lock the vault lock takes, for other lock files too (secrets.lock):
// an exclusive lock on the first byte of the open file `fd`, requested
// without waiting. It belongs to the open file, not to the process. Returns
// 0 or the errno (EAGAIN, EACCES or EWOULDBLOCK when someone else holds it);
// `*ofd` tells ReleaseFirstByteLock how it was taken.
int TryLockFirstByte(int fd, bool* ofd);
void ReleaseFirstByteLock(int fd, bool ofd);

// What a holder left in the contact file.
struct VaultLockAddr {
  int port = 0;
  std::string token;  // the holder's access token, unsealed
};

// Writes the contact file of `root` for a holder listening on `port` with
// access token `token`, as a private file (0600, written atomically): the
// port, one line end, and the token sealed under kContactSecretPurpose, with
// no line end after it. A sealing error is returned unchanged.
Error WriteVaultLockAddr(const std::string& root, int port, const std::string& token);

// Reads the contact file of `root`: a read error is returned as is; a file
// without both a port line and a token line fails with "malformed vault lock
// contact file", a port line that is not an integer with "malformed vault
// lock contact file: <cause>"; a token that cannot be unsealed fails with the
// unsealing error. The port's range is not checked here.
Result<VaultLockAddr> ReadVaultLockAddr(const std::string& root);

// The port remembered in the contact file of `root`, or 0: for an empty root,
// an unreadable file, a file without a line end, a first line that is not an
// integer, or a number outside 1 to 65535.
int LastVaultPort(const std::string& root);

}  // namespace qel

#endif  // QEL_COMMON_VAULTLOCK_H_
