// Server time of GET / (the rendered application page): every engine step
// and the page handler, in process, with the packed front end and the
// sample vault open.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cmd/wiring.h"
#include "common/file_tree.h"
#include "common/samplevault.h"
#include "common/vault_paths.h"
#include "router/router.h"
#include "service/vault/sample_seed.h"
#include "service/vault/vault.h"
#include "service/vault/vaultswitch.h"

extern "C" {
// Measures the router answering one page request, with no socket involved. Each call of the
// benchmark function sets up a fresh configuration folder, opens the sample vault and builds the
// router before the timed loop, then closes and deletes it all. The begin and end symbols bound
// the packed trees that FileTree reads.
extern const char qel_tree_static_begin[];
extern const char qel_tree_static_end[];
extern const char qel_tree_sample_vault_en_begin[];
extern const char qel_tree_sample_vault_en_end[];
}

using namespace qel;

namespace {

const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void BM_IndexPage(benchmark::State& state) {
  const std::string home = std::filesystem::temp_directory_path() / "qel-page-bench";
  // The library may call this function several times in a run, so each call starts from an empty
  // folder.
  std::filesystem::remove_all(home);
  ::setenv("QEL_CONFIG_HOME", home.c_str(), 1);
  FileTree assets = *FileTree::FromBlob(qel_tree_static_begin, qel_tree_static_end);
  FileTree sample = *FileTree::FromBlob(qel_tree_sample_vault_en_begin, qel_tree_sample_vault_en_end);
  auto root = FirstRunSampleVaultForLocale("en-US", sample);
  WireServices();
  // An Error that is true means failure; the test of root comes first because *root needs a value.
  if (!root.ok() || OpenVaultAt(*root)) {
    state.SkipWithError("cannot open the sample vault");
    return;
  }
  RouterOptions options;
  options.Assets = assets;
  options.AccessToken = kToken;
  auto router = SetupRouter(std::move(options));
  Request req;
  req.method = "GET";
  req.path = "/";
  req.target = "/";
  // Carries the same token as options.AccessToken.
  req.headers.emplace("Cookie", std::string("qel_token=") + kToken);
  req.headers.emplace("Accept-Language", "en-US,en;q=0.9");
  req.headers.emplace("Accept-Encoding", "gzip, deflate, br");
  size_t bytes = 0;
  for (auto _ : state) {
    // Every pass handles its own copy, so nothing done to one request reaches the next; the copy
    // is timed too.
    Request r = req;
    Response res = router->Handle(r);
    if (res.status != 200) state.SkipWithError("GET / did not answer 200");
    bytes = res.body.size();
  }
  state.SetLabel("page bytes=" + std::to_string(bytes));
  // The vault is closed before the folder is removed.
  CloseVault();
  std::filesystem::remove_all(home);
}

}  // namespace

BENCHMARK(BM_IndexPage)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
