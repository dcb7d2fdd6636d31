/*
 * Runs the hybrid document search: a full-text and a semantic query, fused by rank and then
 * optionally reordered by a rerank model. Search starts the halves side by side, turns the
 * full-text hits into SearchResult and passes both lists to rrfFuse, whose output goes through
 * RerankSearchResults. That step asks rerankConfig whether reranking applies, sends the candidates
 * with rerankCall, and falls back to the fused order when the call fails or yields nothing usable.
 * Only the full-text half can make an open vault's search fail.
 */
#include "service/search/search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/executor.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "models/aiconfig.h"
#include "models/aipreset.h"
#include "models/db.h"
#include "models/document.h"
#include "models/search_ranking.h"
#include "service/ai/aiclient.h"
#include "service/ai/aiprobe.h"
#include "service/ai/embedding.h"
#include "service/documents/fts_due.h"
#include "service/search/keywords.h"
#include "service/search/search_test_util.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using json = nlohmann::json;

constexpr auto kSemanticLimit = std::chrono::milliseconds(10000);
// Atomic because a test may change the limit while a search on another thread reads it.
std::atomic<int64_t> g_semantic_limit_ms{kSemanticLimit.count()};
constexpr auto kRerankLimit = std::chrono::seconds(5);
constexpr int kRerankCandidates = 20;
constexpr int kRerankTopN = 10;
constexpr size_t kRerankTextChars = 800;
constexpr double kRerankMinScore = 0.3;
constexpr size_t kRerankReplyBytes = 1u << 20;

SearchResult FromHit(const FtsHit& h) {
  SearchResult r;
  r.ID = static_cast<uint64_t>(h.id);
  r.Title = h.title;
  r.RelPath = h.rel_path;
  r.Category = h.category;
  r.Snippet = h.snippet;
  return r;
}

// The text the rerank service judges a result by: its title, then its
// snippet without marks; at most kRerankTextChars characters.
std::string RerankText(const SearchResult& r) {
  std::string text = r.Title;
  std::string unmarked = r.Snippet;
  utf8::EraseAll(unmarked, "<mark>");
  utf8::EraseAll(unmarked, "</mark>");
  std::string snippet(utf8::TrimSpace(unmarked));
  if (!snippet.empty()) text += "\n" + snippet;
  return utf8::TruncateRunes(text, kRerankTextChars);
}

// The fused score of the result at `index` (from 0) of one list.
double FusedScore(size_t index) { return 1.0 / (kFusionRankOffset + static_cast<double>(index + 1)); }

}  // namespace

// ordered_json keeps the keys in the order written here; plain json would sort them by name.
nlohmann::ordered_json SearchResultToJSON(const SearchResult& r) {
  return {{"id", r.ID}, {"title", r.Title}, {"rel_path", r.RelPath}, {"category", r.Category}, {"snippet", r.Snippet}};
}

// Scores depend on positions only, so the two lists need no common score scale. With an offset of
// 60, a document second in keyword and third in semantic gets 1/62 + 1/63, about 0.0320, and
// passes the keyword winner found in one list only, with 1/61, about 0.0164.
std::vector<SearchResult> rrfFuse(const std::vector<SearchResult>& keyword, const std::vector<SearchResult>& semantic,
                                  int n) {
  struct Fused {
    SearchResult result;
    double score;
    int64_t kwRank;
  };
  std::vector<Fused> fused;
  // Maps a document id to its index in fused. An index stays valid when the vector grows, where a
  // pointer would not.
  std::unordered_map<uint64_t, size_t> at;
  auto add = [&](const SearchResult& r, double score, int64_t rank) {
    // The index must be recorded before the push, while fused.size() is still the place the new
    // entry will take.
    at.emplace(r.ID, fused.size());
    fused.push_back({r, score, rank});
  };
  for (size_t i = 0; i < keyword.size(); ++i) {
    const double s = FusedScore(i);
    if (auto it = at.find(keyword[i].ID); it != at.end()) {
      // The full-text side names each document once; should it not, the
      // first entry keeps the place and the later one adds its score.
      fused[it->second].score += s;
      continue;
    }
    add(keyword[i], s, static_cast<int64_t>(i) + 1);
  }
  for (size_t j = 0; j < semantic.size(); ++j) {
    const double s = FusedScore(j);
    if (auto it = at.find(semantic[j].ID); it != at.end()) {
      Fused& f = fused[it->second];
      f.score += s;
      // Only an empty snippet is replaced; the title, path and category stay those of the keyword
      // result.
      if (f.result.Snippet.empty()) f.result.Snippet = semantic[j].Snippet;
      continue;
    }
    // Ranks continue after the keyword list: with 20 keyword hits the first semantic-only document
    // gets 21. So when the leaders of both lists tie at 1/61, the keyword one comes first.
    add(semantic[j], s, static_cast<int64_t>(keyword.size() + j) + 1);
  }
  std::stable_sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.kwRank < b.kwRank;
  });
  std::vector<SearchResult> out;
  // An n of zero or less gives an empty list.
  for (size_t i = 0; i < fused.size() && static_cast<int>(i) < n; ++i) out.push_back(std::move(fused[i].result));
  return out;
}

// Each early return leaves ok false, which tells RerankSearchResults to keep its list. The key
// comes from the embedding slot, since the rerank slot supplies only the model and the endpoint.
RerankSetting rerankConfig() {
  Result<AIConfig> loaded = LoadAIConfig(aiConfigPath());
  if (!loaded.ok()) return {};
  AIConfig cfg = NormalizeAIConfig(*loaded);
  hydrateLegacy(cfg);
  if (cfg.RerankModel.empty() || !cfg.RerankAvailable()) return {};
  std::string embed_base, embed_key;
  cfg.EmbedCreds(&embed_base, &embed_key);
  if (embed_key.empty()) return {};
  // The key sent must belong to the rerank platform.
  if (CredentialDomain(embed_base) != CredentialDomain(cfg.slotEndpoint("rerank").Base)) return {};
  return {cfg.RerankModel, embed_key, true};
}

Result<std::vector<rerankHit>> rerankCall(const Context& ctx, std::string_view model, std::string_view key,
                                          std::string_view query, int top_n,
                                          const std::vector<std::string>& documents) {
  OpenAIClient client;
  client.base_url = RerankServiceURL();
  client.api_key = std::string(key);
  client.transport = AIClientTransport();
  const json body = {{"model", model},
                     {"input", {{"query", query}, {"documents", documents}}},
                     {"parameters", {{"top_n", top_n}, {"return_documents", false}}}};
  const RawReply reply = PostJSONRaw(ctx, client, body, kRerankReplyBytes);
  if (reply.err) return reply.err;
  // With exceptions off, a body that is not JSON becomes a discarded value, which is no object.
  // The status check comes first, so an error page in another format is still reported by its
  // status, with code and message empty.
  const json doc = json::parse(reply.body, nullptr, false);
  if (reply.status != 200) {
    std::string code, message;
    if (doc.is_object()) {
      if (auto it = doc.find("code"); it != doc.end() && it->is_string()) code = it->get<std::string>();
      if (auto it = doc.find("message"); it != doc.end() && it->is_string()) message = it->get<std::string>();
    }
    return Errorf("rerank API status %d: %s %s", reply.status, code, message);
  }
  auto malformed = [](std::string_view why) {
    return Errorf("rerank API malformed response: %w", Error::New(std::string(why)));
  };
  if (doc.is_discarded()) return malformed("not JSON");
  std::vector<rerankHit> hits;
  if (!doc.is_object()) return malformed("not an object");
  auto output = doc.find("output");
  // A missing or null output or results means no hits and is no error; a value of the wrong type
  // is malformed.
  if (output == doc.end() || output->is_null()) return hits;
  if (!output->is_object()) return malformed("output is not an object");
  auto results = output->find("results");
  if (results == output->end() || results->is_null()) return hits;
  if (!results->is_array()) return malformed("results is not a list");
  for (const json& r : *results) {
    if (!r.is_object()) return malformed("a result is not an object");
    // A field that is absent or null keeps its default, so a hit without an index refers to
    // document 0 and one without a score has 0.
    rerankHit hit;
    if (auto it = r.find("index"); it != r.end() && !it->is_null()) {
      if (!it->is_number_integer()) return malformed("index is not an integer");
      hit.Index = it->get<int64_t>();
    }
    if (auto it = r.find("relevance_score"); it != r.end() && !it->is_null()) {
      if (!it->is_number()) return malformed("relevance_score is not a number");
      hit.RelevanceScore = it->get<double>();
    }
    hits.push_back(hit);
  }
  return hits;
}

std::vector<SearchResult> RerankSearchResults(std::string_view query, const std::vector<SearchResult>& list,
                                              const Context& ctx) {
  // Nobody is waiting for the order any more: no model call.
  if (list.size() < 2 || ctx.Done()) return list;
  const RerankSetting setting = rerankConfig();
  if (!setting.ok) return list;
  // Only the first 20 results are sent. After a successful rerank, the ones beyond them are not
  // appended again.
  const size_t n = std::min(list.size(), static_cast<size_t>(kRerankCandidates));
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) texts.push_back(RerankText(list[i]));

  const auto started = std::chrono::steady_clock::now();
  // The limit applies to a child of ctx, so the call ends at five seconds or with ctx, whichever
  // comes first.
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, kRerankLimit);
  Result<std::vector<rerankHit>> hits = rerankCall(call_ctx, setting.model, setting.key, query, kRerankTopN, texts);
  cancel();
  const auto took = std::chrono::steady_clock::now() - started;
  if (!hits.ok()) {
    QLOG("[llm] rerank failed after %s, keeping fused order: %v", FormatDurationMillis(took), hits.error());
    return list;
  }
  QLOG("[llm] rerank: %d candidate(s) reranked in %s, model=%s", static_cast<int64_t>(n), FormatDurationMillis(took),
       setting.model);
  std::vector<SearchResult> out;
  // Hits are taken in the order of the reply, and the first score below 0.3 ends the list, which
  // relies on the service sorting best first. Scores of 0.9, 0.5 and 0.2 keep two results. The
  // first usable hit stays whatever its score, so 0.2 and 0.1 keep one.
  for (const rerankHit& h : *hits) {
    // The index comes from the reply and is checked against n, the number of texts sent, before it
    // is used on list.
    if (h.Index < 0 || h.Index >= static_cast<int64_t>(n)) continue;
    if (!out.empty() && h.RelevanceScore < kRerankMinScore) break;
    out.push_back(list[static_cast<size_t>(h.Index)]);
  }
  return out.empty() ? list : out;
}

Result<std::vector<SearchResult>> Search(const VaultSession& session, std::string_view query, const Context& ctx) {
  if (!session.db) return ErrVaultNotOpen();
  // The two halves side by side on the background executor (the caller
  // takes a half too, so a busy executor only makes them run in turn). The
  // semantic half runs under a child of ctx: a request that has gone stops
  // its model call, and so does a failed full-text half, whose error is
  // returned as soon as the semantic half has let go. Without an embedding
  // service there is no semantic half.
  // The full-text rows of the saves answered so far are written first.
  AwaitDueFullText(session);
  // The time limit starts here, after the wait for the full-text rows, so that wait does not use
  // up the semantic half's time.
  auto [semantic_ctx, stop_semantic] = Context::WithTimeout(ctx, std::chrono::milliseconds(g_semantic_limit_ms.load()));
  Result<std::vector<FtsHit>> hits = std::vector<FtsHit>{};
  // Starts as an empty success, so a search without embedding goes through the code below as if
  // nothing was found and logs no failure. Each half writes only its own result variable, so they
  // need no lock.
  Result<std::vector<SearchResult>> found = std::vector<SearchResult>{};
  auto keyword_half = [&] {
    // Gets ctx itself, not the semantic child, so neither the semantic time limit nor
    // stop_semantic can end the full-text query.
    hits = SearchFTS(*session.db, query, ExtractKeywords(query), kSearchLimit, &ctx, StateOf<AbsentWords>(session));
    if (!hits.ok()) stop_semantic();
  };
  if (embeddingEnabled()) {
    ParallelFor(
        2, 2,
        [&](size_t half) {
          if (half == 0) {
            keyword_half();
          } else {
            found = SemanticSearch(semantic_ctx, session, query, kSearchLimit);
          }
        },
        BackgroundExecutor());
  } else {
    keyword_half();
  }
  // Also runs when the full-text half has already stopped the context, so stopping twice has to be
  // harmless.
  stop_semantic();
  if (!hits.ok()) return hits.error();
  std::vector<SearchResult> keyword;
  keyword.reserve(hits->size());
  for (const FtsHit& h : *hits) keyword.push_back(FromHit(h));

  std::vector<SearchResult> semantic_list;
  if (found.ok()) {
    semantic_list = std::move(found).value();
  } else {
    QLOG("semantic search failed (%q): %v", query, found.error());
  }
  // Reranking runs under ctx because semantic_ctx is already stopped here. If the semantic half
  // failed, its list is empty and fusion keeps the full-text order.
  return RerankSearchResults(query, rrfFuse(keyword, semantic_list, kSearchLimit), ctx);
}

// Zero or a negative value restores the normal limit of 10 seconds. A search reads the limit once
// as it sets up its halves, so a change affects only searches that have not got that far.
void SetSemanticSearchLimitForTest(std::chrono::milliseconds limit) {
  g_semantic_limit_ms.store(limit.count() > 0 ? limit.count() : kSemanticLimit.count());
}

}  // namespace qel
