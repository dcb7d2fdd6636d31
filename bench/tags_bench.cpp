// The vocabulary of the AI tagging (popularTags, as every summary job asks
// for it) at 10,000 and 100,000 tagged document rows, with one row's AI
// tags changed between calls (untimed), beside its peer: the full scan
// that counted every row's tags on every call.
//
// The databases are built once in $QEL_BENCH_DIR (default /tmp/qel-bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>

#include "bench_corpus.h"
#include "bench_db.h"
#include "common/format.h"
#include "common/utf8.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/document.h"
#include "service/documents/popular_tags.h"
#include "service/documents/popular_tags_test_util.h"
#include "service/vault/vault_state.h"

using namespace qel;

namespace {

constexpr int kMinDocs = 2;
constexpr int kVocabulary = 80;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "tags_bench: " << what << "\n";
  std::exit(1);
}

int Below(std::mt19937& rng, int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

// 3 to 5 tags from docs/5 terms, the low ones far more often; Latin terms
// in two cases, a third of them Han.
std::string SomeTags(std::mt19937& rng, int terms) {
  std::string out;
  const int n = 3 + Below(rng, 3);
  for (int k = 0; k < n; ++k) {
    const int t = Below(rng, terms) * Below(rng, terms) / terms;
    std::string tag = t % 3 == 0 ? Sprintf("主题%d", t) : Sprintf(Below(rng, 4) ? "Topic%d" : "topic%d", t);
    out += (k ? "," : "") + tag;
  }
  return out;
}

struct Vault {
  std::shared_ptr<Database> db;
  VaultSession session;
  int docs = 0;
  std::mt19937 rng{11};
};

Vault& TaggedVault(int docs) {
  static std::map<int, Vault> vaults;
  if (auto it = vaults.find(docs); it != vaults.end()) return it->second;
  const std::string dir = bench::BenchDir() + Sprintf("/tags-vault-%d", docs);
  bool built = false;
  auto opened = bench::OpenKeptDatabase(dir, &built);
  if (!opened.ok()) Fail(opened.error().message());
  std::shared_ptr<Database> db = *opened;
  if (!built) {
    std::mt19937 rng{7};
    Error err = db->WithTransaction([&]() -> Error {
      for (int i = 0; i < docs; ++i) {
        Document doc;
        doc.RelPath = Sprintf("personal/post/d%06d.md", i);
        doc.Title = doc.RelPath;
        doc.Tags = SomeTags(rng, docs / 5);
        if (Below(rng, 4) == 0) doc.ManualTags = SomeTags(rng, docs / 5);
        if (Result<uint64_t> id = UpsertDoc(*db, doc); !id.ok()) return id.error();
      }
      return Error();
    });
    if (err) Fail(err.message());
    bench::MarkDatabaseFilled(dir);
  }
  Vault& v = vaults[docs];
  v.db = db;
  v.session = VaultSession{nullptr, db, NewVaultState(db)};
  v.docs = docs;
  return v;
}

// One row's AI tags changed, as a summary job writes them.
void ChangeOneRow(Vault& v) {
  const uint64_t id = 1 + static_cast<uint64_t>(Below(v.rng, v.docs));
  if (Error err = UpdateDocMeta(*v.db, id, "summary", SomeTags(v.rng, v.docs / 5), "")) Fail(err.message());
}

// The peer: every row's tags read, split and case-folded on every call.
std::vector<std::string> FullScanPopularTags(Database& db, int min_docs, int n) {
  std::unordered_map<std::string, int> count;
  std::unordered_map<std::string, std::string> form;
  Error err = ForEachDocTags(db, [&](std::string_view manual, std::string_view ai) {
    for (const std::string& tag : mergedTagList(manual, ai)) {
      std::string key = utf8::ToLower(tag);
      form.try_emplace(key, tag);
      ++count[key];
    }
  });
  if (err) return {};
  return RankPopularTags(
      count, [&](const std::string& key) { return form[key]; }, min_docs, n);
}

void BM_PopularTags(benchmark::State& state) {
  Vault& v = TaggedVault(static_cast<int>(state.range(0)));
  // The counts are made by the first call of the vault's open. The peer
  // shows each key in the form it met first: the keys agree.
  const auto keys = [](std::vector<std::string> tags) {
    for (std::string& t : tags) t = utf8::ToLower(t);
    return tags;
  };
  const std::vector<std::string> first = popularTags(v.session, kMinDocs, kVocabulary);
  if (first.size() != kVocabulary) Fail("short vocabulary");
  if (keys(first) != keys(FullScanPopularTags(*v.db, kMinDocs, kVocabulary))) Fail("the peer's keys differ");
  for (auto _ : state) {
    state.PauseTiming();
    ChangeOneRow(v);
    state.ResumeTiming();
    benchmark::DoNotOptimize(popularTags(v.session, kMinDocs, kVocabulary));
  }
}

void BM_FullScanPeer(benchmark::State& state) {
  Vault& v = TaggedVault(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    ChangeOneRow(v);
    state.ResumeTiming();
    benchmark::DoNotOptimize(FullScanPopularTags(*v.db, kMinDocs, kVocabulary));
  }
  // The kept counts take in this run's changes untimed, so that the other
  // benchmark's calls each meet one change.
  popularTags(v.session, kMinDocs, kVocabulary);
}

}  // namespace

BENCHMARK(BM_PopularTags)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FullScanPeer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
