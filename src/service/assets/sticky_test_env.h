// For tests of the sticky wall: a vault folder made current, with a session
// that owns the vault's state as an opened vault's would, and helpers to
// look at the card files. Header-only; the wall's route tests
// (controller/sticky_test.cpp) use it too.
#ifndef QEL_SERVICE_ASSETS_STICKY_TEST_ENV_H_
#define QEL_SERVICE_ASSETS_STICKY_TEST_ENV_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/sticky.h"
#include "service/assets/sticky.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

class StickyWallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.Sub("personal"));
    SetupVault(root_.path());
    session_ = VaultSession{CurrentVault(), nullptr, NewVaultState(nullptr)};
  }
  void TearDown() override {
    session_.state->Close();
    session_ = VaultSession{};
    SetupVault("");
  }

  // A new owner, as the vault reopened would have: the wall is read from
  // the folder again.
  void Reopen() {
    session_.state->Close();
    session_.state = NewVaultState(nullptr);
  }

  std::string Dir() const { return root_.Sub("personal/sticky"); }
  std::string CardPath(const std::string& id) const { return Dir() + "/" + id + ".md"; }
  void Put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(Dir());
    std::ofstream(Dir() + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& id) const { return ReadFile(CardPath(id)).value_or("<missing>"); }
  std::filesystem::file_time_type MTime(const std::string& id) const {
    return std::filesystem::last_write_time(CardPath(id));
  }
  std::set<std::string> Files() const {
    std::set<std::string> out;
    if (!std::filesystem::exists(Dir())) return out;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) out.insert(e.path().filename().string());
    return out;
  }

  static Sticky Card(const std::string& id, const std::string& text = "t", int64_t ai_rev = 0) {
    Sticky c;
    c.ID = id;
    c.Text = text;
    c.Color = "blue";
    c.X = c.Y = c.Col = c.Row = -1;
    c.AIRev = ai_rev;
    return c;
  }
  static std::vector<std::string> Ids(const std::vector<Sticky>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.ID);
    return out;
  }
  // Saves a wall of fresh cards with these ids, in this order.
  void SaveWall(std::vector<std::string> ids) {
    std::vector<Sticky> cards;
    for (const auto& id : ids) cards.push_back(Card(id, "text of " + id));
    ASSERT_TRUE(SaveStickies(session_, cards, std::nullopt).ok());
  }

  ScopedTempDir root_;
  VaultSession session_;  // the vault's, as a request would be given
};

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_STICKY_TEST_ENV_H_
