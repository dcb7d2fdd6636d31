// For tests only: a vault in a temporary folder with its database open and
// an owner of its state, as the session a request or a job would be given.
// Not made current (see MakeCurrent for the features that read the current
// vault).
#ifndef QEL_SERVICE_VAULT_TEST_VAULT_H_
#define QEL_SERVICE_VAULT_TEST_VAULT_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

class TestVault {
 public:
  explicit TestVault(const std::string& prefix = "qel_test_vault") : root_(prefix) {
    auto snapshot = std::make_shared<VaultSnapshot>();
    snapshot->generation = 1;
    snapshot->paths = DeriveVaultPaths(root_.path());
    session_.vault = snapshot;
    auto db = Database::Open(snapshot->paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) throw std::runtime_error(db.error().message());
    session_.db = *db;
    session_.state = NewVaultState(session_.db);
  }
  ~TestVault() {
    if (current_) {
      SetupVault("");
      if (CurrentVaultState() == session_.state) SetCurrentVaultState(nullptr);
    }
    session_.state->Close();
    session_.db->Close();
  }
  TestVault(const TestVault&) = delete;
  TestVault& operator=(const TestVault&) = delete;

  // Makes this vault the current one (with a new generation, and this
  // vault's owner as the open vault's) for the rest of its life; the current
  // vault is cleared again at the end.
  void MakeCurrent() {
    SetupVault(root_.path());
    SetCurrentVaultState(session_.state);
    session_.vault = CurrentVault();
    current_ = true;
  }

  const VaultSession& session() const { return session_; }
  Database& db() const { return *session_.db; }
  const VaultPaths& paths() const { return session_.vault->paths; }
  const std::string& root() const { return root_.path(); }
  std::string Full(const std::string& rel) const { return root_.Sub(rel); }

 private:
  ScopedTempDir root_;
  VaultSession session_;
  bool current_ = false;
};

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_TEST_VAULT_H_
