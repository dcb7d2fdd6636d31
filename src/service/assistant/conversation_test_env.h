// For tests of the conversation store: a vault opened as the program opens
// it, with helpers to read its conversations. Header-only.
#ifndef QEL_SERVICE_ASSISTANT_CONVERSATION_TEST_ENV_H_
#define QEL_SERVICE_ASSISTANT_CONVERSATION_TEST_ENV_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/test_support.h"
#include "models/conversation.h"
#include "service/assistant/conversation.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {

// A vault opened as the program opens it (the open-time migrations run; the
// boot pipeline does not), in a folder of its own.
class OpenedVault {
 public:
  void Open() { ASSERT_TRUE(OpenVaultAt(root_).ok()); }
  void Reopen() {
    CloseVault();
    Open();
  }
  VaultSession Session() const { return CurrentSession(); }
  Database& Db() const { return *CurrentSession().db; }
  std::string Full(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(Full(rel)).parent_path());
    ASSERT_FALSE(WriteFileAtomic(Full(rel), text));
  }
  std::string Read(const std::string& rel) const { return ReadFile(Full(rel)).value_or("<none>"); }
  void Sql(const std::string& sql) const { ASSERT_TRUE(Db().Exec(sql).ok()) << sql; }
  void Reconcile() const { ReconcileConversations(BootJob{Context::Background(), Session()}); }
  std::vector<std::string> Contents(uint64_t id) const {
    std::vector<std::string> out;
    for (const ChatMessage& m : std::vector<ChatMessage>(GetMessages(Db(), id).value())) out.push_back(m.Content);
    return out;
  }
  std::optional<Conversation> ByUUID(const std::string& uuid) const { return FindConvByUUID(Db(), uuid).value(); }

 private:
  ScopedTempDir tmp_{"qel_conv_open"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  std::string root_ = tmp_.Sub("v");
  StubbedBootVaults boot_;
};

// The file of a conversation with these messages, user and assistant in turn.
inline std::string ConvFile(const std::string& id, const std::string& title, const std::vector<std::string>& contents) {
  nlohmann::json messages = nlohmann::json::array();
  for (size_t i = 0; i < contents.size(); ++i) {
    messages.push_back({{"id", id + "-m" + std::to_string(i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"content", contents[i]},
                        {"created_at", "2026-02-01T10:0" + std::to_string(i) + ":00+08:00"}});
  }
  return nlohmann::json{{"id", id},
                        {"title", title},
                        {"created_at", "2026-02-01T10:00:00+08:00"},
                        {"updated_at", "2026-02-01T10:09:00+08:00"},
                        {"messages", messages}}
      .dump(2);
}

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONVERSATION_TEST_ENV_H_
