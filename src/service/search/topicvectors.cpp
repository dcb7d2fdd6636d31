/*
 * Fills the store of term embeddings and turns stored vectors into links between topics. The sweep
 * gathers terms from document tags and conversation topics, takes away those the configured model
 * has already embedded, and stores the rest batch by batch. The link builder makes no embedding
 * request: it reads the stored rows, keeps those of the node keys and links the closest pairs.
 */
#include "service/search/topicvectors.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/logger.h"
#include "common/utf8.h"
#include "models/aiconfig.h"
#include "models/conversation.h"
#include "models/document.h"
#include "models/topicvec.h"
#include "service/ai/aiclient.h"
#include "service/ai/embedding.h"
#include "service/documents/document.h"
#include "service/search/pairsim.h"
#include "service/search/synonymmap.h"
#include "service/search/vectorcache.h"

namespace qel {

namespace {

// Also the most work one failed request can lose: 120 new terms go out as 0-50, 50-100 and
// 100-120, each stored before the next is sent.
constexpr size_t kTopicEmbedBatch = 50;
constexpr auto kTopicEmbedTimeout = std::chrono::seconds(30);
constexpr double kConceptMin = 0.6;
constexpr size_t kConceptNeighbours = 2;

}  // namespace

// The stored rows are the only record of progress, so a run that stops early is resumed by simply
// running again, and a changed model makes every term new.
void sweepTopicVectors(const Context& ctx, const VaultSession& session) {
  if (!embeddingEnabled()) return;
  Database& db = *session.db;
  Result<std::vector<Document>> docs = ListAllDocs(db);
  if (!docs.ok()) {
    QLOG("[topicvec] list docs failed: %v", docs.error());
    return;
  }
  GraphVocab vocab;
  // Only Tags is read; ManualTags never reach the vocabulary.
  for (const Document& d : *docs) addGraphTerms(vocab, d.Tags);
  Result<std::vector<Conversation>> convs = ListConversations(db);
  if (!convs.ok()) {
    QLOG("[topicvec] list conversations failed: %v", convs.error());
    return;
  }
  for (const Conversation& c : *convs) addGraphTerms(vocab, c.Topics);
  if (vocab.empty()) return;
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok()) return;
  const std::string model = cfg->EmbeddingModel;
  // Without the terms already embedded every term would be embedded again.
  Result<std::set<std::string>> done_or = TopicVectorTerms(db, model);
  if (!done_or.ok()) {
    QLOG("[topicvec] list embedded terms failed: %v", done_or.error());
    return;
  }
  const std::set<std::string>& done = *done_or;
  std::vector<std::string> fresh;  // ascending, as the vocabulary is
  for (const auto& [term, written] : vocab) {
    if (!done.count(term)) fresh.push_back(term);
  }
  if (fresh.empty()) return;
  QLOG("[topicvec] embedding %d new term(s) with %s", fresh.size(), model);
  for (size_t from = 0; from < fresh.size(); from += kTopicEmbedBatch) {
    if (ctx.Done()) return;
    const size_t to = std::min(fresh.size(), from + kTopicEmbedBatch);
    std::vector<std::string> texts;
    // The written form is embedded, while the row below is stored under the vocabulary key. Every
    // entry of fresh is a key of vocab, so the lookup adds nothing.
    for (size_t i = from; i < to; ++i) texts.push_back(vocab[fresh[i]]);
    auto [call, cancel] = Context::WithTimeout(ctx, kTopicEmbedTimeout);
    Result<std::vector<std::vector<float>>> got = EmbedTexts(call, texts);
    cancel();
    if (!got.ok()) {
      QLOG("[topicvec] embed batch %d-%d failed: %v (leaving rest for next run)", from, to, got.error());
      return;
    }
    // A second look after the request, so that a run cancelled while waiting does not write.
    if (ctx.Done()) return;
    std::vector<TopicVector> rows;
    // Bounded by both counts: if fewer vectors come back than texts went out, the remaining terms
    // get no row and count as new in the next run.
    for (size_t i = 0; i < got->size() && from + i < to; ++i) {
      rows.push_back(TopicVector{fresh[from + i], EncodeVector((*got)[i]), model, {}});
    }
    if (Error err = UpsertTopicVectors(db, rows)) {
      QLOG("[topicvec] store failed: %v", err);
      return;
    }
  }
  QLOG("[topicvec] done: %d term(s) embedded", fresh.size());
}

std::vector<GraphLink> conceptTopicEdges(const VaultSession& session, const std::vector<std::string>& keys) {
  if (keys.size() < 2) return {};
  // Only the node keys' vectors are decoded.
  std::unordered_map<std::string, std::vector<float>> wanted;
  // An empty vector marks a key for which no usable row has been found.
  for (const std::string& k : keys) wanted.try_emplace(k);
  size_t rows = 0;
  Error err = ForEachTopicVector(*session.db, [&](std::string_view term, std::string_view blob) {
    ++rows;
    if (blob.size() < 4) return Error();
    auto it = wanted.find(std::string(term));
    if (it != wanted.end()) it->second = DecodeVector(blob);
    return Error();
  });
  if (err || rows == 0) return {};
  std::vector<std::string> have;  // ascending
  VectorViews vectors;
  // The set sorts the keys and drops duplicates. have and vectors grow in step, so an index in a
  // chosen pair fits both.
  for (const std::string& k : std::set<std::string>(keys.begin(), keys.end())) {
    const std::vector<float>& v = wanted[k];
    if (v.empty()) continue;
    have.push_back(k);
    vectors.emplace_back(v);
  }
  const std::set<std::pair<size_t, size_t>> chosen =
      closestPairs(vectors, kConceptMin, kConceptNeighbours);
  std::vector<GraphLink> out;
  // The cosine decides only whether a link exists; the weight is 1 for each.
  for (const auto& [a, b] : chosen) out.push_back(GraphLink{"topic:" + have[a], "topic:" + have[b], "concept", 1});
  return out;
}

void SweepTopicVectors(const BootJob& job) { sweepTopicVectors(job.ctx, job.session); }

}  // namespace qel
