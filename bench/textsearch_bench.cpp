// The text search over the 10,000 English documents (../shared/bench, the
// corpus under personal/post of a vault kept in $QEL_BENCH_DIR), a query
// that matches nothing and one that matches everywhere, beside `grep -rFi`
// over the same folder in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "bench_corpus.h"
#include "common/vault_paths.h"
#include "service/search/textsearch.h"
#include "service/vault/vault_session.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

const char* kQueries[] = {"zqxjvnomatch", "the"};

const std::string& VaultRoot() {
  static const std::string root = [] {
    const std::string r = bench::BenchDir() + "/textsearch-vault";
    const std::string post = r + "/personal/post";
    if (!fs::exists(r + "/.unpacked")) {
      fs::remove_all(r);
      if (!bench::UnpackEnglishCorpus(post)) {
        std::cerr << "cannot unpack the English corpus from " << bench::CorpusDir() << "\n";
        std::exit(1);
      }
      fs::create_directories(r + "/.qel");
      std::ofstream(r + "/.unpacked") << "ok";
    }
    return r;
  }();
  return root;
}

VaultSession Session() {
  auto snapshot = std::make_shared<VaultSnapshot>();
  snapshot->generation = 1;
  snapshot->paths = DeriveVaultPaths(VaultRoot());
  VaultSession s;
  s.vault = snapshot;
  return s;
}

void BM_TextSearch(benchmark::State& state) {
  const std::string q = kQueries[state.range(0)];
  const VaultSession session = Session();
  int64_t total = 0;
  size_t files = 0;
  for (auto _ : state) {
    Result<TextSearchResult> r = TextSearch(session, q, false, false, false);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    total = r.ok() ? r->Total : 0;
    files = r.ok() ? r->Files.size() : 0;
  }
  state.SetLabel(q + " files=" + std::to_string(files) + " lines=" + std::to_string(total));
}

// grep -rFi over the same documents (its output to /dev/null), in a child.
void BM_GrepRFi(benchmark::State& state) {
  const std::string q = kQueries[state.range(0)];
  const std::string post = VaultRoot() + "/personal/post";
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
      execlp("grep", "grep", "-rFi", "--", q.c_str(), post.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetLabel(q);
}

}  // namespace

BENCHMARK(BM_TextSearch)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GrepRFi)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
