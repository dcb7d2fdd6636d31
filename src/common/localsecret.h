// Local secret sealing: secrets the program keeps in files (AI API keys, the
// access token in a vault's contact file) are sealed with AES-256-GCM under a
// key that belongs to this user, this machine and this configuration folder.
//
// The sealed form is "enc:v2:" + base64(12-byte nonce, ciphertext, 16-byte
// tag); its additional data is the device identity, one zero byte and the
// caller's purpose label, so a value sealed for one purpose, on another
// machine or by another user does not open. The empty text seals to, and
// opens from, the empty text.
//
// Where the key lives: in the Secret Service (libsecret), as the base64 text
// of 32 random bytes, under the attributes "service" ("orvel-razo.local-
// secrets.v2") and "account" (SHA-256 hex of the cleaned configuration folder
// path, a zero byte and the device identity). When no Secret Service answers
// (a headless server), in the key file "secrets.key" of the configuration
// folder instead: 32 random bytes, mode 0600 in the 0700 folder, refused when
// its mode or owner is wrong. The AES key is then the HMAC-SHA256 of the
// account under those bytes, so a copy of the folder elsewhere does not open
// the values. Once a key file exists it is that folder's key. Which store
// serves is logged once per process.
//
// The device identity is the HMAC-SHA256, as lower-case hex, of a fixed
// label keyed with /etc/machine-id (else /var/lib/dbus/machine-id).
#ifndef QEL_COMMON_LOCALSECRET_H_
#define QEL_COMMON_LOCALSECRET_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

// Purpose labels of the callers.
inline constexpr std::string_view kContactSecretPurpose = "vault-contact-token";
inline constexpr std::string_view kAIKeySecretPurpose = "ai-api-key";

// Seals `plain` for `purpose`; creates the key when there is none.
Result<std::string> SealLocalSecret(std::string_view plain, std::string_view purpose);

// Opens a sealed text for `purpose`; never creates a key. Errors are plain
// texts beginning "local credential protection: ".
Result<std::string> OpenLocalSecret(std::string_view sealed, std::string_view purpose);

// The lower-case hex HMAC-SHA256 of `label` keyed with the machine
// identifier of the installed environment: an identifier of this machine
// that says nothing about the raw machine id. An error when there is none.
Result<std::string> MachineIdentity(std::string_view label);

// Bumped every time a ScopedLocalSecretEnv is installed or removed, so that
// values derived from the environment once per process can tell that a test
// changed it. Stays 0 in the real program.
uint64_t LocalSecretEnvGeneration();

// One AES-256-GCM pass under a 32-byte key and a 12-byte nonce: the sealed
// form is the ciphertext followed by the 16-byte tag. Open fails when the
// input is shorter than a tag or the tag does not match.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plain);
Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view sealed);

// What the Secret Service said to a lookup.
struct KeyringReply {
  enum Status { kFound, kNotFound, kUnavailable } status = kUnavailable;
  std::string value;  // kFound: the stored text
  Error err;          // kUnavailable: why
};

// The outside world the sealing reads: the machine identifier and the
// Secret Service. SystemLocalSecretEnv() is the real one; tests install a
// fake (another machine, no service, a service holding a bad key).
struct LocalSecretEnv {
  std::function<Result<std::string>()> machine_id;
  std::function<KeyringReply(const std::string& account)> keyring_lookup;
  std::function<Error(const std::string& account, const std::string& value)> keyring_store;
};

LocalSecretEnv SystemLocalSecretEnv();

// The machine identifier from /etc/machine-id, else /var/lib/dbus/machine-id
// (trimmed); an error when neither holds one.
Result<std::string> ReadMachineID();

// Installs `env` for the life of this object (tests only, before any thread
// that seals is started) and restores the previous one afterwards.
class ScopedLocalSecretEnv {
 public:
  explicit ScopedLocalSecretEnv(LocalSecretEnv env);
  ~ScopedLocalSecretEnv();
  ScopedLocalSecretEnv(const ScopedLocalSecretEnv&) = delete;
  ScopedLocalSecretEnv& operator=(const ScopedLocalSecretEnv&) = delete;

 private:
  LocalSecretEnv previous_;
};

// The Secret Service calls through libsecret (secret_service.cpp).
KeyringReply SecretServiceLookup(const std::string& account);
Error SecretServiceStore(const std::string& account, const std::string& value);

}  // namespace qel

#endif  // QEL_COMMON_LOCALSECRET_H_
