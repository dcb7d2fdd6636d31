#include "service/import/import_gate.h"
#include "service/import/import_gate_test_util.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(ImportGate, SlotsAreFewAndComeBack) {
  EXPECT_GE(ImportSlotLimit(), 2);
  EXPECT_LE(ImportSlotLimit(), 4);
  ScopedImportSlotLimit two(2, 0ms);
  const Context bg = Context::Background();
  std::optional<ImportSlot> a, b;
  {
    Result<ImportSlot> got = AcquireImportSlot(bg);
    ASSERT_TRUE(got.ok());
    a.emplace(std::move(got).value());
  }
  {
    Result<ImportSlot> got = AcquireImportSlot(bg);
    ASSERT_TRUE(got.ok());
    b.emplace(std::move(got).value());
  }
  // Both taken: refused once the wait (none here) is over.
  Result<ImportSlot> third = AcquireImportSlot(bg);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(IsError(third.error(), ErrImportBusy()));
  // One given back: taken again.
  a.reset();
  EXPECT_TRUE(AcquireImportSlot(bg).ok());
  // A moved slot is given back once, by its last holder.
  ImportSlot moved = std::move(*b);
  b.reset();
  Result<ImportSlot> still_one_free = AcquireImportSlot(bg);
  ASSERT_TRUE(still_one_free.ok());
  EXPECT_FALSE(AcquireImportSlot(bg).ok());
}

// A waiter gets the slot that is given back while it waits; one whose
// request has gone stops waiting with its context's error.
TEST(ImportGate, WaitersTakeFreedSlotsOrStopWithTheirRequest) {
  ScopedImportSlotLimit one(1, 120s);
  const Context bg = Context::Background();
  std::optional<ImportSlot> held;
  held.emplace(std::move(AcquireImportSlot(bg)).value());

  auto [ctx, cancel] = Context::WithCancel(bg);
  Result<ImportSlot> gone = ErrImportBusy();
  std::thread leaver([&, c = ctx] { gone = AcquireImportSlot(c); });
  cancel();
  leaver.join();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsError(gone.error(), ErrCanceled()));

  bool got = false;
  std::thread waiter([&] { got = AcquireImportSlot(bg).ok(); });
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace qel
