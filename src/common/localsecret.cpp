/*
 * Seals and opens secrets with AES-256-GCM under a key tied to the configuration folder and the
 * machine. Sealing and opening both go through localSecretCipher, which derives the device
 * identity, hashes it with the folder path into an account, then tries the key file before the
 * keyring. The identity it returns with the key is joined to the caller's purpose as additional
 * data. g_mu guards the environment and key lookups within the process, and a lock file guards key
 * creation between processes; the encryption itself runs after both are released.
 */
#include "common/localsecret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "common/base64.h"
#include "common/configdir.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/vaultlock.h"

namespace qel {

namespace {

constexpr std::string_view kSealedPrefix = "enc:v2:";
constexpr size_t kKeySize = 32;
// Nonce and tag together make 28 bytes, the least a decoded sealed value can hold.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The fixed label the machine identifier is keyed with; the same everywhere.
constexpr std::string_view kDeviceLabel = "orvel-razo device identity v1";
constexpr char kKeyFileName[] = "secrets.key";
constexpr char kLockFileName[] = "secrets.lock";

Error Fail(std::string_view what) { return Error::New("local credential protection: " + std::string(what)); }

// The environment the sealing reads. Who may touch it: ScopedLocalSecretEnv
// (tests, before threads start); everything else reads it under g_mu.
LocalSecretEnv& Env() {
  static LocalSecretEnv env = SystemLocalSecretEnv();
  return env;
}

// Held for the whole of every key lookup and creation (one at a time in the
// process; secrets.lock does it across processes).
std::mutex g_mu;
// Changes with every ScopedLocalSecretEnv (see LocalSecretEnvGeneration).
std::atomic<uint64_t> g_env_generation{0};
// Whether the store in use has been logged (once per process).
std::atomic<bool> g_store_logged{false};

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Returns the 32 raw bytes, not hex, so the result can serve directly as an AES-256 key.
std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  // Text that is all white space must return here, because substr throws when its start is npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The key is either the keyring's bytes as stored or, with a key file, an HMAC made from the
// file's bytes.
struct Cipher {
  std::string key;       // 32 bytes
  std::string identity;  // the device identity
};

// The key file of `dir`: read through a descriptor that follows no link,
// and refused unless the file is ours, 0600 (no bits for others), exactly 32
// bytes, in a folder of ours that only we can enter.
Result<std::string> ReadKeyFile(const std::string& dir, const std::string& path) {
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0) return ErrnoError("stat " + dir, errno);
  // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (dst.st_uid != ::geteuid() || (dst.st_mode & 077) != 0) {
    return Fail("key file folder " + dir + " is not private to this user");
  }
  // The checks and the read below all use this one descriptor, so the file that was checked is the
  // file that is read, even if the path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail("key file " + path + " is a symbolic link");
    return ErrnoError("open " + path, errno);
  }
  struct stat st;
  std::string key;
  // Failures are collected here instead of returned, so that every path reaches the one close
  // below.
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = ErrnoError("stat " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Fail("key file " + path + " is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    err = Fail("key file " + path + " is not owned by this user");
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    err = Fail("key file " + path + " has mode " + mode + ", want 0600");
  } else if (st.st_size != static_cast<off_t>(kKeySize)) {
    err = Fail("invalid key file " + path);
  } else {
    key.resize(kKeySize);
    // The file may have shrunk since fstat, so a short read is refused as well as a failed one.
    ssize_t n = ::pread(fd, key.data(), kKeySize, 0);
    if (n != static_cast<ssize_t>(kKeySize)) err = Fail("invalid key file " + path);
  }
  ::close(fd);
  if (err) return err;
  return key;
}

void LogStoreOnce(const std::string& what) {
  // exchange sets the flag and returns its old value in one step, so of several callers just one
  // logs.
  if (!g_store_logged.exchange(true)) QLOG("%s", what);
}

// Holds secrets.lock of `dir` while a key may be created.
class CreationLock {
 public:
  // An object whose Take never ran, or failed, holds -1 and releases nothing; localSecretCipher
  // relies on this when it only looks a key up.
  ~CreationLock() {
    if (fd_ >= 0) {
      ReleaseFirstByteLock(fd_, ofd_);
      ::close(fd_);
    }
  }
  Error Take(const std::string& dir) {
    // The lock file lives in this folder, which may not exist before the first key is made.
    if (Error err = EnsureDir(dir, 0700)) return err;
    const std::string path = JoinPath(dir, kLockFileName);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return ErrnoError("open " + path, errno);
    // Makes up to 101 tries with 100 pauses of 10 ms between them, so it gives up after about a
    // second.
    for (int attempt = 0;; ++attempt) {
      if (TryLockFirstByte(fd_, &ofd_) == 0) return Error();
      if (attempt == 100) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd_);
    // Marks the descriptor as gone, so the destructor does not close it a second time.
    fd_ = -1;
    return Fail("key creation busy");
  }

 private:
  int fd_ = -1;
  bool ofd_ = true;
};

// Returns the folder's key, or makes one if `create` is set. A new key goes to the key file when
// the keyring is unavailable, and into the keyring when that answers but holds no entry. Without
// `create`, a missing key is an error and no lock file is touched.
Result<Cipher> localSecretCipher(bool create) {
  std::lock_guard<std::mutex> lock(g_mu);
  const LocalSecretEnv& env = Env();
  // Calling an empty std::function throws, so an environment without this function is turned into
  // an ordinary error.
  Result<std::string> machine = env.machine_id ? env.machine_id() : Fail("no machine identifier");
  if (!machine.ok() || machine->empty()) return Fail("device identity unavailable");
  const std::string identity = HexLower(HmacSha256(*machine, kDeviceLabel));

  const std::string dir = GlobalConfigDir();
  if (dir.empty()) return Fail("configuration folder unavailable");
  std::string account_input = CleanPath(dir);
  // A path cannot contain a zero byte, so two different pairs of folder and identity cannot run
  // together into the same input.
  account_input += '\0';
  account_input += identity;
  const std::string account = Sha256Hex(account_input);

  // Declared at function scope so the lock lasts until return. It is taken before the key file and
  // keyring are looked at, so of two processes creating at once the second finds the first one's
  // key instead of making another.
  CreationLock creation;
  if (create) {
    if (Error err = creation.Take(dir)) return err;
  }

  const std::string key_path = JoinPath(dir, kKeyFileName);
  // Newly made and re-read bytes both pass through here, so the key that seals first is the same
  // one later reads derive.
  auto from_key_file = [&](const std::string& bytes) {
    LogStoreOnce("[secrets] warning: no Secret Service in use; the sealing key is kept in " + key_path);
    return Cipher{HmacSha256(bytes, account), identity};
  };

  // A key file, once made, is this folder's key.
  if (FileExists(key_path)) {
    Result<std::string> bytes = ReadKeyFile(dir, key_path);
    // A key file that is refused ends the lookup. Going on to the keyring could seal new values
    // under a different key from the older ones.
    if (!bytes.ok()) return bytes.error();
    return from_key_file(*bytes);
  }

  // A default reply is kUnavailable, so an environment with no lookup function behaves like one
  // with no Secret Service.
  KeyringReply reply = env.keyring_lookup ? env.keyring_lookup(account) : KeyringReply{};
  if (reply.status == KeyringReply::kUnavailable) {
    // A fresh key could not open a value sealed earlier, so opening reports the missing key
    // instead.
    if (!create) return Fail("system keyring unavailable or key missing");
    if (Error err = EnsurePrivateDir(dir, ::geteuid())) return err;
    std::string bytes(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), kKeySize) != 1) {
      return Fail("random key generation failed");
    }
    // The key must be stored before it is used: a value sealed under a key that was not kept could
    // never be opened again.
    if (Error err = WritePrivateFile(key_path, bytes)) return err;
    return from_key_file(bytes);
  }

  std::string text;
  if (reply.status == KeyringReply::kFound) {
    text = reply.value;
  } else {
    // Only kNotFound gets here: the service answered and has no entry for this account.
    if (!create) return Fail("system keyring unavailable or key missing");
    std::string bytes(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), kKeySize) != 1) {
      return Fail("random key generation failed");
    }
    text = Base64Encode(bytes);
    // An Error tests true when it holds a failure. A failed store ends the call and does not fall
    // back to a key file.
    if (!env.keyring_store || env.keyring_store(account, text)) {
      return Fail("system keyring unavailable or key missing");
    }
  }
  // A new key takes the same decoding and length check as a found one. A bad stored key is
  // reported, not replaced, since replacing it would cut off whatever it had sealed.
  std::optional<std::string> key = Base64Decode(text);
  if (!key || key->size() != kKeySize) return Fail("invalid system key");
  LogStoreOnce("[secrets] the sealing key is kept in the Secret Service");
  return Cipher{std::move(*key), identity};
}

// The identity is 64 hex digits, so the zero byte marks clearly where the purpose begins. Neither
// part is stored in the sealed text, so opening must rebuild exactly the same bytes.
std::string AdditionalData(const std::string& identity, std::string_view purpose) {
  std::string aad = identity;
  aad += '\0';
  aad += purpose;
  return aad;
}

// One AES-256-GCM pass; false when the context fails or (decrypting) the
// tag does not match.
bool Gcm(bool encrypt, const std::string& key, std::string_view nonce, std::string_view aad, std::string_view in,
         std::string* out, std::string* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int len = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is given. The later -1 keeps the direction already chosen, and an update with no
  // output buffer feeds in the additional data. The chain stops at the first step that fails.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, u(key), u(nonce), -1) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1;
  // GCM adds no padding, so the output is exactly as long as the input.
  out->assign(in.size(), '\0');
  ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data()), &len, u(in),
                              static_cast<int>(in.size())) == 1;
  if (ok && !encrypt) {
    // When decrypting, the expected tag has to be in place before the final step, which compares
    // it.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag->data()) == 1;
  }
  int final_len = 0;
  // Until this succeeds, decrypted bytes in `out` are unverified; on false the caller must discard
  // them, as AESGCMOpen does.
  ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data()) + len, &final_len) == 1;
  if (ok && encrypt) {
    tag->assign(kTagSize, '\0');
    // The tag exists only once the final step has run.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag->data()) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

Result<std::string> SealLocalSecret(std::string_view plain, std::string_view purpose) {
  // Returns before the key lookup, so sealing an empty text creates no key.
  if (plain.empty()) return std::string();
  Result<Cipher> cipher = localSecretCipher(/*create=*/true);
  if (!cipher.ok()) return cipher.error();
  // Each call draws a new nonce, because GCM loses its protection when one repeats under the same
  // key. Sealing the same text twice therefore gives different results.
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) {
    return Fail("nonce generation failed");
  }
  Result<std::string> sealed = AESGCMSeal(cipher->key, nonce, AdditionalData(cipher->identity, purpose), plain);
  if (!sealed.ok()) return Fail("encryption failed");
  // A 5-byte text gives 12 + 5 + 16 = 33 bytes, which is 44 base64 characters, or 51 with the
  // prefix.
  return std::string(kSealedPrefix) + Base64Encode(nonce + *sealed);
}

Result<std::string> OpenLocalSecret(std::string_view sealed, std::string_view purpose) {
  if (sealed.empty()) return std::string();
  if (!sealed.starts_with(kSealedPrefix)) return Fail("unsupported ciphertext version");
  std::optional<std::string> raw = Base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!raw) return Fail("malformed ciphertext");
  Result<Cipher> cipher = localSecretCipher(/*create=*/false);
  if (!cipher.ok()) return cipher.error();
  // Exactly 28 bytes would be an empty ciphertext; anything less has no room for both nonce and
  // tag.
  if (raw->size() < kNonceSize + kTagSize) return Fail("truncated ciphertext");
  const std::string_view all(*raw);
  Result<std::string> plain = AESGCMOpen(cipher->key, all.substr(0, kNonceSize),
                                         AdditionalData(cipher->identity, purpose), all.substr(kNonceSize));
  // A wrong key, identity or purpose and altered bytes all end here, and GCM cannot tell which it
  // was.
  if (!plain.ok()) return Fail("ciphertext authentication failed");
  return plain;
}

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plain) {
  // OpenSSL reads 32 key bytes from the bare pointer whatever the string's length, so the size has
  // to be checked first.
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return Fail("invalid cipher input");
  std::string sealed, tag;
  if (!Gcm(true, std::string(key), nonce, aad, plain, &sealed, &tag)) {
    return Fail("encryption failed");
  }
  return sealed + tag;
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view sealed) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return Fail("invalid cipher input");
  // Without this check the subtraction below would wrap round for a short input.
  if (sealed.size() < kTagSize) return Fail("ciphertext authentication failed");
  // For 20 bytes of input, the first 4 are ciphertext and the last 16 the tag.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain;
  if (!Gcm(false, std::string(key), nonce, aad, sealed.substr(0, sealed.size() - kTagSize), &plain, &tag)) {
    return Fail("ciphertext authentication failed");
  }
  return plain;
}

Result<std::string> MachineIdentity(std::string_view label) {
  // g_mu is not recursive, so this must not be called by code that already holds it.
  std::lock_guard<std::mutex> lock(g_mu);
  const LocalSecretEnv& env = Env();
  Result<std::string> machine = env.machine_id ? env.machine_id() : Fail("no machine identifier");
  if (!machine.ok()) return machine.error();
  if (machine->empty()) return Fail("no machine identifier");
  return HexLower(HmacSha256(*machine, label));
}

uint64_t LocalSecretEnvGeneration() { return g_env_generation.load(); }

Result<std::string> ReadMachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    Result<std::string> text = ReadFile(path, 4096);
    if (text.ok()) {
      std::string id = Trim(std::move(text).value());
      // A file that is blank after trimming counts as missing, and the next path is tried.
      if (!id.empty()) return id;
    }
  }
  return Error::New("no machine identifier in /etc/machine-id or /var/lib/dbus/machine-id");
}

LocalSecretEnv SystemLocalSecretEnv() { return LocalSecretEnv{ReadMachineID, SecretServiceLookup, SecretServiceStore}; }

ScopedLocalSecretEnv::ScopedLocalSecretEnv(LocalSecretEnv env) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The old environment is kept for the destructor, so nested objects must end in reverse order to
  // restore the right one.
  previous_ = std::exchange(Env(), std::move(env));
  // Lets the store used under the new environment be logged again.
  g_store_logged = false;
  ++g_env_generation;
}

ScopedLocalSecretEnv::~ScopedLocalSecretEnv() {
  std::lock_guard<std::mutex> lock(g_mu);
  Env() = std::move(previous_);
  // Counts up again instead of back, so a value cached under the temporary environment is not
  // mistaken for a current one.
  ++g_env_generation;
}

}  // namespace qel
