// The topic graph on the English vault of 10,000 documents with synthetic
// AI data: 3 to 5 AI tags a document from 3,000 terms, a topic vector of
// 1,024 dimensions per term, 10 chunk vectors of 1,024 dimensions per
// document (topics plus noise, as in chunk_bench), and 500 conversations
// with topics, tokens and read documents.
//
// BM_DefaultGraphCold: the default graph (all time, 200 nodes, automatic
// thresholds) built with both graph caches empty and the chunk vector
// cache warm, as the warm-up after a vault open builds it (with the CPU
// time of all its threads).
// BM_GraphRouteCached: GET /api/graph answered from the cache, over HTTP
// (one keep-alive connection) to a server in this process.
//
// The vault is built once in $QEL_BENCH_DIR (default /tmp/qel-bench).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/wiring.h"
#include "graph_vault.h"
#include "common/format.h"
#include "common/utf8.h"
#include "models/chunk.h"
#include "models/conversation.h"
#include "models/db.h"
#include "models/document.h"
#include "models/topicvec.h"
#include "router/router.h"
#include "router/server.h"
#include "service/documents/docpath.h"
#include "service/search/graphcache.h"
#include "service/search/vectorcache.h"
#include "service/vault/vault.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "graph_bench: " << what << "\n";
  std::exit(1);
}

// The vault open (without its boot pipeline) and served on loopback; the
// chunk vectors read into their cache.
struct ServedGraphVault {
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
  std::string root = bench::GraphVault();

  ServedGraphVault() {
    static const std::string config = (fs::temp_directory_path() / "qel-graph-bench-config").string();
    ::setenv("QEL_CONFIG_HOME", config.c_str(), 1);
    WireServices();
    SetBootPipelineForTest([](const BootJob&) {});
    if (Error err = OpenVaultAt(root)) Fail(err.message());
    Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(CurrentSession());
    if (!set.ok() || (*set)->rows == 0) Fail("no chunk vectors");
    RouterOptions options;
    options.AccessToken = kToken;
    server = std::make_unique<HttpServer>(SetupRouter(std::move(options)));
    Result<int> port = server->Bind("127.0.0.1", 0);
    if (!port.ok()) Fail(port.error().message());
    thread = std::thread([this] { (void)server->Serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client->set_keep_alive(true);
    client->set_default_headers({{"Cookie", std::string("qel_token=") + kToken}});
  }
};

// Made once and never destroyed (the server's threads may still run at exit).
ServedGraphVault& Vault() {
  static ServedGraphVault* v = new ServedGraphVault();
  return *v;
}

// CPU seconds of every thread of the process so far.
double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_DefaultGraphCold(benchmark::State& state) {
  ServedGraphVault& v = Vault();
  size_t nodes = 0, links = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A reopened vault: its caches empty.
    CloseVault();
    if (Error err = OpenVaultAt(v.root)) Fail(err.message());
    if (!ChunkVectors(CurrentSession()).ok()) Fail("chunk vectors");
    const double before = ProcessCPUSeconds();
    state.ResumeTiming();
    Result<std::shared_ptr<const BuiltGraph>> g = BuildGraph(CurrentSession(), 0, 0, 0, 0);
    if (!g.ok()) Fail(g.error().message());
    nodes = (*g)->data.Nodes.size();
    links = (*g)->data.Links.size();
    state.PauseTiming();
    cpu += ProcessCPUSeconds() - before;
    state.ResumeTiming();
  }
  // The CPU time of all threads, which a busy machine does not inflate.
  state.counters["cpu_s_all_threads"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  (void)v;
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["links"] = static_cast<double>(links);
}

void BM_GraphRouteCached(benchmark::State& state) {
  ServedGraphVault& v = Vault();
  httplib::Result first = v.client->Get("/api/graph");
  if (!first || first->status != 200) Fail("GET /api/graph failed");
  size_t bytes = 0;
  for (auto _ : state) {
    httplib::Result res = v.client->Get("/api/graph");
    if (!res || res->status != 200) Fail("GET /api/graph failed");
    bytes = res->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_DefaultGraphCold)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_GraphRouteCached)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_MAIN();
