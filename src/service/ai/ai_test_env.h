// For tests of the model calls: an ai_config.yml of the test's own (sealed
// with fake local secrets in a configuration folder of its own) that
// aiConfigPath points at, and the clients' transport sent to a fake
// provider. Everything is undone when it goes out of scope. Header-only.
#ifndef QEL_SERVICE_AI_AI_TEST_ENV_H_
#define QEL_SERVICE_AI_AI_TEST_ENV_H_

#include <functional>
#include <string>

#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "models/aiconfig.h"
#include "service/ai/aiclient.h"
#include "service/ai/fake_provider.h"

namespace qel {

class ScopedAIConfig {
 public:
  ScopedAIConfig() : old_path_(aiConfigPath), old_transport_(AIClientTransport()) {
    aiConfigPath = [p = Path()] { return p; };
  }
  ~ScopedAIConfig() {
    aiConfigPath = old_path_;
    AIClientTransport() = old_transport_;
  }
  ScopedAIConfig(const ScopedAIConfig&) = delete;
  ScopedAIConfig& operator=(const ScopedAIConfig&) = delete;

  std::string Path() const { return secrets_.ConfigDir() + "/ai_config.yml"; }

  // Writes the file as given; keys may stand in the clear (the first load
  // seals them).
  void Write(const std::string& yaml) const {
    if (EnsureDir(secrets_.ConfigDir(), 0700) || WriteFileAtomic(Path(), yaml)) std::abort();
  }
  // A legacy flat file with one chat endpoint.
  void WriteChat(const std::string& base, const std::string& key, const std::string& model) const {
    Write("api_base: " + base + "\napi_key: " + key + "\nmodel: " + model + "\n");
  }
  void Save(const AIConfig& cfg) const {
    if (EnsureDir(secrets_.ConfigDir(), 0700) || SaveAIConfig(Path(), cfg)) std::abort();
  }
  // Sends the preset hosts (or plain loopback URLs) to the fake.
  void Reach(const FakeProvider& fake) const { AIClientTransport() = fake.Transport(); }

 private:
  FakeLocalSecrets secrets_;
  std::function<std::string()> old_path_;
  ClientTransport old_transport_;
};

}  // namespace qel

#endif  // QEL_SERVICE_AI_AI_TEST_ENV_H_
