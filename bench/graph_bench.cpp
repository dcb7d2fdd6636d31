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

#include "bench_corpus.h"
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
#include "service/vault/vaultswitch.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr int kTerms = 3000;
constexpr size_t kDim = 1024;
constexpr int kChunksPerDoc = 10;
constexpr int kChunkTopics = 50;
constexpr int kConversations = 500;
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "graph_bench: " << what << "\n";
  std::exit(1);
}

struct Lcg {
  uint64_t s;
  uint64_t Raw() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
  float Next() { return static_cast<float>(Raw() & 0xFFFFFF) / static_cast<float>(0xFFFFFF) - 0.5f; }
  int Below(int n) { return static_cast<int>(Raw() % static_cast<uint64_t>(n)); }
};

std::string Term(int i) { return Sprintf("Term %04d", i); }

std::vector<float> Noisy(const std::vector<float>& base, Lcg& rng, float noise) {
  std::vector<float> v(base.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = base[i] + noise * rng.Next();
  return v;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds the vault once: the corpus files, then every row.
std::string GraphVault() {
  const std::string root = bench::BenchDir() + "/graph-vault";
  const std::string done = root + "/.qel/built";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const std::string post = root + "/personal/post";
  if (!bench::UnpackEnglishCorpus(post)) Fail("cannot unpack corpus-en-10k.tar.gz from " + bench::CorpusDir());
  auto opened = Database::Open(root + "/.qel/qel.db");
  if (!opened.ok()) Fail(opened.error().message());
  Database& db = **opened;
  Lcg rng{7};
  std::vector<std::vector<float>> topics(kChunkTopics, std::vector<float>(kDim));
  for (auto& t : topics) {
    for (float& x : t) x = rng.Next();
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(post)) {
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> paths;
  Error err = db.WithTransaction([&]() -> Error {
    for (const fs::path& p : files) {
      const std::string text = Slurp(p);
      Document doc;
      doc.RelPath = fs::relative(p, root).generic_string();
      doc.Title = extractTitle(text, p.filename().string());
      doc.FileSize = static_cast<int64_t>(text.size());
      doc.ContentHash = HashContent(text);
      doc.Summary = text.substr(0, std::min<size_t>(text.size(), 300));
      const int n = 3 + rng.Below(3);
      for (int k = 0; k < n; ++k) doc.Tags += (k ? "," : "") + Term(rng.Below(kTerms));
      Result<uint64_t> id = UpsertDoc(db, doc);
      if (!id.ok()) return id.error();
      const size_t d = paths.size();
      std::vector<DocChunk> rows(kChunksPerDoc);
      for (int c = 0; c < kChunksPerDoc; ++c) {
        rows[c].Text = Sprintf("Chunk %d of %s", c, doc.RelPath);
        rows[c].Model = "e@bench";
        rows[c].ChunkHash = HashContent(rows[c].Text);
        rows[c].Vector = EncodeVector(Noisy(topics[(d + c) % kChunkTopics], rng, 0.6f));
      }
      if (Error e = ReplaceDocChunks(db, *id, rows)) return e;
      paths.push_back(doc.RelPath);
    }
    std::vector<TopicVector> vectors;
    for (int t = 0; t < kTerms; ++t) {
      std::vector<float> v(kDim);
      for (float& x : v) x = rng.Next();
      vectors.push_back(TopicVector{utf8::ToLower(Term(t)), EncodeVector(v), "e", {}});
    }
    if (Error e = UpsertTopicVectors(db, vectors)) return e;
    for (int i = 0; i < kConversations; ++i) {
      Conversation c;
      c.Title = Sprintf("Conversation %d", i);
      c.UUID = Sprintf("bench-conv-%04d", i);
      c.CreatedAt = c.UpdatedAt = NowLocal();
      nlohmann::json tokens = nlohmann::json::object();
      const int n = 2 + rng.Below(3);
      for (int k = 0; k < n; ++k) {
        const std::string topic = Term(rng.Below(kTerms));
        c.Topics += (k ? "," : "") + topic;
        tokens[topic] = {utf8::ToLower(topic)};
      }
      c.TopicTokens = tokens.dump();
      if (Error e = InsertConversation(db, c)) return e;
      for (int m = 0; m < 6; ++m) {
        ChatMessage msg;
        msg.ConversationID = c.ID;
        msg.Role = m % 2 ? "assistant" : "user";
        msg.Content = Sprintf("Message %d of conversation %d", m, i);
        msg.CreatedAt = c.CreatedAt;
        if (m % 2) msg.ToolEvents.push_back(ToolEvent{"doc_read", paths[rng.Below(static_cast<int>(paths.size()))], {}, "", "", {}});
        if (Error e = InsertMessage(db, msg)) return e;
      }
    }
    return Error();
  });
  if (err) Fail(err.message());
  db.Close();
  std::ofstream(done) << "ok";
  return root;
}

// The vault open (without its boot pipeline) and served on loopback; the
// chunk vectors read into their cache.
struct ServedGraphVault {
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;

  ServedGraphVault() {
    const std::string root = GraphVault();
    static const std::string config = (fs::temp_directory_path() / "qel-graph-bench-config").string();
    ::setenv("QEL_CONFIG_HOME", config.c_str(), 1);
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
    resetGraphCaches();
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
