// For tests: local secret sealing against an in-memory Secret Service and a
// fixed machine identifier, with a configuration folder of its own, all
// undone when it goes out of scope.
#ifndef QEL_COMMON_LOCALSECRET_FAKE_H_
#define QEL_COMMON_LOCALSECRET_FAKE_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/localsecret.h"
#include "common/test_support.h"

namespace qel {

struct FakeKeyring {
  std::mutex mu;
  std::map<std::string, std::string> items;  // account -> stored text
  bool available = true;                     // false: no Secret Service answers
};

class FakeLocalSecrets {
 public:
  explicit FakeLocalSecrets(std::string machine_id = "0123456789abcdef0123456789abcdef")
      : keyring_(std::make_shared<FakeKeyring>()),
        config_home_("QEL_CONFIG_HOME", config_.path()),
        env_(Make(machine_id, keyring_)) {}

  FakeKeyring& keyring() { return *keyring_; }
  // The global configuration folder the sealing uses.
  std::string ConfigDir() const { return config_.path() + "/qel"; }
  const std::string& ConfigHome() const { return config_.path(); }

  static LocalSecretEnv Make(std::string machine_id, std::shared_ptr<FakeKeyring> ring) {
    LocalSecretEnv env;
    env.machine_id = [machine_id]() -> Result<std::string> { return machine_id; };
    env.keyring_lookup = [ring](const std::string& account) {
      std::lock_guard<std::mutex> lock(ring->mu);
      KeyringReply reply;
      if (!ring->available) {
        reply.err = Error::New("no secret service");
        return reply;
      }
      auto it = ring->items.find(account);
      reply.status = it == ring->items.end() ? KeyringReply::kNotFound : KeyringReply::kFound;
      if (it != ring->items.end()) reply.value = it->second;
      return reply;
    };
    env.keyring_store = [ring](const std::string& account, const std::string& value) {
      std::lock_guard<std::mutex> lock(ring->mu);
      if (!ring->available) return Error::New("no secret service");
      ring->items[account] = value;
      return Error();
    };
    return env;
  }

 private:
  std::shared_ptr<FakeKeyring> keyring_;
  ScopedTempDir config_{"qel_secrets"};
  ScopedEnv config_home_;
  ScopedLocalSecretEnv env_;
};

}  // namespace qel

#endif  // QEL_COMMON_LOCALSECRET_FAKE_H_
