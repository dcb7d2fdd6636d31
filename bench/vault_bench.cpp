// Opening a vault, and full-text search against the bare FTS5 statement.
//
// The search vault is made from the benchmark corpora (the 10,000 English
// files plus the Chinese weekly set under personal/post) once, and kept in
// $QEL_BENCH_DIR (default /tmp/qel-bench) for later runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "bench_corpus.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "models/db.h"
#include "models/document.h"
#include "service/vault.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

using bench::BenchDir;
using bench::CorpusDir;
using bench::Run;

// Builds the search vault's database once.
std::string SearchVault() {
  const std::string root = BenchDir() + "/search-vault";
  const std::string done = root + "/.qel/built";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const std::string post = root + "/personal/post";
  fs::create_directories(post);
  for (const char* name : {"corpus-en-10k.tar.gz", "corpus-zh-weekly.tar.gz"}) {
    if (Run({"tar", "-xzf", CorpusDir() + "/" + name, "-C", post}) != 0) {
      std::cerr << "cannot unpack " << name << " from " << CorpusDir() << "\n";
      std::exit(1);
    }
  }
  auto db = Database::Open(root + "/.qel/qel.db");
  if (!db.ok()) {
    std::cerr << db.error().message() << "\n";
    std::exit(1);
  }
  Error err = (*db)->WithTransaction([&]() -> Error {
    for (const auto& e : fs::recursive_directory_iterator(post)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      Document doc;
      doc.RelPath = fs::relative(e.path(), root).generic_string();
      doc.Title = e.path().stem().string();
      doc.Category = "personal";
      doc.FileSize = static_cast<int64_t>(text.size());
      auto id = UpsertDoc(**db, doc);
      if (!id.ok()) return id.error();
      if (Error e2 = SyncFTS(**db, *id, doc.Title, text, "")) return e2;
    }
    return Error();
  });
  if (err) {
    std::cerr << err.message() << "\n";
    std::exit(1);
  }
  (*db)->Close();
  std::ofstream(done) << "ok";
  return root;
}

std::shared_ptr<Database>& SearchDB() {
  static std::shared_ptr<Database> db = [] {
    auto opened = Database::Open(SearchVault() + "/.qel/qel.db");
    if (!opened.ok()) std::exit(1);
    return *opened;
  }();
  return db;
}

// A rare and a common English term (1 and about 4,500 documents), two Chinese ones.
const char* kTerms[] = {"zeppelin", "people", "数据库", "开源"};

void BM_SearchFTS(benchmark::State& state) {
  const std::string term = kTerms[state.range(0)];
  Database& db = *SearchDB();
  size_t hits = 0;
  for (auto _ : state) {
    auto r = SearchFTS(db, term, {term}, 20);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    hits = r.ok() ? r->size() : 0;
  }
  state.SetLabel(term + " hits=" + std::to_string(hits));
}

// The same FTS5 statement through the bare SQLite API, on its own connection.
void BM_BareFTS(benchmark::State& state) {
  const std::string term = kTerms[state.range(0)];
  sqlite3* db = nullptr;
  sqlite3_open_v2((SearchVault() + "/.qel/qel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT d.id, d.title, d.rel_path, d.category, d.updated_at, "
                     "snippet(documents_fts, 2, '<mark>', '</mark>', '...', 32) as snippet "
                     "FROM documents_fts fts JOIN documents d ON d.id = fts.rowid "
                     "WHERE documents_fts MATCH ? ORDER BY rank LIMIT ?",
                     -1, &stmt, nullptr);
  const std::string phrase = "\"" + term + "\"";
  size_t hits = 0;
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, 20);
    hits = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < 6; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++hits;
    }
    sqlite3_reset(stmt);
  }
  state.SetLabel(term + " hits=" + std::to_string(hits));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Opening an existing vault: folders, lock, database and migration check
// (the boot pipeline is replaced by nothing), then closing it again.
void BM_OpenVault(benchmark::State& state) {
  const std::string root = BenchDir() + "/open-vault";
  fs::create_directories(root);
  SetBootPipelineForTest([](const BootJob&) {});
  SetupVault(root);
  if (InitVault()) state.SkipWithError("first open failed");
  WaitForBootPipeline();
  UnlockVault();
  CloseDB();
  for (auto _ : state) {
    SetupVault(root);
    if (Error err = InitVault()) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    WaitForBootPipeline();
    UnlockVault();
    CloseDB();
    state.ResumeTiming();
  }
  SetupVault("");
  SetBootPipelineForTest(nullptr);
}

}  // namespace

BENCHMARK(BM_OpenVault)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchFTS)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareFTS)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
