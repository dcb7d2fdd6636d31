#include "common/localsecret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/vaultlock.h"

namespace qel {
namespace {

constexpr char kPrefix[] = "local credential protection: ";

std::string ErrText(const Result<std::string>& r) { return r.ok() ? "" : r.error().message(); }

TEST(LocalSecretTest, SealAndOpenRoundTripWithFreshNonces) {
  FakeLocalSecrets fake;
  Result<std::string> a = SealLocalSecret("sk-secret", kAIKeySecretPurpose);
  Result<std::string> b = SealLocalSecret("sk-secret", kAIKeySecretPurpose);
  ASSERT_TRUE(a.ok()) << ErrText(a);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(a->starts_with("enc:v2:"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("sk-secret"), std::string::npos);
  EXPECT_EQ(*OpenLocalSecret(*a, kAIKeySecretPurpose), "sk-secret");
  EXPECT_EQ(*OpenLocalSecret(*b, kAIKeySecretPurpose), "sk-secret");
  // The empty text seals to and opens from the empty text.
  EXPECT_EQ(*SealLocalSecret("", kAIKeySecretPurpose), "");
  EXPECT_EQ(*OpenLocalSecret("", kAIKeySecretPurpose), "");
  // One key in the keyring, as base64 of 32 bytes; no key file.
  ASSERT_EQ(fake.keyring().items.size(), 1u);
  EXPECT_EQ(Base64Decode(fake.keyring().items.begin()->second)->size(), 32u);
  EXPECT_FALSE(FileExists(fake.ConfigDir() + "/secrets.key"));
}

TEST(LocalSecretTest, ValuesOpenOnlyForTheirPurposeMachineAndFolder) {
  FakeLocalSecrets fake;
  Result<std::string> sealed = SealLocalSecret("token", kContactSecretPurpose);
  ASSERT_TRUE(sealed.ok()) << ErrText(sealed);
  EXPECT_EQ(ErrText(OpenLocalSecret(*sealed, kAIKeySecretPurpose)),
            std::string(kPrefix) + "ciphertext authentication failed");

  {
    // Another machine identity sharing the same keyring and folder: the
    // account differs, so there is no key for it, and a copied key would
    // still not open it (the identity is in the additional data).
    auto ring = std::make_shared<FakeKeyring>();
    ring->items = fake.keyring().items;
    ScopedLocalSecretEnv copy(FakeLocalSecrets::Make("another-machine", ring));
    EXPECT_EQ(ErrText(OpenLocalSecret(*sealed, kContactSecretPurpose)),
              std::string(kPrefix) + "system keyring unavailable or key missing");
  }
  {
    // Another configuration folder selects another key.
    ScopedTempDir other("qel_secrets_other");
    ScopedEnv home("QEL_CONFIG_HOME", other.path());
    EXPECT_EQ(ErrText(OpenLocalSecret(*sealed, kContactSecretPurpose)),
              std::string(kPrefix) + "system keyring unavailable or key missing");
  }
  EXPECT_EQ(*OpenLocalSecret(*sealed, kContactSecretPurpose), "token");
}

TEST(LocalSecretTest, OpenFailuresByKind) {
  FakeLocalSecrets fake;
  // Before any key exists: missing, and nothing is created.
  Result<std::string> sealed_elsewhere = "enc:v2:" + Base64Encode(std::string(40, 'x'));
  EXPECT_EQ(ErrText(OpenLocalSecret(*sealed_elsewhere, kAIKeySecretPurpose)),
            std::string(kPrefix) + "system keyring unavailable or key missing");
  EXPECT_TRUE(fake.keyring().items.empty());
  EXPECT_FALSE(FileExists(fake.ConfigDir() + "/secrets.key"));

  ASSERT_TRUE(SealLocalSecret("x", kAIKeySecretPurpose).ok());
  struct Case {
    std::string text, want;
  } cases[] = {
      {"enc:v1:AAAA", "unsupported ciphertext version"},
      {"plain", "unsupported ciphertext version"},
      {"enc:v2:not base64!", "malformed ciphertext"},
      {"enc:v2:" + Base64Encode(std::string(10, 'a')), "truncated ciphertext"},
      {*sealed_elsewhere, "ciphertext authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrText(OpenLocalSecret(c.text, kAIKeySecretPurpose)), kPrefix + c.want);
  }

  // A stored key that is not 32 bytes.
  fake.keyring().items.begin()->second = Base64Encode(std::string(16, 'k'));
  EXPECT_EQ(ErrText(SealLocalSecret("x", kAIKeySecretPurpose)), std::string(kPrefix) + "invalid system key");
  // No device identity.
  LocalSecretEnv no_id = FakeLocalSecrets::Make("", std::make_shared<FakeKeyring>());
  ScopedLocalSecretEnv scoped(no_id);
  EXPECT_EQ(ErrText(SealLocalSecret("x", kAIKeySecretPurpose)), std::string(kPrefix) + "device identity unavailable");
}

TEST(LocalSecretTest, KeyFileServesWhenNoSecretServiceAnswers) {
  FakeLocalSecrets fake;
  fake.keyring().available = false;
  const std::string key_path = fake.ConfigDir() + "/secrets.key";
  ScopedLogCapture cap;
  Result<std::string> sealed = SealLocalSecret("sk-file", kAIKeySecretPurpose);
  ASSERT_TRUE(sealed.ok()) << ErrText(sealed);
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(fake.ConfigDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*OpenLocalSecret(*sealed, kAIKeySecretPurpose), "sk-file");
  // Once there, the key file stays the key even when a service answers.
  fake.keyring().available = true;
  EXPECT_EQ(*OpenLocalSecret(*sealed, kAIKeySecretPurpose), "sk-file");
  EXPECT_TRUE(fake.keyring().items.empty());
  int warnings = 0;
  for (const std::string& line : cap.Lines()) warnings += line.find("secrets.key") != std::string::npos;
  EXPECT_EQ(warnings, 1);

  // The same folder's files copied to another path do not open the value.
  {
    ScopedTempDir other("qel_secrets_copy");
    std::filesystem::copy(fake.ConfigHome(), other.path(), std::filesystem::copy_options::recursive);
    ScopedEnv home("QEL_CONFIG_HOME", other.path());
    EXPECT_EQ(ErrText(OpenLocalSecret(*sealed, kAIKeySecretPurpose)),
              std::string(kPrefix) + "ciphertext authentication failed");
  }

  // A key file others may read, or a folder others may enter, is refused.
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  std::string err = ErrText(OpenLocalSecret(*sealed, kAIKeySecretPurpose));
  EXPECT_TRUE(err.starts_with(kPrefix)) << err;
  EXPECT_NE(err.find("mode 0644"), std::string::npos) << err;
  ASSERT_EQ(::chmod(key_path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(fake.ConfigDir().c_str(), 0755), 0);
  EXPECT_NE(ErrText(OpenLocalSecret(*sealed, kAIKeySecretPurpose)).find("not private"), std::string::npos);
  ASSERT_EQ(::chmod(fake.ConfigDir().c_str(), 0700), 0);
  // A symbolic link in its place is refused too.
  ASSERT_EQ(::rename(key_path.c_str(), (key_path + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((key_path + ".real").c_str(), key_path.c_str()), 0);
  EXPECT_NE(ErrText(OpenLocalSecret(*sealed, kAIKeySecretPurpose)).find("symbolic link"), std::string::npos);
}

TEST(LocalSecretTest, CreationWaitsForSecretsLockThenGivesUp) {
  FakeLocalSecrets fake;
  ASSERT_FALSE(EnsureDir(fake.ConfigDir(), 0700));
  const std::string lock_path = fake.ConfigDir() + "/secrets.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  bool ofd = true;
  ASSERT_EQ(TryLockFirstByte(fd, &ofd), 0);
  EXPECT_EQ(ErrText(SealLocalSecret("x", kAIKeySecretPurpose)), std::string(kPrefix) + "key creation busy");
  EXPECT_TRUE(fake.keyring().items.empty());
  ReleaseFirstByteLock(fd, ofd);
  ::close(fd);
  EXPECT_TRUE(SealLocalSecret("x", kAIKeySecretPurpose).ok());
}

// Against a real Secret Service: run by the keyring test script inside
// dbus-run-session with gnome-keyring; skipped when no service answers,
// unless QEL_REQUIRE_SECRET_SERVICE is set.
TEST(LocalSecretKeyringTest, SealsWithARealSecretService) {
  ScopedTempDir config("qel_secrets_real");
  ScopedEnv home("QEL_CONFIG_HOME", config.path());
  const std::string probe = "qel-keyring-probe-" + std::to_string(::getpid());
  if (SecretServiceLookup(probe).status == KeyringReply::kUnavailable) {
    if (::getenv("QEL_REQUIRE_SECRET_SERVICE") != nullptr) {
      FAIL() << "no Secret Service answers: " << SecretServiceLookup(probe).err.message();
    }
    GTEST_SKIP()
        << "no Secret Service answers on the session bus (run tests/keyring/secret_service.sh path/to/qel_tests)";
  }
  ScopedLocalSecretEnv env(SystemLocalSecretEnv());
  Result<std::string> sealed = SealLocalSecret("real-secret", kContactSecretPurpose);
  ASSERT_TRUE(sealed.ok()) << ErrText(sealed);
  EXPECT_EQ(*OpenLocalSecret(*sealed, kContactSecretPurpose), "real-secret");
  EXPECT_FALSE(FileExists(config.path() + "/qel/secrets.key"));
  // A second seal finds the same key.
  EXPECT_EQ(*OpenLocalSecret(*SealLocalSecret("again", kContactSecretPurpose), kContactSecretPurpose), "again");
}

TEST(Base64Test, StrictRoundTrip) {
  for (std::string s :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  for (const char* bad : {"YWI", "YW==", "YWJ=", "Y WI=", "YWI=YWI=", "====", "YQ=a"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qel
