#include "cmd/backend.h"

#include <openssl/rand.h>

#include "common/logger.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "service/vault/vault.h"
#include "service/vault/vaultswitch.h"

namespace qel {

std::string NewAccessToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a random source there is no safe token: refuse to run.
    QLOG("cannot make an access token: no random source");
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

Error OpenResolvedVault() {
  const std::string root = VaultRoot();
  if (root.empty()) {
    QLOG("vault not configured yet; open the app to finish setup");
    return Error();
  }
  Error err = InitVault();
  if (!err) return Error();
  QLOG("vault initialization failed: %v", err);
  if (IsError(err, ErrVaultAlreadyOpen)) {
    QLOG("vault %s is open in another process; falling back to the setup screen", root);
    SetBlockedVault(root);
  } else {
    QLOG("vault %s could not be opened; falling back to the setup screen", root);
  }
  CloseVault();
  return err;
}

}  // namespace qel
