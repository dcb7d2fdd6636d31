// The chunk index: semantic search over 100,000 chunks of 1,024 dimensions
// (synthetic vectors of 50 topics in a bench vault, the query embedded by
// the fake provider on loopback), once with the vector cache warm and once
// as the first query right after the vault's database was opened (the
// worst case: a vault open starts reading the vectors in the background,
// and a query that comes later finds them read); and chunking and hashing
// a 200 KB document as a sync does before it embeds anything. The searches
// report the CPU time of all threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/format.h"
#include "common/localsecret_fake.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/chunk.h"
#include "models/db.h"
#include "models/document.h"
#include "service/ai/fake_provider.h"
#include "service/documents/docpath.h"
#include "service/search/chunker.h"
#include "service/search/chunkindex.h"
#include "service/search/vectorcache.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

using namespace qel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDocs = 10000;
constexpr int kChunksPerDoc = 10;
constexpr size_t kDim = 1024;
constexpr int kTopics = 50;

// A small deterministic generator (no dependence on the library's).
struct Lcg {
  uint64_t s;
  float Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>((s >> 40) & 0xFFFFFF) / static_cast<float>(0xFFFFFF) - 0.5f;
  }
};

std::vector<float> Noisy(const std::vector<float>& base, Lcg& rng, float noise) {
  std::vector<float> v(base.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = base[i] + noise * rng.Next();
  return v;
}

// The bench vault, made once: 10,000 documents of 10 chunks each.
struct BenchVault {
  FakeLocalSecrets secrets;
  FakeProvider fake;
  ScopedTempDir root{"qel_chunk_bench"};
  VaultSession session;
  std::string db_path;

  BenchVault() {
    (void)EnsureDir(secrets.ConfigDir(), 0700);
    (void)WriteFileAtomic(secrets.ConfigDir() + "/ai_config.yml",
                          "api_base: " + fake.BaseURL() + "\napi_key: sk-bench\nmodel: m\nembedding_model: e\n");
    SetupVault(root.path());
    session.vault = CurrentVault();
    db_path = session.vault->paths.DatabaseDir + "/" + kDatabaseFileName;
    session.db = Database::Open(db_path).value();
    session.state = NewVaultState(session.db);

    Lcg rng{42};
    std::vector<std::vector<float>> topics(kTopics, std::vector<float>(kDim));
    for (auto& t : topics) {
      for (float& x : t) x = rng.Next();
    }
    for (int d = 0; d < kDocs; ++d) {
      Document doc;
      doc.RelPath = Sprintf("notes/%05d.md", d);
      doc.Title = Sprintf("Note %d", d);
      const uint64_t id = UpsertDoc(*session.db, doc).value();
      std::vector<DocChunk> rows(kChunksPerDoc);
      for (int c = 0; c < kChunksPerDoc; ++c) {
        rows[c].Text = Sprintf("Chunk %d of note %d, about topic %d.", c, d, (d + c) % kTopics);
        rows[c].Model = "e@bench";
        rows[c].ChunkHash = HashContent(rows[c].Text);
        rows[c].Vector = EncodeVector(Noisy(topics[(d + c) % kTopics], rng, 0.6f));
      }
      (void)ReplaceDocChunks(*session.db, id, rows);
    }
    nlohmann::json reply = {{"data", {{{"embedding", Noisy(topics[0], rng, 0.3f)}}}},
                            {"usage", {{"prompt_tokens", 3}}}};
    fake.Script("/v1/embeddings", PlainReply(200, reply.dump()));
  }

  // A new owner over the same database, as a reopened vault starts: its
  // caches empty.
  void Reopen() {
    session.state->Close();
    session.db = Database::Open(db_path).value();
    session.state = NewVaultState(session.db);
  }
};

// Made once and never destroyed (the fake provider's threads may still
// run at exit); its folder of half a gigabyte goes at exit.
BenchVault& Vault() {
  static BenchVault* v = new BenchVault();
  static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(v->root.path()); }) == 0;
  (void)removed_at_exit;
  return *v;
}

void Search(benchmark::State& state, BenchVault& v) {
  Result<std::vector<SearchResult>> got = SemanticSearch(Context::Background(), v.session, "topic zero", 10);
  if (!got.ok() || got->size() != 10) {
    state.SkipWithError(got.ok() ? "too few hits" : got.error().message().c_str());
  }
  benchmark::DoNotOptimize(got);
}

void BM_SemanticSearchWarm(benchmark::State& state) {
  BenchVault& v = Vault();
  Search(state, v);  // fills the cache
  for (auto _ : state) Search(state, v);
}

void BM_SemanticSearchFirstAfterOpen(benchmark::State& state) {
  BenchVault& v = Vault();
  for (auto _ : state) {
    state.PauseTiming();
    v.Reopen();
    state.ResumeTiming();
    Search(state, v);
  }
}

// About 200 KB of Markdown: sections with headings of three levels, prose
// paragraphs in English and Chinese, code blocks, images and a few very
// long lines.
std::string LongDocument() {
  std::string text = "# Handbook\n\n";
  int n = 0;
  while (text.size() < 200 * 1024) {
    text += Sprintf("## Chapter %d\n\n", n);
    for (int s = 0; s < 3; ++s) {
      text += Sprintf("### Section %d.%d\n\n", n, s);
      text += Sprintf(
          "The team reviewed item %d of the plan; 本节记录了第 %d 项计划的讨论与结论。 ![fig](img/%d.png)\n", n, n, n);
      for (int l = 0; l < 6; ++l)
        text += "Details follow on budget, hiring, the roadmap and open questions for later.\n";
      text += "\n```\nint main() { return 0; }\n```\n\n";
    }
    if (n % 10 == 0) text += std::string(3000, 'L') + "\n";
    ++n;
  }
  return text;
}

void BM_ChunkAndHash200KB(benchmark::State& state) {
  const std::string text = LongDocument();
  for (auto _ : state) {
    const std::string content_hash = HashContent(text);
    std::vector<chunkPiece> pieces = chunkDocument(text);
    size_t bytes = 0;
    for (const chunkPiece& p : pieces) {
      const std::string embed = "Handbook > " + p.Heading + "\n\n" + p.Text;
      bytes += HashContent(embed).size();
    }
    benchmark::DoNotOptimize(content_hash);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["chunks"] = static_cast<double>(chunkDocument(text).size());
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_SemanticSearchWarm)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5);
BENCHMARK(BM_SemanticSearchFirstAfterOpen)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);
BENCHMARK(BM_ChunkAndHash200KB)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
