#include "cmd/backend.h"

#include <openssl/rand.h>

#include "cmd/root.h"
#include "common/logger.h"
#include "common/recent_vaults.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "localize/catalog.h"
#include "localize/translate.h"
#include "service/vault/vault.h"
#include "service/vault/vault_place.h"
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
  // The setup routes refuse these places too; a vault named at start-up
  // meets the same rule before anything is laid down in it.
  Error err = CheckVaultPlace(root, "") == VaultPlace::kUnderProc
                  ? catalog::NewError("service.error.the_folder_is_a_system_folder_under_proc_5d21a0")
                  : InitVault();
  // A vault named on the command line joins the recent vaults once it is
  // known to be one: opened here, or held by another process.
  if (!err || IsError(err, ErrVaultAlreadyOpen)) {
    if (StartupVaultNamed()) RecordVaultUse(root);
  }
  if (!err) return Error();
  QLOG("vault initialization failed: %v", err);
  if (IsError(err, ErrVaultAlreadyOpen)) {
    QLOG("vault %s is open in another process; falling back to the setup screen", root);
    SetBlockedVault(root);
  } else {
    QLOG("vault %s could not be opened; falling back to the setup screen", root);
    SetFailedStartupVault(root, err.message());
    // Said where the command was typed, too: the page is not open yet.
    const std::string locale = StartupLocale();
    TellCommandLine(
        Sprintf(catalog::Value("cli.error.vault_not_opened", locale), root, Translate(locale, err.message())));
  }
  CloseVault();
  return err;
}

}  // namespace qel
