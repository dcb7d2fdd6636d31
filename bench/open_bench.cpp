// Opening a vault that has not changed since it was last open, on the
// vaults of 1,000, 10,000 and 100,000 documents of bench/big_vault.h, beside
// the floor of that work: one pass that stats every indexed file and
// compares its size and modification time with its row.
//
//   BM_StatAndMatch/N    the floor
//   BM_UnchangedOpen/N   the open (folders, lock, database) and the whole
//                        boot pipeline to its end, as `qel server` runs it
//
// Compare them with --benchmark_enable_random_interleaving=true. The first
// open of a vault (its indexing, or the migration of an index made by an
// older build) is done once before any timing and is not timed. No AI is
// configured. The resident memory of a whole server is bench/open_memory.sh.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "big_vault.h"
#include "cmd/wiring.h"
#include "common/fileio.h"
#include "common/free_memory.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "open_bench: " << what << "\n";
  std::exit(1);
}

// The pipeline's end, signalled by the pipeline that the open starts.
std::mutex g_mu;
std::shared_ptr<std::promise<void>> g_done;

void InstallSignallingPipeline() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string config = bench::BenchDir() + "/open-bench-config";
    fs::create_directories(config);
    ::setenv("QEL_CONFIG_HOME", config.c_str(), 1);
    // The allocator and the boot steps as qel server has them.
    FixAllocatorThresholds();
    WireServices();
    SetBootPipelineForTest([](const BootJob& job) {
      RunBootPipeline(job);
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_done) g_done->set_value();
      g_done.reset();
    });
  });
}

// Opens the vault and waits for its boot pipeline to end.
void OpenAndWait(const std::string& root) {
  std::future<void> done;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_done = std::make_shared<std::promise<void>>();
    done = g_done->get_future();
  }
  if (Error err = OpenVaultAt(root)) Fail(err.message());
  done.wait();
}

// The vault of `n` documents, opened once already by this build.
const std::string& PreparedVault(int n) {
  static std::map<int, std::string> roots;
  auto it = roots.find(n);
  if (it != roots.end()) return it->second;
  InstallSignallingPipeline();
  const std::string root = bench::BigVault(n);
  OpenAndWait(root);
  CloseVault();
  return roots[n] = root;
}

void BM_StatAndMatch(benchmark::State& state) {
  const std::string& root = PreparedVault(static_cast<int>(state.range(0)));
  const VaultPaths paths = DeriveVaultPaths(root);
  size_t matched = 0, rows = 0;
  for (auto _ : state) {
    auto db = Database::Open(paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) Fail(db.error().message());
    matched = rows = 0;
    Error err = (*db)->Query("SELECT rel_path, file_size, file_mtime FROM documents", {}, [&](const DbRow& row) {
      ++rows;
      struct stat st;
      const std::string full = paths.DocumentDir + "/" + std::string(row.TextView(0));
      if (::stat(full.c_str(), &st) == 0 && st.st_size == row.Int(1) &&
          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec == row.Int(2)) {
        ++matched;
      }
      return Error();
    });
    if (err) Fail(err.message());
    (*db)->Close();
  }
  if (matched != rows) state.SkipWithError("a file does not match its row");
  state.counters["docs"] = static_cast<double>(rows);
}

void BM_UnchangedOpen(benchmark::State& state) {
  const std::string& root = PreparedVault(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    OpenAndWait(root);
    state.PauseTiming();
    CloseVault();
    state.ResumeTiming();
  }
}

}  // namespace

// The three vaults, each timed five times on its own.
void BigVaults(benchmark::internal::Benchmark* b) {
  for (int n : bench::kBigVaultSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_StatAndMatch)->Apply(BigVaults);
BENCHMARK(BM_UnchangedOpen)->Apply(BigVaults);
BENCHMARK_MAIN();
