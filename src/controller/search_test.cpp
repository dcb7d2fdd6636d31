/*
 * Calls the search handler directly, with no server, on a vault opened in a temporary folder, and
 * compares the status and the whole JSON body. The one test first walks a table of replies, then
 * closes the session's database to reach the failure reply, so that step has to come last.
 */
#include "controller/search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/test_support.h"
#include "models/db.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

using json = nlohmann::json;

class SearchRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenVaultAt(tmp_.Sub("vault")).ok());
  }
  static Request Get(const std::string& q, const std::string& lang = "en-US") {
    Request req;
    req.method = "GET";
    req.path = "/api/search";
    req.query.emplace("q", q);
    req.headers.emplace("Accept-Language", lang);
    return req;
  }

  // Declared first because config_ calls tmp_.Sub while it is initialized; destruction runs in
  // reverse, so the folder outlives the environment override.
  ScopedTempDir tmp_{"qel_searchroute"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  StubbedBootVaults vaults_;
};

TEST_F(SearchRouteTest, StatusesAndReplies) {
  struct Case {
    const char* name;
    Request req;
    int status;
    json body;
  };
  // The query with a space at both ends must come back unchanged, since the handler does not trim
  // q.
  const Case cases[] = {
      {"no query", Get("", "zh-CN"), 400, {{"error", "请提供搜索关键词"}}},
      {"no query, English", Get(""), 400, {{"error", "Please provide search keywords"}}},
      {"nothing matches",
       Get(" nothing-like-this "),
       200,
       {{"query", " nothing-like-this "}, {"results", json::array()}, {"total", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = HandleSearch(c.req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), c.body);
  }
  // A failing full-text half is a 500 with the reason.
  CurrentSession().db->Close();
  Response res = HandleSearch(Get("数据库"));
  EXPECT_EQ(res.status, 500);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason open.
  EXPECT_EQ(json::parse(res.body)["error"].get<std::string>().rfind("Search failed: ", 0), 0u) << res.body;
}

}  // namespace
}  // namespace qel
