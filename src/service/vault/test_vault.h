// For tests only: a vault in a temporary folder with its database open and
// an owner of its state (without the vault lock, which the vault open
// alone takes), as the session a request or a job would be given.
// Not made current (see MakeCurrent for the features that read the current
// vault). The vault is the folder "vault" inside the temporary folder, so a
// test that plants or probes something beside the vault ("../outside")
// stays inside its own temporary folder.
#ifndef QEL_SERVICE_VAULT_TEST_VAULT_H_
#define QEL_SERVICE_VAULT_TEST_VAULT_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "common/fileio.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/vault/vault.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {

class TestVault {
 public:
  explicit TestVault(const std::string& prefix = "qel_test_vault")
      : tmp_(prefix), root_(tmp_.Sub("vault")) {
    if (!EnsureDir(root_, 0755).ok()) throw std::runtime_error("cannot make " + root_);
    auto snapshot = std::make_shared<VaultSnapshot>();
    snapshot->generation = 1;
    snapshot->paths = DeriveVaultPaths(root_);
    session_.vault = snapshot;
    Open();
  }
  ~TestVault() {
    if (current_) {
      SetupVault("");
      if (CurrentVaultState() == session_.state) SetCurrentVaultState(nullptr);
    }
    session_.state->Close();  // closes the database too
  }
  TestVault(const TestVault&) = delete;
  TestVault& operator=(const TestVault&) = delete;

  // Makes this vault the current one (with a new generation, and this
  // vault's owner as the open vault's) for the rest of its life; the current
  // vault is cleared again at the end.
  void MakeCurrent() {
    SetupVault(root_);
    SetCurrentVaultState(session_.state);
    session_.vault = CurrentVault();
    current_ = true;
  }

  // Closes the vault's owner (its work stops, its database closes) and
  // opens the same folder again with a new one, as a closed and reopened
  // vault starts: from nothing but the files and the database. Sessions
  // copied before keep the closed owner.
  void Reopen() {
    session_.state->Close();
    Open();
    if (current_) SetCurrentVaultState(session_.state);
  }

  const VaultSession& session() const { return session_; }
  Database& db() const { return *session_.db; }
  const VaultPaths& paths() const { return session_.vault->paths; }
  const std::string& root() const { return root_; }
  std::string Full(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  void Open() {
    auto db = Database::Open(session_.vault->paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) throw std::runtime_error(db.error().message());
    session_.db = *db;
    session_.state = NewVaultState(session_.db);
  }

  ScopedTempDir tmp_;
  std::string root_;
  VaultSession session_;
  bool current_ = false;
};

// For tests that open vaults the way the program does (OpenVaultAt): while
// it lives, an open starts no boot steps; at its end the open vault, if
// any, is closed and the real boot steps are back. A fixture declares it
// after its temporary folders, so the vault closes before they go.
class StubbedBootVaults {
 public:
  StubbedBootVaults() { SetBootPipelineForTest([](const BootJob&) {}); }
  ~StubbedBootVaults() {
    CloseVault();
    SetBootPipelineForTest(nullptr);
  }
  StubbedBootVaults(const StubbedBootVaults&) = delete;
  StubbedBootVaults& operator=(const StubbedBootVaults&) = delete;
};

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_TEST_VAULT_H_
