// Opening a vault, full-text search against the bare FTS5 statement, the
// full-text index build with our tokenizer against plain unicode61, and the
// word segmenter's load and cutting speed.
//
// The search vault is made from the benchmark corpora (the 10,000 English
// files plus the Chinese weekly set under personal/post) once, and kept in
// $QEL_BENCH_DIR (default /tmp/qel-bench) for later runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "bare_fts.h"
#include "bench_corpus.h"
#include "cmd/wiring.h"
#include "common/segmenter.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "controller/search.h"
#include "models/aiconfig.h"
#include "models/db.h"
#include "models/document.h"
#include "models/fts_grams.h"
#include "models/fts_tokenizer.h"
#include "service/ai/fake_provider.h"
#include "service/search/keywords.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

using bench::BenchDir;
using bench::CorpusDir;
using bench::Run;

// Builds the search vault's database once.
std::string SearchVault() {
  const std::string root = BenchDir() + "/search-vault";
  const std::string done = root + "/.qel/built";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const std::string post = root + "/personal/post";
  fs::create_directories(post);
  for (const char* name : {"corpus-en-10k.tar.gz", "corpus-zh-weekly.tar.gz"}) {
    if (Run({"tar", "-xzf", CorpusDir() + "/" + name, "-C", post}) != 0) {
      std::cerr << "cannot unpack " << name << " from " << CorpusDir() << "\n";
      std::exit(1);
    }
  }
  auto db = Database::Open(root + "/.qel/qel.db");
  if (!db.ok()) {
    std::cerr << db.error().message() << "\n";
    std::exit(1);
  }
  Error err = (*db)->WithTransaction([&]() -> Error {
    for (const auto& e : fs::recursive_directory_iterator(post)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      Document doc;
      doc.RelPath = fs::relative(e.path(), root).generic_string();
      doc.Title = e.path().stem().string();
      doc.Category = "personal";
      doc.FileSize = static_cast<int64_t>(text.size());
      auto id = UpsertDoc(**db, doc);
      if (!id.ok()) return id.error();
      if (Error e2 = SyncFTS(**db, *id, doc.Title, text, "")) return e2;
    }
    return Error();
  });
  if (err) {
    std::cerr << err.message() << "\n";
    std::exit(1);
  }
  (*db)->Close();
  std::ofstream(done) << "ok";
  return root;
}

std::shared_ptr<Database>& SearchDB() {
  static std::shared_ptr<Database> db = [] {
    auto opened = Database::Open(SearchVault() + "/.qel/qel.db");
    if (!opened.ok()) std::exit(1);
    return *opened;
  }();
  return db;
}

// A rare and a common English term (1 and about 4,500 documents), two Chinese
// ones; then two Chinese idioms and a mixed query, which the search cuts
// into several words (the documents holding the whole query come first).
const char* kTerms[] = {"zeppelin", "people", "数据库", "开源", "与众不同", "一如既往", "开源 数据库"};

void BM_SearchFTS(benchmark::State& state) {
  const std::string term = kTerms[state.range(0)];
  Database& db = *SearchDB();
  size_t hits = 0;
  for (auto _ : state) {
    auto r = SearchFTS(db, term, {term}, 20);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    hits = r.ok() ? r->size() : 0;
  }
  state.SetLabel(term + " hits=" + std::to_string(hits));
}

// The keyword half as the ranked search runs it: the query's words, the
// documents holding the whole query first.
void BM_KeywordHalf(benchmark::State& state) {
  const std::string term = kTerms[state.range(0)];
  Database& db = *SearchDB();
  const std::vector<std::string> words = ExtractKeywords(term);
  size_t hits = 0;
  for (auto _ : state) {
    auto r = SearchFTS(db, term, ExtractKeywords(term), 20);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    hits = r.ok() ? r->size() : 0;
  }
  state.SetLabel(term + " words=" + std::to_string(words.size()) + " hits=" + std::to_string(hits));
}

// The same FTS5 statement through the bare SQLite API, on its own connection.
void BM_BareFTS(benchmark::State& state) {
  const std::string term = kTerms[state.range(0)];
  SearchDB();  // made, and migrated, first
  bench::BareFts bare(SearchVault() + "/.qel/qel.db");
  if (!bare.error().empty()) state.SkipWithError(bare.error().c_str());
  size_t hits = 0;
  for (auto _ : state) hits = bare.Run(term, 20);
  state.SetLabel(term + " hits=" + std::to_string(hits));
}

// The texts of the search vault's documents, read once.
const std::vector<std::pair<std::string, std::string>>& VaultTexts() {
  static const auto* texts = [] {
    auto* out = new std::vector<std::pair<std::string, std::string>>;
    for (const auto& e : fs::recursive_directory_iterator(SearchVault() + "/personal/post")) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      std::ifstream in(e.path(), std::ios::binary);
      out->emplace_back(e.path().stem().string(), std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    return out;
  }();
  return *texts;
}

// Building the full-text table of the whole vault in one transaction, in a
// fresh in-memory database: 0 = plain unicode61, 1 = our tokenizer (with the
// arguments the table gives it), 2 = the substring index (its table's
// options as the schema makes it). The label gives the database's size.
void BM_IndexBuild(benchmark::State& state) {
  const char* tokenize = state.range(0) == 0 ? "unicode61 remove_diacritics 2" : "qel compounds remove_diacritics 2";
  if (state.range(0) == 2) tokenize = "qelgram";
  const std::string options =
      state.range(0) == 2 ? std::string(", content='', detail=none, columnsize=0") : std::string();
  const auto& texts = VaultTexts();
  int64_t bytes = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    if (Error err = RegisterFtsTokenizer(db)) state.SkipWithError(err.message().c_str());
    if (Error err = RegisterGramTokenizer(db)) state.SkipWithError(err.message().c_str());
    const std::string create = std::string(
                                   "CREATE VIRTUAL TABLE documents_fts USING fts5(title, content, tags, "
                                   "tokenize='") +
                               tokenize + "'" + options + ")";
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO documents_fts(rowid, title, content, tags) VALUES(?, ?, ?, '')", -1, &stmt,
                       nullptr);
    int64_t id = 0;
    for (const auto& [title, text] : texts) {
      sqlite3_bind_int64(stmt, 1, ++id);
      sqlite3_bind_text(stmt, 2, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_stmt* size = nullptr;
    sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &size,
                       nullptr);
    if (sqlite3_step(size) == SQLITE_ROW) bytes = sqlite3_column_int64(size, 0);
    sqlite3_finalize(size);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetLabel(std::string(tokenize) + " docs=" + std::to_string(texts.size()) +
                 " MB=" + std::to_string(bytes >> 20));
}

// Loading the embedded dictionary and stop words.
void BM_SegmenterLoad(benchmark::State& state) {
  for (auto _ : state) {
    Segmenter seg;
    if (Error err = seg.LoadDictionary(EmbeddedSegDict())) state.SkipWithError(err.message().c_str());
    if (Error err = seg.LoadStopWords(EmbeddedStopWords())) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(seg.WordCount());
  }
}

// Cutting 1 MB of Chinese prose (the weekly set, repeated) in search mode.
void BM_SegmenterCut1MB(benchmark::State& state) {
  static const std::string text = [] {
    std::string all;
    for (const auto& [title, body] : VaultTexts()) {
      size_t han = 0;
      for (size_t i = 0; i + 2 < body.size() && i < 3000; ++i) han += static_cast<unsigned char>(body[i]) >= 0xE4;
      if (han > 300) all += body;
    }
    std::string out;
    while (out.size() < (1u << 20) && !all.empty()) out += all.substr(0, (1u << 20) - out.size());
    size_t cut = out.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0x80) --cut;
    out.resize(cut > 0 ? cut - 1 : 0);
    return out;
  }();
  std::shared_ptr<const Segmenter> seg = LoadKeywordSegmenter();
  size_t words = 0;
  for (auto _ : state) {
    words = seg->CutForSearch(text, true).size();
    benchmark::DoNotOptimize(words);
  }
  state.SetLabel("bytes=" + std::to_string(text.size()) + " words=" + std::to_string(words));
}

// GET /api/search through its handler on the search vault (made the open
// vault), with the embedding endpoint (and so the semantic half) on a fake
// provider that answers at once.
void BM_SearchRoute(benchmark::State& state) {
  const std::string term = kTerms[state.range(0)];
  static FakeProvider* fake = [] {
    auto* f = new FakeProvider();
    FakeReply reply;
    reply.body = R"({"data":[{"index":0,"embedding":[0.6,0.8,0.0]}]})";
    f->Script("/v1/embeddings", reply);
    return f;
  }();
  static const bool opened = [] {
    setenv("QEL_CONFIG_HOME", (BenchDir() + "/config").c_str(), 1);
    fs::create_directories(BenchDir() + "/config/qel");
    AIConfig cfg;
    cfg.Keys.push_back(AIKey{"k1", fake->BaseURL(), "sk-bench"});
    cfg.Slots.emplace();
    cfg.Slots->Chat = AISlot{"own", "", fake->BaseURL(), "k1", "chat-model", {}};
    cfg.Slots->Embed.Model = "embed-model";
    if (Error err = SaveAIConfig(AIConfigPath(), cfg)) std::cerr << err.message() << "\n";
    WireServices();
    SetBootPipelineForTest([](const BootJob&) {});
    SetupVault(SearchVault());
    return !InitVault();
  }();
  if (!opened) state.SkipWithError("cannot open the search vault");
  Request req;
  req.method = "GET";
  req.path = "/api/search";
  req.query.emplace("q", term);
  size_t bytes = 0;
  for (auto _ : state) {
    Response res = HandleSearch(req);
    if (res.status != 200) state.SkipWithError(res.body.c_str());
    bytes = res.body.size();
  }
  state.SetLabel(term + " bytes=" + std::to_string(bytes));
}

// Opening an existing vault: folders, lock, database and migration check
// (the boot pipeline is replaced by nothing), then closing it again.
void BM_OpenVault(benchmark::State& state) {
  const std::string root = BenchDir() + "/open-vault";
  fs::create_directories(root);
  WireServices();
  SetBootPipelineForTest([](const BootJob&) {});
  SetupVault(root);
  if (InitVault()) state.SkipWithError("first open failed");
  CloseVault();
  for (auto _ : state) {
    SetupVault(root);
    if (Error err = InitVault()) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    CloseVault();
    state.ResumeTiming();
  }
  SetupVault("");
  SetBootPipelineForTest(nullptr);
}

}  // namespace

BENCHMARK(BM_OpenVault)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchFTS)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareFTS)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_KeywordHalf)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchRoute)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IndexBuild)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SegmenterLoad)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SegmenterCut1MB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
