/*
 * Plants configuration files that hold a known key, calls the handler directly and reads the files
 * back, so that clearing is proved by their content and not by the reply alone. The tests cover
 * the refusals of the guard, the spread over global, open and recent vaults, one file that fails,
 * and a recent list that cannot be read. Captured log lines show how many locations were handled
 * or at which stage a run failed.
 */
#include "controller/security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/recent_vaults.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/aiconfig.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The Host is fixed, and origins in the tests are measured against it. An empty content_type or
// origin leaves that header out instead of sending it empty.
Request Post(std::string body, std::string content_type = "application/json", std::string origin = "") {
  Request req;
  req.method = "POST";
  req.path = "/api/security/clear-ai";
  req.body = std::move(body);
  req.headers.emplace("Host", "127.0.0.1:8092");
  if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
  if (!origin.empty()) req.headers.emplace("Origin", origin);
  return req;
}

constexpr char kConfirm[] = R"({"confirm":"clear-ai"})";

class ClearAISecretsTest : public ::testing::Test {
 protected:
  static void PutKey(const std::string& path) {
    // An Error that converts to true is a failure, hence ASSERT_FALSE. The parent is created first
    // because the configuration folder may not exist yet.
    ASSERT_FALSE(EnsureDir(fs::path(path).parent_path().string(), 0700));
    ASSERT_FALSE(WriteFileAtomic(path, "api_key: sk-secret\nmodel: m\n"));
  }
  static bool HoldsKey(const std::string& path) {
    // An unreadable file counts as empty, and so as holding no key; the test with several vaults
    // therefore also looks for the model line.
    return ReadFile(path).value_or("").find("sk-secret") != std::string::npos;
  }

  FakeLocalSecrets secrets_;
  ScopedTempDir tmp_{"qel_security"};
  StubbedBootVaults vaults_;
};

TEST_F(ClearAISecretsTest, GuardRefusesOtherOriginsTypesAndConfirmations) {
  PutKey(AIConfigPath());
  // Each row breaks one condition and keeps the others valid, so the status shows which check
  // refused it. The last body is well-formed and confirms correctly, but its 29 + 1100 + 2 = 1131
  // bytes exceed the limit of 1024.
  struct Case {
    std::string body, type, origin;
    int status;
  } cases[] = {
      {kConfirm, "application/json", "http://127.0.0.1:9999", 403},
      {kConfirm, "application/json", "null", 403},
      {kConfirm, "application/json", "ftp://127.0.0.1:8092", 403},
      {kConfirm, "text/plain", "", 415},
      {kConfirm, "", "", 415},
      {kConfirm, "application/jsonx", "", 415},
      {R"({"confirm":"Clear-AI"})", "application/json", "", 400},
      {R"({"confirm":true})", "application/json", "", 400},
      {"clear-ai", "application/json", "", 400},
      {std::string(R"({"confirm":"clear-ai","pad":")") + std::string(1100, 'x') + "\"}", "application/json", "", 400},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the padded body does not flood the trace.
    SCOPED_TRACE(c.type + " " + c.origin + " " + c.body.substr(0, 40));
    Response res = HandleClearAISecrets(Post(c.body, c.type, c.origin));
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  }
  // None of the ten refusals above may have touched the file.
  EXPECT_TRUE(HoldsKey(AIConfigPath()));

  // The same origin, and a character set parameter, pass.
  Response res = HandleClearAISecrets(Post(kConfirm, "application/json; charset=utf-8", "http://127.0.0.1:8092"));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_FALSE(HoldsKey(AIConfigPath()));
  // The legacy file now has slots, a stored key without its value, and loads
  // with nothing to unlock.
  Result<AIConfig> cleared = LoadAIConfig(AIConfigPath());
  // These two assertions stop the test before the lines below dereference an empty result or empty
  // slots.
  ASSERT_TRUE(cleared.ok());
  ASSERT_TRUE(cleared->Slots.has_value());
  EXPECT_EQ(cleared->Slots->Chat.Model, "m");
  EXPECT_FALSE(cleared->HasUnavailableSecrets());
  // The model survives without its key, so the chat slot exists but cannot be used.
  EXPECT_FALSE(cleared->Bind("chat").Usable);
}

TEST_F(ClearAISecretsTest, ClearsGlobalOpenAndRecentVaultsEachOnce) {
  {
    // No vault, no recent list: only the global file.
    ScopedLogCapture cap;
    EXPECT_EQ(HandleClearAISecrets(Post(kConfirm)).status, 200);
    EXPECT_TRUE(AnyLineContains(cap.Lines(), "[security] AI credential cleanup completed (locations=1)"));
  }
  const std::string a = tmp_.Sub("a"), b = tmp_.Sub("b");
  // Opening and closing b leaves it on the recent list without being the open vault.
  ASSERT_TRUE(OpenVaultAt(b).ok());
  CloseVault();
  ASSERT_TRUE(OpenVaultAt(a).ok());  // open and recent: counted once
  for (const std::string& p : {AIConfigPath(), a + "/.qel/ai_config.yml", b + "/.qel/ai_config.yml"}) {
    PutKey(p);
  }
  ScopedLogCapture cap;
  Response res = HandleClearAISecrets(Post(kConfirm));
  EXPECT_EQ(res.status, 200) << res.body;
  // Four paths are gathered, the global one, a as the open vault, and a and b as recent ones; a's
  // two entries are the same path, which leaves three.
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "(locations=3)"));
  for (const std::string& p : {AIConfigPath(), a + "/.qel/ai_config.yml", b + "/.qel/ai_config.yml"}) {
    EXPECT_FALSE(HoldsKey(p)) << p;
    // Clearing must remove only the key and keep the other settings in the file.
    EXPECT_NE(ReadFile(p).value_or("").find("model: m"), std::string::npos) << p;
  }
  // The log may give counts and stages, but not the folder of the open vault.
  for (const std::string& line : cap.Lines()) EXPECT_EQ(line.find(a), std::string::npos) << line;
}

TEST_F(ClearAISecretsTest, OneFailingFileStillClearsTheOthers) {
  const std::string a = tmp_.Sub("a");
  ASSERT_TRUE(OpenVaultAt(a).ok());
  PutKey(AIConfigPath());
  // A folder in place of the file fails even for a user whom permission bits do not stop, such as
  // root.
  fs::create_directories(a + "/.qel/ai_config.yml");  // cannot be read as a file
  ScopedLogCapture cap;
  Response res = HandleClearAISecrets(Post(kConfirm));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(nlohmann::json::parse(res.body)["error"], "清理未全部完成，请检查文件权限后重试。");
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "[security] credential cleanup failed (stage=ai-config)"));
  EXPECT_FALSE(HoldsKey(AIConfigPath()));

  // The folder is still in the way, so the same request fails again, this time with its text
  // chosen by Accept-Language.
  Request english = Post(kConfirm);
  english.headers.emplace("Accept-Language", "en-US");
  EXPECT_EQ(nlohmann::json::parse(HandleClearAISecrets(english).body)["error"],
            "Cleanup did not fully complete. Check file permissions and try again.");
}

TEST_F(ClearAISecretsTest, UnreadableRecentListTouchesNothing) {
  PutKey(AIConfigPath());
  // Broken JSON makes the list unreadable, which the handler finds out before it has gathered a
  // single path.
  ASSERT_FALSE(WriteFileAtomic(RecentVaultsPath(), "{not json"));
  ScopedLogCapture cap;
  EXPECT_EQ(HandleClearAISecrets(Post(kConfirm)).status, 500);
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "[security] credential cleanup failed (stage=recent-vaults)"));
  EXPECT_TRUE(HoldsKey(AIConfigPath()));
}

}  // namespace
}  // namespace qel
