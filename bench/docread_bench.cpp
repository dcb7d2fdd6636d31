// Reading a document as the page does on every open: GET /api/doc through
// its handler (the path check, the read and the row), for a 20 KB document
// deep in a vault of a few hundred others.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/format.h"
#include "common/vault_paths.h"
#include "controller/document.h"
#include "models/db.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault_session.h"

using namespace qel;

namespace {

constexpr char kDocPath[] = "personal/post/projects/2026/q3/review.md";

struct BenchVault {
  TestVault vault{"qel-docread-bench"};

  BenchVault() {
    vault.MakeCurrent();
    const VaultSession session = CurrentSession();
    for (int i = 0; i < 300; ++i) {
      Save(session, Sprintf("personal/post/other/n%03d.md", i), Sprintf("# Note %d\nshort text %d\n", i, i));
    }
    std::string text = "# Quarterly review\n\n";
    for (int line = 0; text.size() < 20 * 1024; ++line) {
      text += Sprintf("Paragraph %d: budget, hiring and the roadmap; 预算、招聘与路线图。\n\n", line);
    }
    Save(session, kDocPath, text);
  }
  static void Save(const VaultSession& session, const std::string& path, const std::string& text) {
    if (Error err = SaveDoc(session, path, text)) Fail(err.message());
  }
  [[noreturn]] static void Fail(const std::string& what) {
    std::cerr << "docread_bench: " << what << "\n";
    std::exit(1);
  }
};

void BM_GetDoc(benchmark::State& state) {
  BenchVault vault;
  Request req;
  req.method = "GET";
  req.path = "/api/doc";
  req.query.emplace("path", kDocPath);
  for (auto _ : state) {
    Response res = HandleGetDoc(req);
    if (res.status != 200) {
      state.SkipWithError("GET /api/doc failed");
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}

// The path check alone, as GET /api/doc runs it.
void BM_CheckVaultPath(benchmark::State& state) {
  BenchVault vault;
  const VaultSession session = CurrentSession();
  for (auto _ : state) {
    Result<VaultPath> checked = CheckVaultPath(session, kDocPath);
    if (!checked.ok()) {
      state.SkipWithError(checked.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(checked);
  }
}

}  // namespace

BENCHMARK(BM_CheckVaultPath)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetDoc)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
