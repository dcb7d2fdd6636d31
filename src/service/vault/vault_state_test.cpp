#include "service/vault/vault_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "common/vaultlock.h"
#include "models/db.h"

namespace qel {
namespace {

// What the slots below did, in order.
std::vector<std::string>* g_slot_events = nullptr;

struct CacheSlot {
  int value = 1;
  ~CacheSlot() { g_slot_events->push_back("~CacheSlot"); }
};
struct WorkSlot {
  ~WorkSlot() { g_slot_events->push_back("~WorkSlot"); }
  void OnVaultClose() { g_slot_events->push_back("close WorkSlot"); }
};
struct LateWorkSlot {
  void OnVaultClose() { g_slot_events->push_back("close LateWorkSlot"); }
};
struct AfterCloseSlot {
  void OnVaultClose() { g_slot_events->push_back("close AfterCloseSlot"); }
};

class VaultStateTest : public ::testing::Test {
 protected:
  void SetUp() override { g_slot_events = &events_; }
  void TearDown() override { g_slot_events = nullptr; }
  std::vector<std::string> events_;
};

TEST_F(VaultStateTest, ASlotIsMadeOnceAndGoesWithItsOwnerTheLastMadeFirst) {
  std::shared_ptr<VaultState> state = NewVaultState(nullptr);
  EXPECT_EQ(state->Find<CacheSlot>(), nullptr);
  CacheSlot& cache = state->Get<CacheSlot>();
  cache.value = 7;
  EXPECT_EQ(&state->Get<CacheSlot>(), &cache);
  EXPECT_EQ(state->Find<CacheSlot>(), &cache);
  state->Get<WorkSlot>();
  // Another owner has slots of its own.
  std::shared_ptr<VaultState> other = NewVaultState(nullptr);
  EXPECT_EQ(other->Get<CacheSlot>().value, 1);
  other.reset();
  events_.clear();

  state.reset();
  EXPECT_EQ(events_, (std::vector<std::string>{"~WorkSlot", "~CacheSlot"}));
}

TEST_F(VaultStateTest, CloseStopsTheWorkOnceTheLastMadeFirstAndKeepsTheCaches) {
  std::shared_ptr<VaultState> state = NewVaultState(nullptr);
  state->Get<WorkSlot>();
  state->Get<CacheSlot>().value = 5;
  state->Get<LateWorkSlot>();
  EXPECT_FALSE(state->closed());
  state->Close();
  state->Close();
  EXPECT_TRUE(state->closed());
  EXPECT_EQ(events_, (std::vector<std::string>{"close LateWorkSlot", "close WorkSlot"}));
  // Whoever still holds the closed owner reads what it kept; work it
  // starts there finds itself closed from the start.
  EXPECT_EQ(state->Get<CacheSlot>().value, 5);
  state->Get<AfterCloseSlot>();
  EXPECT_EQ(events_.back(), "close AfterCloseSlot");
  events_.clear();
  state.reset();
  EXPECT_EQ(events_, (std::vector<std::string>{"~CacheSlot", "~WorkSlot"}));
}

TEST_F(VaultStateTest, TheCloseCancelsTimersAndDropsWhatTheyHold) {
  std::shared_ptr<VaultState> state = NewVaultState(nullptr);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  TaskHandle timer = state->PostDelayed(std::chrono::hours(1), [held, &ran] { ran = true; });
  held.reset();
  EXPECT_FALSE(watch.expired());
  state->Close();
  EXPECT_TRUE(timer.cancelled());
  EXPECT_TRUE(watch.expired());
  // Nothing is posted for a closed vault.
  TaskHandle late = state->PostDelayed(std::chrono::milliseconds(0), [&ran] { ran = true; });
  EXPECT_TRUE(late.done());
  EXPECT_FALSE(ran);
}

// What the owner of an opened vault holds besides its slots: the close
// stops the work while the database is still open and the vault still
// locked, then closes the one and lets go of the other; an owner that is
// never closed lets go of its lock when it goes.
TEST_F(VaultStateTest, TheCloseEndsWithTheDatabaseClosedAndTheLockLetGo) {
  ScopedTempDir tmp("qel_vault_state");
  const std::string root = tmp.path();
  std::shared_ptr<Database> db = Database::Open(root + "/.qel/" + kDatabaseFileName).value();
  Result<std::unique_ptr<VaultLock>> lock = LockVault(root);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  std::shared_ptr<VaultState> state = NewVaultState(db, std::move(*lock));
  struct SeesTheVault {
    std::shared_ptr<Database> db;
    std::string root;
    void OnVaultClose() {
      g_slot_events->push_back(std::string("db ") + (db->IsOpen() ? "open" : "closed") + ", vault " +
                               (VaultLocked(root) ? "locked" : "free"));
    }
  };
  SeesTheVault& slot = state->Get<SeesTheVault>();
  slot.db = db;
  slot.root = root;
  EXPECT_TRUE(VaultLocked(root));
  state->Close();
  EXPECT_EQ(events_, (std::vector<std::string>{"db open, vault locked"}));
  EXPECT_FALSE(db->IsOpen());
  EXPECT_TRUE(IsError(db->Exec("SELECT 1").error(), ErrVaultNotOpen()));
  EXPECT_FALSE(VaultLocked(root));

  Result<std::unique_ptr<VaultLock>> again = LockVault(root);
  ASSERT_TRUE(again.ok());
  std::shared_ptr<VaultState> unclosed = NewVaultState(nullptr, std::move(*again));
  EXPECT_TRUE(VaultLocked(root));
  unclosed.reset();
  EXPECT_FALSE(VaultLocked(root));
}

TEST_F(VaultStateTest, TheCurrentOneIsSwapped) {
  std::shared_ptr<VaultState> a = NewVaultState(nullptr);
  std::shared_ptr<VaultState> before = TakeCurrentVaultState();
  SetCurrentVaultState(a);
  EXPECT_EQ(CurrentVaultState(), a);
  EXPECT_EQ(TakeCurrentVaultState(), a);
  EXPECT_EQ(CurrentVaultState(), nullptr);
  SetCurrentVaultState(before);
}

}  // namespace
}  // namespace qel
