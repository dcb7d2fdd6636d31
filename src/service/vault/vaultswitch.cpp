#include "service/vault/vaultswitch.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/logger.h"
#include "common/recent_vaults.h"
#include "common/timefmt.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "service/vault/vault.h"
#include "service/vault/vault_state.h"

namespace qel {

const Error ErrAnotherVaultOpen = Error::New("another vault is already open in this process");

namespace {

using Clock = std::chrono::steady_clock;

// Serialises every open and switch. Lock order: before uiConfigMu.
std::mutex g_vault_switch_mu;

// Set by an open or a switch for as long as it holds g_vault_switch_mu.
std::atomic<bool> g_vault_opening{false};

// Marks an open or a switch under way for its scope.
class OpeningScope {
 public:
  OpeningScope() { g_vault_opening.store(true); }
  ~OpeningScope() { g_vault_opening.store(false); }
  OpeningScope(const OpeningScope&) = delete;
  OpeningScope& operator=(const OpeningScope&) = delete;
};

// The root another process held at start-up, and the one that failed to
// open; guarded by g_blocked_mu.
std::mutex g_blocked_mu;
std::string g_blocked_vault;
FailedVault g_failed_vault;

std::string Millis(Clock::duration d) {
  return FormatDurationMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

bool VaultOpening() { return g_vault_opening.load(); }

std::string BlockedVault() {
  std::lock_guard<std::mutex> lock(g_blocked_mu);
  return g_blocked_vault;
}

void SetBlockedVault(std::string_view root) {
  std::lock_guard<std::mutex> lock(g_blocked_mu);
  g_blocked_vault = std::string(root);
}

FailedVault FailedStartupVault() {
  std::lock_guard<std::mutex> lock(g_blocked_mu);
  return g_failed_vault;
}

void SetFailedStartupVault(std::string_view root, std::string_view reason) {
  std::lock_guard<std::mutex> lock(g_blocked_mu);
  g_failed_vault = {std::string(root), std::string(reason)};
}

namespace {

// A vault opened: what start-up could not open is no longer the story.
void ForgetStartupFailures() {
  std::lock_guard<std::mutex> lock(g_blocked_mu);
  g_blocked_vault.clear();
  g_failed_vault = {};
}

}  // namespace

namespace {

// CloseVault with the switch lock held.
void closeVaultLocked() {
  const std::string root = VaultRoot();
  SetupVault("");
  // The boot pipeline stops first; then the owner stops its pending work,
  // closes the database and lets go of the vault lock. It and its caches
  // go when the last session that holds it ends.
  if (std::shared_ptr<VaultState> state = TakeCurrentVaultState()) {
    WaitForBootPipeline(*state);
    state->Close();
  }
  if (!root.empty()) QLOG("[vault] closed %s (generation %d)", root, VaultGeneration());
}

}  // namespace

void CloseVault() {
  std::lock_guard<std::mutex> lock(g_vault_switch_mu);
  closeVaultLocked();
}

Error OpenVaultAt(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_vault_switch_mu);
  const std::string current = VaultRoot();
  if (!current.empty()) return current == root ? Error() : ErrAnotherVaultOpen;
  OpeningScope opening;
  SetupVault(root);
  if (Error err = InitVault()) {
    closeVaultLocked();
    return err;
  }
  RecordVaultUse(root);
  ForgetStartupFailures();
  QLOG("[vault] opened %s (generation %d)", root, VaultGeneration());
  return Error();
}

Error SwitchVault(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_vault_switch_mu);
  const std::string old_root = VaultRoot();
  if (root == old_root) return Error();
  if (VaultLocked(root)) return ErrVaultAlreadyOpen;
  const auto start = Clock::now();
  QLOG("[vault] switching from %s to %s", old_root, root);
  OpeningScope opening;
  closeVaultLocked();
  const auto closed = Clock::now();
  SetupVault(root);
  if (Error err = InitVault()) {
    QLOG("[vault] switch to %s failed: %v", root, err);
    closeVaultLocked();
    if (!old_root.empty()) {
      SetupVault(old_root);
      if (Error again = InitVault()) {
        QLOG("[vault] could not reopen %s after the failed switch: %v", old_root, again);
        closeVaultLocked();
      }
    }
    return Errorf("open vault %s: %w", root, err);
  }
  const auto opened = Clock::now();
  RecordVaultUse(root);
  ForgetStartupFailures();
  QLOG("[vault] switched to %s (generation %d, close=%s, open=%s, total=%s)", root, VaultGeneration(),
       Millis(closed - start), Millis(opened - closed), Millis(opened - start));
  return Error();
}

}  // namespace qel
