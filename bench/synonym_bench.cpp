// The synonym sweep at a vault open when nothing is new: 10,000 document
// rows with 3 to 5 AI tags each from 3,000 terms, 500 conversations with
// topics from the same terms, and a synonym row for every term made with
// the configured model. The sweep reads the vocabulary and the processed
// keys and makes no call (the configured provider is a closed port).
//
// The database is built once in $QEL_BENCH_DIR (default /tmp/qel-bench).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bench_corpus.h"
#include "bench_db.h"
#include "common/format.h"
#include "common/vault_paths.h"
#include "models/conversation.h"
#include "models/db.h"
#include "models/document.h"
#include "models/synonymmap.h"
#include "service/ai/aiclient.h"
#include "service/search/synonymmap.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr int kDocs = 10000;
constexpr int kTerms = 3000;
constexpr int kConversations = 500;
constexpr char kTag[] = "chat-m@v3";

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "synonym_bench: " << what << "\n";
  std::exit(1);
}

struct Lcg {
  uint64_t s;
  int Below(int n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s >> 33) % static_cast<uint64_t>(n));
  }
};

std::string Term(int i) { return Sprintf("Term %04d", i); }

std::string SomeTerms(Lcg& rng) {
  std::string out;
  const int n = 3 + rng.Below(3);
  for (int k = 0; k < n; ++k) out += (k ? "," : "") + Term(rng.Below(kTerms));
  return out;
}

std::shared_ptr<Database> SynonymVault() {
  const std::string dir = bench::BenchDir() + "/synonym-vault";
  bool built = false;
  auto opened = bench::OpenKeptDatabase(dir, &built);
  if (!opened.ok()) Fail(opened.error().message());
  std::shared_ptr<Database> db = *opened;
  if (built) return db;
  Lcg rng{7};
  Error err = db->WithTransaction([&]() -> Error {
    for (int i = 0; i < kDocs; ++i) {
      Document doc;
      doc.RelPath = Sprintf("personal/post/d%05d.md", i);
      doc.Title = doc.RelPath;
      doc.Tags = SomeTerms(rng);
      if (Result<uint64_t> id = UpsertDoc(*db, doc); !id.ok()) return id.error();
    }
    for (int i = 0; i < kConversations; ++i) {
      Conversation c;
      c.UUID = Sprintf("c%05d", i);
      c.Topics = SomeTerms(rng);
      if (Error e = InsertConversation(*db, c)) return e;
    }
    Result<GraphVocab> vocab = graphVocab(*db);
    if (!vocab.ok()) return vocab.error();
    std::vector<SynonymMap> rows;
    for (const auto& [key, written] : *vocab) rows.push_back(SynonymMap{key, key, "", kTag, {}});
    return UpsertSynonymMap(*db, rows);
  });
  if (err) Fail(err.message());
  bench::MarkDatabaseFilled(dir);
  return db;
}

void BM_SweepNothingNew(benchmark::State& state) {
  static std::shared_ptr<Database> db = SynonymVault();
  static const std::string home = (fs::temp_directory_path() / "qel-synonym-bench-config").string();
  ::setenv("QEL_CONFIG_HOME", home.c_str(), 1);
  const std::string config = home + "/ai_config.yml";
  fs::create_directories(home);
  std::ofstream(config) << "api_base: http://127.0.0.1:9/v1\napi_key: sk-bench\nmodel: chat-m\n";
  aiConfigPath = [config] { return config; };
  auto snapshot = std::make_shared<VaultSnapshot>();
  snapshot->generation = VaultGeneration();
  const VaultSession session{snapshot, db, nullptr};  // no owner: the sweep keeps nothing
  Result<GraphVocab> vocab = graphVocab(*db);
  if (!vocab.ok()) Fail(vocab.error().message());
  const size_t terms = vocab->size();
  if (SynonymProcessedKeys(*db, kTag).value_or({}).size() != terms) Fail("not every term is processed");
  for (auto _ : state) sweepSynonymMap(Context::Background(), session, false);
  state.counters["terms"] = static_cast<double>(terms);
}

}  // namespace

BENCHMARK(BM_SweepNothingNew)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_MAIN();
