// A vault switch leaves nothing of the old vault behind: the features of
// every wing keep their caches, locks and pending work in the vault's owner
// (service/vault/vault_state.h), and the owner is destroyed once the
// switch is done and the work still running on the old vault has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "common/localsecret_fake.h"
#include "common/test_support.h"
#include "common/vaultlock.h"
#include "common/vault_paths.h"
#include "models/document.h"
#include "models/sticky.h"
#include "service/assets/sticky.h"
#include "service/assistant/conv_meta.h"
#include "service/assistant/conv_meta_test_util.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/document.h"
#include "service/documents/recent.h"
#include "service/documents/version.h"
#include "service/search/graphcache.h"
#include "service/search/vectorcache.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

class VaultCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = tmp_.Sub("a");
    b_ = tmp_.Sub("b");
    std::filesystem::create_directories(a_ + "/personal/post");
    std::filesystem::create_directories(b_ + "/personal/post");
    ASSERT_TRUE(OpenVaultAt(a_).ok());
  }
  // Signals when the owner it is kept in is destroyed.
  struct OwnerGone {
    std::promise<void> gone;
    ~OwnerGone() { gone.set_value(); }
  };
  static std::future<void> WatchOwner(VaultState& owner) { return owner.Get<OwnerGone>().gone.get_future(); }

  // Waits (ten seconds at most) for the work still running on a closed
  // vault to end and let go of its owner.
  static bool Expires(const std::weak_ptr<VaultState>& owner, std::future<void>& gone) {
    WaitDocMetaIdleForTest();
    return gone.wait_for(std::chrono::seconds(10)) == std::future_status::ready && owner.expired();
  }

  ScopedTempDir tmp_{"qel_vault_close"};
  FakeLocalSecrets secrets_;  // its own configuration folder
  std::string a_, b_;
  StubbedBootVaults vaults_;
};

TEST_F(VaultCloseTest, ASwitchLeavesNothingOfTheOldVault) {
  std::weak_ptr<VaultState> old;
  std::future<void> gone;
  {
    const VaultSession a = CurrentSession();
    ASSERT_TRUE(a.state);
    old = a.state;
    gone = WatchOwner(*a.state);
    // Every kind of per-vault state: caches (recent list, sticky wall,
    // vectors, graph, link lookup), locks (version history) and armed
    // timers of both metadata workers.
    ASSERT_TRUE(SaveDoc(a, "personal/post/first.md", "# First\nsee [[second]]\n").ok());
    ASSERT_TRUE(SaveDoc(a, "personal/post/second.md", "# Second\n").ok());
    ASSERT_EQ(ListRecentDocs(a, 10).value().size(), 2u);
    ASSERT_TRUE(AppendSticky(a, "a card of a", "", "yellow").ok());
    ASSERT_EQ(LoadStickies(a).value().size(), 1u);
    ASSERT_TRUE(ChunkVectors(a).ok());
    ASSERT_TRUE(BuildGraph(a, 0, 0, 0, 0).ok());
    ASSERT_TRUE(versionItemMu(a, "personal/post/first.md"));
    const Result<Document> first = FindDocByPath(*a.db, "personal/post/first.md");
    ASSERT_TRUE(first.ok());
    scheduleDocMetaAfter(a, first->ID, std::chrono::hours(1));
    ScheduleConvMeta(a, 1);
    EXPECT_GE(DocMetaPendingForTest(a), 1u);
    EXPECT_GE(ConvMetaPendingForTest(a), 1u);
  }

  ASSERT_TRUE(SwitchVault(b_).ok());
  EXPECT_TRUE(Expires(old, gone)) << "the old vault's owner outlived the switch";

  // The new vault starts from nothing of the old one's.
  const VaultSession b = CurrentSession();
  ASSERT_TRUE(b.state);
  EXPECT_FALSE(b.state->closed());
  EXPECT_EQ(DocMetaPendingForTest(b), 0u);
  EXPECT_EQ(ConvMetaPendingForTest(b), 0u);
  EXPECT_TRUE(ListRecentDocs(b, 10).value().empty());
  EXPECT_TRUE(LoadStickies(b).value().empty());
  EXPECT_EQ(ChunkVectors(b).value()->rows, 0u);
  EXPECT_TRUE(BuildGraph(b, 0, 0, 0, 0).ok());

  // And back: the first vault is read afresh, as it is on disk.
  ASSERT_TRUE(SwitchVault(a_).ok());
  const VaultSession again = CurrentSession();
  EXPECT_EQ(ListRecentDocs(again, 10).value().size(), 2u);
  EXPECT_EQ(LoadStickies(again).value().size(), 1u);
}

// A request still running on the closed vault keeps its owner (and so its
// caches) until it ends, and no work it starts there outlives it.
TEST_F(VaultCloseTest, WorkOnAClosedVaultEndsWithIt) {
  VaultSession held = CurrentSession();
  std::weak_ptr<VaultState> old = held.state;
  std::future<void> gone = WatchOwner(*held.state);
  ASSERT_TRUE(SaveDoc(held, "personal/post/a.md", "# A\n").ok());
  ASSERT_TRUE(SwitchVault(b_).ok());
  ASSERT_FALSE(old.expired());
  EXPECT_TRUE(old.lock()->closed());
  // Its database is closed: a late save is refused and writes nothing, and
  // no work is armed for the closed vault.
  EXPECT_FALSE(SaveDoc(held, "personal/post/late.md", "# Late\n").ok());
  EXPECT_FALSE(std::filesystem::exists(a_ + "/personal/post/late.md"));
  scheduleDocMetaAfter(held, 99, std::chrono::hours(1));
  enqueueDocMeta(held, 99);
  ScheduleConvMeta(held, 7);
  EXPECT_EQ(DocMetaPendingForTest(held), 0u);
  EXPECT_EQ(ConvMetaPendingForTest(held), 0u);
  held = VaultSession{};
  EXPECT_TRUE(Expires(old, gone));
}

// Whether any descriptor of this process names a file below `root` (the
// lock file, the database and its journal).
bool HoldsAFileOf(const std::string& root) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

// Opened, switched and closed, twice over in one process: each close lets
// go of the vault's lock and closes its database, its owner goes once the
// last session holding it ends, and a job still holding a closed vault's
// session fails softly without touching that vault or the next.
TEST_F(VaultCloseTest, OpenSwitchAndCloseTwiceLeaveNothingBehind) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(OpenVaultAt(a_).ok());
    }
    std::weak_ptr<VaultState> a_owner, b_owner;
    std::future<void> a_gone, b_gone;
    {
      const VaultSession a = CurrentSession();
      ASSERT_TRUE(a.state && a.db && a.db == a.state->db());
      a_owner = a.state;
      a_gone = WatchOwner(*a.state);
      EXPECT_TRUE(VaultLocked(a_));
      ASSERT_TRUE(SaveDoc(a, "personal/post/a.md", "# A\n").ok());

      ASSERT_TRUE(SwitchVault(b_).ok());
      const VaultSession b = CurrentSession();
      ASSERT_TRUE(b.state && b.db);
      b_owner = b.state;
      b_gone = WatchOwner(*b.state);
      EXPECT_FALSE(VaultLocked(a_));
      EXPECT_TRUE(VaultLocked(b_));
      EXPECT_FALSE(a.db->IsOpen());
      EXPECT_FALSE(HoldsAFileOf(a_));
      // The job still on a: refused, and neither vault gets the file or
      // the row.
      EXPECT_TRUE(IsError(a.db->Exec("SELECT 1").error(), ErrVaultNotOpen()));
      const Error late = SaveDoc(a, "personal/post/late.md", "# Late\n");
      EXPECT_TRUE(IsError(late, ErrVaultNotOpen())) << late.message();
      EXPECT_FALSE(std::filesystem::exists(a_ + "/personal/post/late.md"));
      EXPECT_FALSE(std::filesystem::exists(b_ + "/personal/post/late.md"));
      EXPECT_FALSE(FindDocByPath(*b.db, "personal/post/late.md").ok());
      EXPECT_TRUE(SaveDoc(b, "personal/post/b.md", "# B\n").ok());

      CloseVault();
      EXPECT_EQ(CurrentVaultState(), nullptr);
      EXPECT_FALSE(CurrentSession().db);
      EXPECT_FALSE(VaultLocked(b_));
      EXPECT_FALSE(b.db->IsOpen());
      EXPECT_TRUE(IsError(SaveDoc(b, "personal/post/late.md", "# Late\n"), ErrVaultNotOpen()));
      EXPECT_FALSE(std::filesystem::exists(b_ + "/personal/post/late.md"));
    }
    EXPECT_TRUE(Expires(a_owner, a_gone));
    EXPECT_TRUE(Expires(b_owner, b_gone));
    EXPECT_FALSE(HoldsAFileOf(a_));
    EXPECT_FALSE(HoldsAFileOf(b_));
  }
}

}  // namespace
}  // namespace qel
