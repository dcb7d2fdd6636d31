// For tests of the embedding calls and of what is built on them: an AI
// configuration whose embedding model answers on a fake provider, and the
// helpers that read its requests and write its replies. Header-only.
#ifndef QEL_SERVICE_AI_EMBEDDING_TEST_ENV_H_
#define QEL_SERVICE_AI_EMBEDDING_TEST_ENV_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/fake_provider.h"

namespace qel {

class EmbeddingTestBase : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override { Configure("emb-a"); }

  void Configure(const std::string& embed_model) {
    ai_.Write("api_base: " + fake_.BaseURL() + "\napi_key: sk-test\nmodel: chat-m\nembedding_model: " + embed_model +
              "\n");
  }
  // The inputs of every embeddings request so far.
  std::vector<std::vector<std::string>> Inputs() const {
    std::vector<std::vector<std::string>> out;
    for (const FakeRequest& r : fake_.Requests()) {
      if (r.path == "/v1/embeddings") out.push_back(json::parse(r.body)["input"].get<std::vector<std::string>>());
    }
    return out;
  }

  static std::string Repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  }
  // An embeddings reply with these vectors.
  static std::string EmbedBody(const std::vector<std::vector<float>>& vectors) {
    json data = json::array();
    for (const auto& v : vectors) data.push_back({{"object", "embedding"}, {"embedding", v}});
    return json{{"data", data}, {"usage", {{"prompt_tokens", 7}}}}.dump();
  }
  static std::vector<std::vector<float>> Units(size_t n, std::vector<float> v = {1, 0, 0}) {
    return std::vector<std::vector<float>>(n, v);
  }
  static bool Logged(const ScopedLogCapture& logs, std::string_view text) {
    for (const std::string& line : logs.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ScopedAIConfig ai_;
  FakeProvider fake_;
};

}  // namespace qel

#endif  // QEL_SERVICE_AI_EMBEDDING_TEST_ENV_H_
