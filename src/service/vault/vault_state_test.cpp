#include "service/vault/vault_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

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

TEST_F(VaultStateTest, EveryLiveOwnerIsVisitedAndTheCurrentOneIsSwapped) {
  std::shared_ptr<VaultState> a = NewVaultState(nullptr);
  std::shared_ptr<VaultState> b = NewVaultState(nullptr);
  auto visited = [] {
    std::vector<const VaultState*> out;
    ForEachVaultState([&](VaultState& s) { out.push_back(&s); });
    return out;
  };
  auto has = [](const std::vector<const VaultState*>& v, const VaultState* s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::vector<const VaultState*> seen = visited();
  EXPECT_TRUE(has(seen, a.get()) && has(seen, b.get()));
  const VaultState* gone = b.get();
  b.reset();
  EXPECT_FALSE(has(visited(), gone));

  std::shared_ptr<VaultState> before = TakeCurrentVaultState();
  SetCurrentVaultState(a);
  EXPECT_EQ(CurrentVaultState(), a);
  EXPECT_EQ(TakeCurrentVaultState(), a);
  EXPECT_EQ(CurrentVaultState(), nullptr);
  SetCurrentVaultState(before);
}

}  // namespace
}  // namespace qel
