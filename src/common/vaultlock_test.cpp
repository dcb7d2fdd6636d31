#include "common/vaultlock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/localsecret_fake.h"
#include "common/test_support.h"

namespace qel {
namespace {

// What a child process reports about its own LockVault.
enum ChildResult { kChildAlreadyOpen = 0, kChildLocked = 1, kChildOtherError = 2 };

// A child that took the lock keeps it until it ends.
int LockResult(const std::string& root) {
  Result<std::unique_ptr<VaultLock>> lock = LockVault(root);
  if (lock.ok()) {
    (void)lock->release();
    return kChildLocked;
  }
  return IsError(lock.error(), ErrVaultAlreadyOpen) ? kChildAlreadyOpen : kChildOtherError;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `fn` in a forked child (no threads there, _exit only) and returns its
// exit code, or -1 when it did not exit by itself. The alarm kills a child
// that would wait for the lock instead of failing at once.
int InChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    ::_exit(fn());
  }
  if (pid < 0) return -2;
  return WaitExit(pid);
}

// A fresh vault root with its .qel folder; any lock still held is released.
class VaultLockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(root_ + "/.qel"); }
  void TearDown() override { lock_.reset(); }

  // Takes the vault lock of `root` into lock_ (left alone on failure).
  Error Lock(const std::string& root) {
    Result<std::unique_ptr<VaultLock>> lock = LockVault(root);
    if (!lock.ok()) return lock.error();
    lock_ = std::move(*lock);
    return Error();
  }
  void Unlock() { lock_->Unlock(); }

  std::string AddrPath() const { return root_ + "/.qel/qel.lock.addr"; }
  void PutAddr(const std::string& text) { ASSERT_FALSE(WriteFileAtomic(AddrPath(), text)); }
  // The contact file's text, or nullopt when it is gone.
  std::optional<std::string> Addr() const {
    Result<std::string> text = ReadFile(AddrPath());
    if (!text.ok()) return std::nullopt;
    return *text;
  }

  ScopedTempDir tmp_{"vaultlock_test"};
  const std::string root_ = tmp_.path();
  std::unique_ptr<VaultLock> lock_;
};

TEST_F(VaultLockTest, SecondProcessIsRefusedAtOnceUntilUnlock) {
  ASSERT_FALSE(Lock(root_));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/.qel/qel.lock"));
  EXPECT_EQ(InChild([&] { return LockResult(root_); }), kChildAlreadyOpen);

  // A second open in this process is refused too and leaves the lock held.
  Error again = Lock(root_);
  EXPECT_TRUE(IsError(again, ErrVaultAlreadyOpen));
  EXPECT_EQ(again.message(), "vault already open in another process");
  EXPECT_EQ(InChild([&] { return LockResult(root_); }), kChildAlreadyOpen);

  Unlock();
  EXPECT_EQ(InChild([&] { return LockResult(root_); }), kChildLocked);
  Unlock();  // let go already: does nothing
  lock_.reset();
  EXPECT_FALSE(Lock(root_));
}

TEST_F(VaultLockTest, OpenErrorIsReturnedAsIs) {
  const std::string no_qel = root_ + "/sub";
  std::filesystem::create_directory(no_qel);
  Error err = Lock(no_qel);
  EXPECT_TRUE(IsError(err, kErrNotExist)) << err.message();
  EXPECT_FALSE(IsError(err, ErrVaultAlreadyOpen));
  EXPECT_FALSE(VaultLocked(no_qel));
  EXPECT_FALSE(std::filesystem::exists(no_qel + "/.qel"));
  EXPECT_TRUE(Lock(""));
  EXPECT_FALSE(VaultLocked(""));
}

TEST_F(VaultLockTest, ProbeSeesOwnHolderAndLeavesItsLockIntact) {
  EXPECT_FALSE(VaultLocked(root_));
  // The probe let go of its lock: the vault can still be taken.
  ASSERT_FALSE(Lock(root_));

  EXPECT_TRUE(VaultLocked(root_));
  EXPECT_TRUE(VaultLocked(root_));
  // The probes closed their descriptors; the holder's lock must survive that.
  EXPECT_EQ(InChild([&] { return LockResult(root_); }), kChildAlreadyOpen);
  EXPECT_EQ(InChild([&] { return VaultLocked(root_) ? 1 : 0; }), 1);

  Unlock();
  EXPECT_FALSE(VaultLocked(root_));
}

TEST_F(VaultLockTest, KilledHolderFreesTheVault) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);  // never outlive a failed test
    char c = static_cast<char>('0' + LockResult(root_));
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, '0' + kChildLocked);
  EXPECT_TRUE(VaultLocked(root_));
  EXPECT_TRUE(IsError(Lock(root_), ErrVaultAlreadyOpen));

  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), -1);
  EXPECT_FALSE(VaultLocked(root_));
  EXPECT_FALSE(Lock(root_));
}

TEST_F(VaultLockTest, UnlockTrimsOrRemovesTheContactFile) {
  struct Case {
    const char* text;
    const char* after;  // nullptr: removed
  };
  const Case cases[] = {
      {"8092\n", "8092\n"},
      {"8092\nsealed-token", "8092\n"},
      {"8092", "8092\n"},
      {"65535\n", "65535\n"},
      {"0\n", nullptr},
      {"70000\n", nullptr},
      {"-1\n", nullptr},
      {"abc\n", nullptr},
      {"\nsealed-token", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QuoteString(c.text));
    PutAddr(c.text);
    ASSERT_FALSE(Lock(root_));
    Unlock();
    std::optional<std::string> after = Addr();
    if (c.after == nullptr) {
      EXPECT_FALSE(after.has_value()) << *after;
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(*after, c.after);
      struct stat st;
      ASSERT_EQ(::stat(AddrPath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(VaultLocked(root_));
  }

  // No contact file: nothing is created.
  ASSERT_FALSE(Lock(root_));
  Unlock();
  EXPECT_FALSE(Addr().has_value());
}

TEST_F(VaultLockTest, FailedTrimRemovesTheContactFileAndStillUnlocks) {
  PutAddr("8092\nsealed-token");
  ASSERT_FALSE(Lock(root_));
  FaultyFileSystem fake;
  fake.FailNthRename(1, EIO);
  {
    ScopedFileSystemOverride use(fake.fs());
    Unlock();
  }
  EXPECT_EQ(fake.calls(FaultyFileSystem::Op::kRename), 1);
  EXPECT_FALSE(Addr().has_value());
  EXPECT_FALSE(VaultLocked(root_));
}

TEST_F(VaultLockTest, LastVaultPort) {
  struct Case {
    const char* text;  // nullptr: no contact file
    int port;
  };
  const Case cases[] = {
      {"8092\n", 8092},     {"8092\nsealed-token", 8092},
      {"1\n", 1},           {"65535\n", 65535},
      {"+8092\n", 8092},    {"8092", 0},
      {"0\n", 0},           {"70000\n", 0},
      {"-8092\n", 0},       {"abc\n", 0},
      {" 8092\n", 0},       {"8092 \n", 0},
      {"99999999999\n", 0}, {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? QuoteString(c.text) : "no file");
    std::filesystem::remove(AddrPath());
    if (c.text) PutAddr(c.text);
    EXPECT_EQ(LastVaultPort(root_), c.port);
  }
  PutAddr("8092\n");
  EXPECT_EQ(LastVaultPort(""), 0);
}

TEST_F(VaultLockTest, ReadVaultLockAddrRejectsMalformedFiles) {
  Result<VaultLockAddr> missing = ReadVaultLockAddr(root_);
  EXPECT_TRUE(IsError(missing.error(), kErrNotExist)) << missing.error().message();

  // A closed vault's file, and files lacking one of the two parts.
  for (const char* text : {"8092\n", "8092", "\nsealed-token", ""}) {
    SCOPED_TRACE(QuoteString(text));
    PutAddr(text);
    Result<VaultLockAddr> addr = ReadVaultLockAddr(root_);
    ASSERT_FALSE(addr.ok());
    EXPECT_EQ(addr.error().message(), "malformed vault lock contact file");
  }

  PutAddr("abc\nsealed-token");
  Result<VaultLockAddr> bad_port = ReadVaultLockAddr(root_);
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error().message(),
            "malformed vault lock contact file: strconv.Atoi: parsing \"abc\": invalid syntax");
  EXPECT_FALSE(bad_port.error().cause().ok());

  // A token that cannot be unsealed fails; the caller then falls back.
  PutAddr("8092\nsealed-token");
  Result<VaultLockAddr> sealed = ReadVaultLockAddr(root_);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message().find("malformed"), std::string::npos);
}

TEST_F(VaultLockTest, ContactFileCarriesTheSealedTokenForAnotherProcess) {
  FakeLocalSecrets secrets;
  secrets.keyring().available = false;  // the key file store, shared across a fork
  // A stale file of a killed holder is replaced whole.
  PutAddr("8092\nstale-sealed-token");
  ASSERT_FALSE(WriteVaultLockAddr(root_, 9031, "secret-access-token"));
  std::optional<std::string> text = Addr();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("9031\nenc:v2:")) << *text;
  EXPECT_EQ(text->find("secret-access-token"), std::string::npos);
  EXPECT_EQ(text->back() == '\n', false);
  struct stat st;
  ASSERT_EQ(::stat(AddrPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LastVaultPort(root_), 9031);

  // A second process reads the address and the token back.
  const std::string root = root_;
  EXPECT_EQ(InChild([root] {
              Result<VaultLockAddr> addr = ReadVaultLockAddr(root);
              return addr.ok() && addr->port == 9031 && addr->token == "secret-access-token" ? 0 : 1;
            }),
            0);
  // A close trims it to the port line.
  ASSERT_FALSE(Lock(root_));
  Unlock();
  EXPECT_EQ(Addr(), std::optional<std::string>("9031\n"));

  EXPECT_TRUE(WriteVaultLockAddr("", 9031, "secret-access-token"));
}

}  // namespace
}  // namespace qel
