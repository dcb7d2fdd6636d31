// Searching a large vault (bench/big_vault.h: $QEL_BIG_VAULT documents, 1000,
// 10000 or 100000, default 10000) served over HTTP in this process, each
// beside what a user would otherwise run:
//
//   BM_Search/0, /1, /2   GET /api/search for a word no document holds, for
//                         a common one, and for an absent word of common
//                         3-grams ("andtheirs")
//   BM_SearchFTS/0-/2     the keyword search behind it, without HTTP and
//                         without the remembered absent words (each run
//                         asks the index)
//   BM_BareFTS/0-/2       the search's full-text statement alone
//   BM_TextSearch/0, /1   GET /api/textsearch for the same two words
//   BM_GrepFil/0, /1      `grep -rFil` over the vault's folder; `rg -Fil`
//                         when ripgrep is on the PATH (BM_RgFil)
//   BM_Health             GET /api/health, the floor of a request
//   BM_DocAlone           GET /api/doc of the document nearest 20 KB
//   BM_DocBesideSearches  the same while four clients search without pause
//                         for the prefixes a person types ("p", "pe", ...)
//
// The vault is opened, and its index brought up to date, before the first
// benchmark: the first run on a new vault indexes it (minutes at 100,000).
// Add --benchmark_enable_random_interleaving=true for fair side-by-sides.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_fts.h"
#include "big_vault.h"
#include "models/db.h"
#include "models/document.h"
#include "served_vault.h"
#include "service/vault/vault.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

// Two words no document holds (one of rarer 3-grams, one made of common
// ones: the substring index is asked about both), and a common word.
const char* kWords[] = {"zeppelin", "people", "andtheirs"};

int VaultSize() {
  const char* n = std::getenv("QEL_BIG_VAULT");
  return n != nullptr && *n != '\0' ? std::atoi(n) : 10000;
}

// The vault, opened once with its boot work (indexing) finished.
bench::ServedVault& Served() {
  static bench::ServedVault* served = bench::ServeBooted("big-search", bench::BigVault(VaultSize()));
  return *served;
}

// One GET; skips the benchmark on a failure. Returns the body's size.
size_t Get(benchmark::State& state, httplib::Client& client, const std::string& path) {
  auto res = client.Get(path);
  if (!res || res->status != 200) {
    state.SkipWithError((path + ": " + (res ? std::to_string(res->status) + " " + res->body : "no reply")).c_str());
    return 0;
  }
  return res->body.size();
}

// GET `route`?q= the benchmark's word.
void GetWord(benchmark::State& state, const std::string& route) {
  const std::string word = kWords[state.range(0)];
  auto& served = Served();
  size_t bytes = 0;
  for (auto _ : state) bytes = Get(state, served.client(), route + "?q=" + word);
  state.SetLabel(word + " bytes=" + std::to_string(bytes));
}

void BM_Search(benchmark::State& state) { GetWord(state, "/api/search"); }
void BM_TextSearch(benchmark::State& state) { GetWord(state, "/api/textsearch"); }

// The keyword search in this process, without HTTP: SearchFTS as the route
// calls it for a one-word query.
void BM_SearchFTS(benchmark::State& state) {
  const std::string word = kWords[state.range(0)];
  Served();
  std::shared_ptr<Database> db = CurrentSession().db;
  size_t hits = 0;
  for (auto _ : state) {
    auto r = SearchFTS(*db, word, {word}, 20);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    hits = r.ok() ? r->size() : 0;
  }
  state.SetLabel(word + " hits=" + std::to_string(hits));
}

void BM_BareFTS(benchmark::State& state) {
  const std::string word = kWords[state.range(0)];
  bench::BareFts bare(Served().vault() + "/.qel/qel.db");
  if (!bare.error().empty()) state.SkipWithError(bare.error().c_str());
  size_t hits = 0;
  for (auto _ : state) hits = bare.Run(word, 20);
  state.SetLabel(word + " hits=" + std::to_string(hits));
}

// A search tool over the vault's folder in a child, its output to /dev/null.
void RunTool(benchmark::State& state, const char* tool) {
  const std::string word = kWords[state.range(0)];
  const std::string root = Served().vault();
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
      execlp(tool, tool, "-rFil", "--", word.c_str(), root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) state.SkipWithError((std::string(tool) + " not found").c_str());
  }
  state.SetLabel(word);
}

void BM_GrepFil(benchmark::State& state) { RunTool(state, "grep"); }
void BM_RgFil(benchmark::State& state) { RunTool(state, "rg"); }

// The document nearest 20 KB, by its path in the vault.
const std::string& DocPath() {
  static const std::string path = [] {
    const std::string root = Served().vault();
    fs::path best;
    uintmax_t off = UINTMAX_MAX;
    for (const auto& e : fs::recursive_directory_iterator(root + "/personal/post")) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      const uintmax_t size = e.file_size();
      const uintmax_t d = size > 20000 ? size - 20000 : 20000 - size;
      if (d < off || (d == off && e.path() < best)) {
        off = d;
        best = e.path();
      }
    }
    if (best.empty()) Served().Fail("no document");
    return fs::relative(best, root).generic_string();
  }();
  return path;
}

// The floor of a request over this client and server.
void BM_Health(benchmark::State& state) {
  auto& served = Served();
  for (auto _ : state) Get(state, served.client(), "/api/health");
}

void BM_DocAlone(benchmark::State& state) {
  auto& served = Served();
  const std::string path = "/api/doc?path=" + httplib::detail::encode_query_param(DocPath());
  size_t bytes = 0;
  for (auto _ : state) bytes = Get(state, served.client(), path);
  state.SetLabel("bytes=" + std::to_string(bytes));
}

void BM_DocBesideSearches(benchmark::State& state) {
  auto& served = Served();
  const std::string path = "/api/doc?path=" + httplib::detail::encode_query_param(DocPath());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> searches{0};
  std::vector<std::thread> searchers;
  for (const char* q : {"p", "pe", "peo", "peop"}) {
    searchers.emplace_back([&, q] {
      auto client = served.NewClient();
      while (!stop.load()) {
        if (client->Get(std::string("/api/search?q=") + q)) searches.fetch_add(1);
      }
    });
  }
  // The searchers under way before the first read.
  while (searches.load() < 4) std::this_thread::yield();
  size_t bytes = 0;
  for (auto _ : state) bytes = Get(state, served.client(), path);
  stop.store(true);
  for (auto& t : searchers) t.join();
  state.SetLabel("bytes=" + std::to_string(bytes));
  // Searches answered while the documents were read, a second.
  state.counters["searches"] = benchmark::Counter(static_cast<double>(searches.load()), benchmark::Counter::kIsRate);
}

}  // namespace

#define QEL_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
QEL_BENCH(BM_Search)->DenseRange(0, 2);
QEL_BENCH(BM_SearchFTS)->DenseRange(0, 2);
QEL_BENCH(BM_BareFTS)->DenseRange(0, 2);
QEL_BENCH(BM_TextSearch)->DenseRange(0, 1);
QEL_BENCH(BM_GrepFil)->DenseRange(0, 1);
QEL_BENCH(BM_RgFil)->DenseRange(0, 1);
QEL_BENCH(BM_Health);
QEL_BENCH(BM_DocAlone);
QEL_BENCH(BM_DocBesideSearches);
BENCHMARK_MAIN();
