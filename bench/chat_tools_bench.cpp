// The chat tools that walk or list the whole vault, on the 10,000 English
// documents of ../shared/bench spread over 1,000 folders (ten each, as
// tree_bench lays them out), indexed: find_by_name for a fragment that
// matches nothing beside `find personal/post -name '*fragment*.md'` run as
// a process in the same run, the folder snapshot every turn builds, and
// list_docs of the whole vault (the rows read and the text made).
//
// The vault is made once in $QEL_BENCH_DIR/chat-tools-vault.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "bench_corpus.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/assistant/doc_tools.h"
#include "service/documents/reconcile.h"
#include "service/vault/vault_session.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr char kNoMatch[] = "zqxjvnomatch";

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "chat_tools_bench: " << what << "\n";
  std::exit(1);
}

const VaultSession& Session() {
  static const VaultSession session = [] {
    const std::string root = bench::BenchDir() + "/chat-tools-vault";
    if (!fs::exists(root + "/.unpacked")) {
      fs::remove_all(root);
      if (bench::SpreadEnglishCorpus(root + "/personal/post", root + "/unpack") < 0) {
        Fail("cannot unpack the English corpus from " + bench::CorpusDir());
      }
      std::ofstream(root + "/.unpacked") << "ok";
    }
    auto snapshot = std::make_shared<VaultSnapshot>();
    snapshot->generation = 1;
    snapshot->paths = DeriveVaultPaths(root);
    VaultSession s;
    s.vault = snapshot;
    fs::create_directories(snapshot->paths.DatabaseDir);
    auto db = Database::Open(snapshot->paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) Fail(db.error().message());
    s.db = *db;
    reconcileIndex(Context::Background(), s);
    return s;
  }();
  return session;
}

void BM_FindByNameNoMatch(benchmark::State& state) {
  const VaultSession& s = Session();
  for (auto _ : state) {
    std::vector<std::string> hits = findDocsByName(s, kNoMatch, kFindByNameLimit);
    if (!hits.empty()) state.SkipWithError("unexpected hit");
  }
}
BENCHMARK(BM_FindByNameNoMatch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// find(1) over the same folder, its output to /dev/null, as a child.
void BM_FindCommand(benchmark::State& state) {
  const std::string post = Session().vault->paths.PostDir;
  const std::string pattern = std::string("*") + kNoMatch + "*.md";
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
      execlp("find", "find", post.c_str(), "-name", pattern.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_FindCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DirSnapshot(benchmark::State& state) {
  const VaultSession& s = Session();
  for (auto _ : state) {
    std::string text = buildDirSnapshot(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DirSnapshot)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListDocsWholeVault(benchmark::State& state) {
  const VaultSession& s = Session();
  for (auto _ : state) {
    ChatToolResult r = execListDocs(s, "{}");
    if (!r.event) state.SkipWithError(r.text.c_str());
  }
}
BENCHMARK(BM_ListDocsWholeVault)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
