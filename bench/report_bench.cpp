// The monthly report on the vault of the graph benchmark (bench/graph_vault.h:
// 10,000 English documents with summaries, tags and 10 chunk vectors of
// 1,024 dimensions each), 1,000 of them created and updated in June 2025,
// with a fake provider that answers every model call at once.
//
// BM_PastMonthReportWithAI: that month's report regenerated with its AI
// parts (EnsureMonthlyReport with refresh): the centroid pairs that touch
// the month (1,000 x 9,000 + 1,000 x 999 / 2, about 9.5 million) scanned
// for the 8 closest, 8 judge calls and the narrative, then stored. The
// chunk vector cache is warm, as the vault open's warm-up leaves it, and
// the 365-day graph cached (a cold one adds its build, see graph_bench).
// BM_PreviewUnstoredMonth: the preview of a month never stored (its report
// made without AI parts, not stored) with the 365-day graph cached.
//
// The vault is built once in $QEL_BENCH_DIR (default /tmp/qel-bench).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cmd/wiring.h"
#include "common/logger.h"
#include "graph_vault.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/fake_provider.h"
#include "service/report/report.h"
#include "service/search/graphcache.h"
#include "service/search/vectorcache.h"
#include "service/vault/vault.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr int kMonthDocs = 1000;
constexpr char kMonth[] = "2025-06";

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "report_bench: " << what << "\n";
  std::exit(1);
}

// The graph vault's database with its first 1,000 documents moved into
// June 2025 (the report reads rows only, so the files stay behind).
std::string ReportVault() {
  const std::string root = bench::BenchDir() + "/report-vault";
  const std::string done = root + "/.qel/built";
  if (fs::exists(done)) return root;
  const std::string source = bench::GraphVault();
  fs::remove_all(root);
  fs::create_directories(root + "/.qel");
  for (const char* file : {"qel.db", "qel.db-wal"}) {
    if (fs::exists(source + "/.qel/" + file)) fs::copy_file(source + "/.qel/" + file, root + "/.qel/" + file);
  }
  auto opened = Database::Open(root + "/.qel/qel.db");
  if (!opened.ok()) Fail(opened.error().message());
  Database& db = **opened;
  const TimeInstant june{std::chrono::seconds(1748736000)};  // 2025-06-01T00:00:00Z
  Error err = db.WithTransaction([&]() -> Error {
    for (int id = 1; id <= kMonthDocs; ++id) {
      const TimeValue at = LocalTimeOf(june + std::chrono::hours(24 + (id % 27) * 24) + std::chrono::minutes(id));
      Result<int64_t> n = db.Exec("UPDATE documents SET created_at = ?, updated_at = ? WHERE id = ?", {at, at, id});
      if (!n.ok()) return n.error();
    }
    return Error();
  });
  if (err) Fail(err.message());
  db.Close();
  std::ofstream(done) << "ok";
  return root;
}

// The vault open (without its boot pipeline), the fake provider behind the
// chat and embedding slots, the chunk vectors read into their cache.
struct Stage {
  FakeProvider fake;
  ScopedAIConfig config;
  ScopedLogCapture quiet;

  Stage() {
    const std::string root = ReportVault();
    static const std::string home = (fs::temp_directory_path() / "qel-report-bench-config").string();
    ::setenv("QEL_CONFIG_HOME", home.c_str(), 1);
    WireServices();
    SetBootPipelineForTest([](const BootJob&) {});
    if (Error err = OpenVaultAt(root)) Fail(err.message());
    config.Write("api_base: " + fake.BaseURL() + "\napi_key: sk-bench\nmodel: chat\nembedding_model: e\n");
    nlohmann::json reply = {
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", R"({"contradict": false})"}}}}}}};
    fake.Script("/v1/chat/completions", PlainReply(200, reply.dump()));
    Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(CurrentSession());
    if (!set.ok() || (*set)->rows == 0) Fail("no chunk vectors");
  }
};

Stage& TheStage() {
  static Stage* s = new Stage();
  return *s;
}

void BM_PastMonthReportWithAI(benchmark::State& state) {
  Stage& stage = TheStage();
  if (!BuildGraph(CurrentSession(), 365, 0, 0, 0).ok()) Fail("graph");
  size_t calls = 0;
  for (auto _ : state) {
    const size_t before = stage.fake.Requests().size();
    Result<ReportData> r = EnsureMonthlyReport(Context::Background(), CurrentSession(), kMonth, true);
    if (!r.ok()) Fail(r.error().message());
    if (r->Stats.NewDocs != kMonthDocs) Fail("the month has " + std::to_string(r->Stats.NewDocs) + " new documents");
    calls = stage.fake.Requests().size() - before;
  }
  state.counters["model_calls"] = static_cast<double>(calls);
}

void BM_PreviewUnstoredMonth(benchmark::State& state) {
  TheStage();
  if (!BuildGraph(CurrentSession(), 365, 0, 0, 0).ok()) Fail("graph");
  for (auto _ : state) {
    Result<ReportPreview> p = MonthlyReportPreview(Context::Background(), CurrentSession(), "2025-07");
    if (!p.ok() || p->Generated) Fail("preview");
  }
}

}  // namespace

BENCHMARK(BM_PastMonthReportWithAI)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PreviewUnstoredMonth)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_MAIN();
