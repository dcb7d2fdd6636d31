// The entry: hands the three packed trees to the command runner.
#include <cstdio>
#include <cstdlib>

#include "cmd/root.h"
#include "cmd/worker_jobs.h"
#include "common/free_memory.h"
#include "common/worker_process.h"
#include "localize/catalog.h"

extern "C" {
extern const char qel_tree_static_begin[];
extern const char qel_tree_static_end[];
extern const char qel_tree_sample_vault_begin[];
extern const char qel_tree_sample_vault_end[];
extern const char qel_tree_sample_vault_en_begin[];
extern const char qel_tree_sample_vault_en_end[];
}

namespace {

qel::FileTree TreeOrDie(const char* name, const char* begin, const char* end) {
  qel::Result<qel::FileTree> tree = qel::FileTree::FromBlob(begin, end);
  if (!tree.ok()) {
    std::fprintf(stderr, "broken build: %s: %s\n", name, tree.error().message().c_str());
    std::exit(1);
  }
  return std::move(tree).value();
}

}  // namespace

int main(int argc, char** argv) {
  qel::FixAllocatorThresholds();
  // A worker's command line runs that worker alone (common/worker_process.h).
  if (qel::IsWorkerCommand(argc, argv)) return qel::RunWorkerMain(argc, argv, qel::WorkerJobs());
  // The packed message catalogue is part of the build: a damaged one stops
  // here. (The Chinese-to-English table is built on its first use.)
  if (qel::Error err = qel::catalog::Load()) {
    std::fprintf(stderr, "broken build: message catalogue: %s\n", err.message().c_str());
    return 1;
  }
  qel::Options options;
  options.WebAssets = TreeOrDie("static", qel_tree_static_begin, qel_tree_static_end);
  options.SampleVault = TreeOrDie("sample_vault", qel_tree_sample_vault_begin, qel_tree_sample_vault_end);
  options.SampleVaultEn = TreeOrDie("sample_vault_en", qel_tree_sample_vault_en_begin, qel_tree_sample_vault_en_end);
  options.WebAssetsOnDisk = false;
  return qel::Execute(std::move(options), argc, argv);
}
