// The document tree, a folder move and the recent list on the 10,000
// English documents of the corpus spread over 1,000 folders (ten each).
//
// GET /api/dir walks and sorts the whole tree on every request: measured
// as the walk plus its JSON text. The move takes a folder of 1,000 indexed
// documents back and forth between two parents (file system, rows, recent
// list, order files, favourites, histories). The recent list is read warm.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_corpus.h"
#include "common/format.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/documents/docmove.h"
#include "service/documents/document.h"
#include "service/documents/orderfile.h"
#include "service/documents/recent.h"
#include "service/vault/vault_session.h"

using namespace qel;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "tree_bench: " << why << "\n";
  std::exit(1);
}

struct BenchVault {
  std::string root;
  VaultSession session;

  BenchVault() {
    std::string tmpl = (fs::temp_directory_path() / "qel-tree-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    root = tmpl;
    const std::string post = root + "/personal/post";
    const int n = bench::SpreadEnglishCorpus(post, root + "/unpack");
    if (n < 0) Fail("unpack the corpus (set QEL_CORPUS_DIR)");
    std::cerr << "tree_bench: " << n << " documents in 1000 folders\n";
    // Current, as the server's vault is: the recent list keeps its cache
    // only for the current vault.
    SetupVault(root);
    session.vault = CurrentVault();
    auto db = Database::Open(session.vault->paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) Fail(db.error().message());
    session.db = *db;
    // The folder that moves: 1,000 indexed documents.
    for (int i = 0; i < 1000; ++i) {
      const std::string rel = Sprintf("personal/post/left/big/m%04d.md", i);
      if (Error err = SaveDoc(session, rel, Sprintf("# Moved %d\nsome text %d\n", i, i))) Fail(err.message());
    }
    fs::create_directories(post + "/right");
  }
  ~BenchVault() {
    session.db->Close();
    fs::remove_all(root);
  }
};

BenchVault& Vault() {
  static BenchVault v;
  return v;
}

void BM_DirTree(benchmark::State& state) {
  BenchVault& v = Vault();
  const VaultPaths& p = v.session.vault->paths;
  for (auto _ : state) {
    Result<std::vector<TreeNode>> tree = scanDir(p.PostDir, p.DocumentDir);
    if (!tree.ok()) Fail(tree.error().message());
    std::string text = TreeJSONText(*tree);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DirTree)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MoveFolder1000(benchmark::State& state) {
  BenchVault& v = Vault();
  for (auto _ : state) {
    const bool left = fs::exists(v.root + "/personal/post/left/big");
    MoveResult r = left ? MoveEntry(v.session, "personal/post/left/big", "personal/post/right")
                        : MoveEntry(v.session, "personal/post/right/big", "personal/post/left");
    if (r.err) Fail(r.err.message());
  }
}
BENCHMARK(BM_MoveFolder1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RecentWarm(benchmark::State& state) {
  BenchVault& v = Vault();
  if (!ListRecentDocs(v.session, 8).ok()) Fail("recent");
  for (auto _ : state) {
    Result<std::vector<RecentDoc>> docs = ListRecentDocs(v.session, 8);
    benchmark::DoNotOptimize(docs);
  }
}
BENCHMARK(BM_RecentWarm)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
