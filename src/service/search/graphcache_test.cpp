/*
 * Checks through BuildGraph that a built graph is reused, rebuilt and dropped when it should be.
 * The fixture opens a vault in a temporary directory holding one document with two tags, and the
 * tests ask for graphs of the current session. Reuse is judged by comparing shared pointers: an
 * equal pointer means the cached object came back, a different one means another build. The
 * warm-up is judged by its log lines instead.
 */
#include "service/search/graphcache.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/test_support.h"
#include "models/document.h"
#include "service/search/topiccanon.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

// The open vault, as the route and the warm-up see it.
class GraphCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OpenVaultAt(tmp_.Sub("vault")));
    AddDoc("personal/post/a.md", "Alpha, Beta");
  }
  void AddDoc(const std::string& rel, const std::string& tags) {
    Document d;
    d.RelPath = rel;
    d.Tags = tags;
    ASSERT_TRUE(UpsertDoc(*CurrentSession().db, d).ok());
  }
  std::shared_ptr<const BuiltGraph> Get(int days, int max, double sem, double merge) {
    Result<std::shared_ptr<const BuiltGraph>> g = BuildGraph(CurrentSession(), days, max, sem, merge);
    EXPECT_TRUE(g.ok());
    return g.value_or(nullptr);
  }

  // Members initialise in declaration order: config_ takes its path from tmp_, so tmp_ must stay
  // first. It is also destroyed last.
  ScopedTempDir tmp_{"qel_graphcache"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  StubbedBootVaults vaults_;
};

TEST_F(GraphCacheTest, ServedWhileTheDataIsUnchanged) {
  const auto first = Get(0, 0, 0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->data.Nodes.size(), 2u);
  EXPECT_EQ(first->json, GraphDataJSON(first->data));
  EXPECT_EQ(Get(0, 0, 0, 0), first);
  // max 200 builds the same graph under a key of its own.
  const auto capped = Get(0, 200, 0, 0);
  EXPECT_NE(capped, first);
  EXPECT_EQ(capped->json, first->json);
  EXPECT_EQ(Get(0, 200, 0, 0), capped);

  // A third tag takes the node count from 2 to 3, so a stale graph would show in the count as well
  // as in the pointer.
  AddDoc("personal/post/b.md", "Gamma");
  const auto rebuilt = Get(0, 0, 0, 0);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->data.Nodes.size(), 3u);
}

TEST_F(GraphCacheTest, BoundedAndEmptiedByAClose) {
  const auto first = Get(0, 0, 0, 0);
  // Dragged sliders: many distinct minimums, sixteen graphs kept at most.
  auto sem = [](int i) { return 0.3 + i * 0.01; };
  auto merge = [](int i) { return 0.8 + i * 0.004; };
  for (int i = 0; i < 40; ++i) (void)Get(0, 0, sem(i), merge(i));
  const auto recent = Get(0, 0, sem(39), merge(39));
  EXPECT_EQ(Get(0, 0, sem(39), merge(39)), recent);
  // With 40 other keys used since, this one has been evicted. Holding first keeps its address from
  // being reused, so unequal pointers prove a rebuild.
  EXPECT_NE(Get(0, 0, 0, 0), first);

  const auto before = Get(7, 0, 0, 0);
  EXPECT_EQ(Get(7, 0, 0, 0), before);
  // Copied before the close, since the path is needed to reopen the same vault.
  const std::string root = CurrentVault()->paths.VaultRoot;
  CloseVault();
  ASSERT_FALSE(OpenVaultAt(root));
  const auto after = Get(7, 0, 0, 0);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->json, before->json);
}

TEST_F(GraphCacheTest, WarmUpBuildsTheDefaultGraph) {
  ScopedLogCapture logs;
  WarmGraphCache(BootJob{Context::Background(), CurrentSession()});
  bool logged = false;
  for (const std::string& line : logs.Lines()) logged |= line.find("graph warm-up: cached 0d window in ") != std::string::npos;
  EXPECT_TRUE(logged);
  // Started after the warm-up, so that the warm-up's own build is not counted against this lookup.
  ScopedLogCapture later;
  EXPECT_EQ(Get(0, 0, 0, 0)->data.Nodes.size(), 2u);
  for (const std::string& line : later.Lines()) EXPECT_EQ(line.find("[graph] built"), std::string::npos) << line;
}

}  // namespace
}  // namespace qel
