#include "service/ai/embedding.h"

#include <algorithm>
#include <chrono>

#include "common/logger.h"
#include "common/timefmt.h"
#include "localize/catalog.h"
#include "models/aiconfig.h"
#include "service/ai/aiclient.h"
#include "service/ai/llm.h"
#include "service/ai/openai_client.h"

namespace qel {

namespace {

constexpr int kDefaultEmbedBatch = 10;

// The AI configuration as every embedding call reads it afresh.
Result<AIConfig> LoadConfig() { return LoadAIConfig(aiConfigPath()); }

// Whether the configuration holds a key at all: without one no endpoint has
// credentials. A search asks embeddingEnabled() on every keystroke, and
// resolving the embedding slot's endpoint normalises the whole
// configuration first (the dearer part of a search for a word the index
// does not hold), so a configuration without keys stops here.
bool HoldsAnyKey(const AIConfig& cfg) {
  if (!cfg.APIKey.empty() || !cfg.VisionAPIKey.empty()) return true;
  return std::any_of(cfg.Keys.begin(), cfg.Keys.end(), [](const AIKey& k) { return !k.Key.empty(); });
}

}  // namespace

bool embeddingEnabled() {
  Result<AIConfig> cfg = LoadConfig();
  if (!cfg.ok() || cfg->EmbeddingModel.empty() || !HoldsAnyKey(*cfg)) return false;
  std::string base, key;
  cfg->EmbedCreds(&base, &key);
  return !key.empty();
}

Result<std::vector<std::vector<float>>> EmbedTexts(const Context& ctx, const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  Result<AIConfig> cfg = LoadConfig();
  if (!cfg.ok()) return cfg.error();
  const std::string model = cfg->EmbeddingModel;
  if (model.empty()) return ErrEmbeddingNotConfigured();
  std::string base, key;
  cfg->EmbedCreds(&base, &key);
  if (key.empty()) return ErrAINotConfigured();
  const OpenAIClient client = clientWith(base, key);
  const size_t batch = cfg->EmbedBatchMax() > 0 ? static_cast<size_t>(cfg->EmbedBatchMax()) : kDefaultEmbedBatch;
  const std::string host = hostOf(base);
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (size_t from = 0; from < texts.size(); from += batch) {
    const size_t to = std::min(texts.size(), from + batch);
    QLOG("[llm] embedding: batch request %d-%d of %d, group=embed, model=%s, endpoint=%s", from + 1, to, texts.size(),
         model, host);
    const std::vector<std::string> inputs(texts.begin() + static_cast<ptrdiff_t>(from),
                                          texts.begin() + static_cast<ptrdiff_t>(to));
    const auto started = std::chrono::steady_clock::now();
    Result<EmbeddingList> reply = CreateEmbeddingList(ctx, client, model, inputs);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    if (!reply.ok()) {
      QLOG("[llm] embedding: batch failed after %s: %v", FormatDurationMillis(elapsed), reply.error());
      return catalog::Errorf("service.error.embedding_request_failed_w_8df6e1", reply.error());
    }
    QLOG("[llm] embedding: batch done in %s, tokens=%d", FormatDurationMillis(elapsed), reply->prompt_tokens);
    if (reply->vectors.size() != inputs.size()) {
      return catalog::Errorf("service.error.embedding_count_mismatch_expected_d_got_d_59202c", inputs.size(),
                             reply->vectors.size());
    }
    for (auto& v : reply->vectors) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace qel
