/*
 * Calls the graph handler directly on a temporary vault holding one document with twelve tags, and
 * reads the effect of each query parameter from the returned JSON. The fixture opens the vault
 * before each test; one test then walks a table of parameter values, the other closes the database
 * to force the failure reply.
 */
#include "controller/graph.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/test_support.h"
#include "models/document.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

using json = nlohmann::json;

class GraphRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OpenVaultAt(tmp_.Sub("vault")));
    Document d;
    d.RelPath = "personal/post/a.md";
    // The tags become "topic0,topic1,...,topic11,", twelve distinct ones, which is where the node
    // count of 12 in the parameter table comes from.
    for (int i = 0; i < 12; ++i) d.Tags += "topic" + std::to_string(i) + ",";
    ASSERT_TRUE(UpsertDoc(*CurrentSession().db, d).ok());
  }
  static json Get(const std::string& name, const std::string& value) {
    Request req;
    req.method = "GET";
    req.path = "/api/graph";
    // An empty name leaves the query empty, which is how the first table row tests the defaults.
    if (!name.empty()) req.query.emplace(name, value);
    Response res = HandleKnowledgeGraph(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, kJSONContentType);
    json j = json::parse(res.body);
    // The node count is added as a member of its own so that a table row can check it by name like
    // the members the handler sends.
    j["node_count"] = j["nodes"].size();
    return j;
  }

  // tmp_ must stay declared before config_, whose initializer takes a path from it; members are
  // built in declaration order.
  ScopedTempDir tmp_{"qel_graphroute"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  StubbedBootVaults vaults_;
};

TEST_F(GraphRouteTest, Parameters) {
  // Each row sends one parameter and checks one member. Values out of range must match the
  // automatic ones: max=5 is below 10 and so keeps all 12 nodes, while max=10 cuts them to 10. For
  // merge, "off" must report 0 with merge_auto false, unlike 0.5, which falls back to the
  // automatic 0.87.
  struct Case {
    const char* name;
    const char* value;
    const char* member;
    json want;
  } cases[] = {
      {"", "", "days", 0},
      {"days", "3", "days", 0},
      {"days", "7", "days", 7},
      {"days", "+365", "days", 365},
      {"days", "366", "days", 0},
      {"days", "week", "days", 0},
      {"min", "0.95", "semantic_auto", true},
      {"min", "0.2", "semantic_min", 0.5},
      {"min", "0.3", "semantic_min", 0.3},
      {"min", "0.3", "semantic_auto", false},
      {"min", "auto", "semantic_auto", true},
      {"max", "5", "node_count", 12},
      {"max", "3000", "node_count", 12},
      {"max", "10", "node_count", 10},
      {"max", "auto", "node_count", 12},
      {"merge", "off", "merge_min", 0},
      {"merge", "off", "merge_auto", false},
      {"merge", "0.85", "merge_min", 0.85},
      {"merge", "0.85", "merge_auto", false},
      {"merge", "0.5", "merge_min", 0.87},
      {"merge", "AUTO", "merge_min", 0.87},
      {"merge", "AUTO", "merge_auto", true},
      {"merge", "auto", "merge_auto", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(Get(c.name, c.value)[c.member], c.want);
  }
}

TEST_F(GraphRouteTest, FailureIsA500InTheRequestLanguage) {
  // With the database closed the build fails, so the handler takes its error branch; the header
  // below selects the English text checked at the end.
  CurrentSession().db->Close();
  Request req;
  req.method = "GET";
  req.path = "/api/graph";
  req.headers.emplace("Accept-Language", "en-US");
  Response res = HandleKnowledgeGraph(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "Failed to build the knowledge graph: No vault is open"}}));
}

}  // namespace
}  // namespace qel
