// Links and versions on a vault of 10,000 documents: the boot sweep that
// rebuilds every document's links, the backlinks of a document that 500
// others link to, and a save that stores the old text as a version.
//
// The vault is the English corpus (../shared/bench/corpus-en-10k.tar.gz)
// under personal/post with a row per document, plus a target and its 500
// referrers; it is built once in $QEL_BENCH_DIR (default /tmp/qel-bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "bench_corpus.h"
#include "common/clock.h"
#include "common/clock_test_util.h"
#include "common/format.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/doclink.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/version.h"
#include "service/vault/vault_session.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr char kTarget[] = "personal/post/bench/target.md";
constexpr char kSaved[] = "personal/post/bench/saved.md";
constexpr int kReferrers = 500;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "link_bench: " << what << "\n";
  std::exit(1);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds the vault once: files, then every row in one transaction.
std::string LinkVault() {
  const std::string root = bench::BenchDir() + "/links-vault";
  const std::string done = root + "/.qel/built";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const std::string post = root + "/personal/post";
  if (!bench::UnpackEnglishCorpus(post)) {
    Fail("cannot unpack corpus-en-10k.tar.gz from " + bench::CorpusDir());
  }
  Write(root + "/" + kTarget, "# Target\nlinked from everywhere\n");
  for (int i = 0; i < kReferrers; ++i) {
    Write(root + Sprintf("/personal/post/bench/ref%03d.md", i),
          Sprintf("# Ref %d\nsee [[Target]] and [t](target.md)\n", i));
  }
  auto db = Database::Open(root + "/.qel/qel.db");
  if (!db.ok()) Fail(db.error().message());
  Error err = (*db)->WithTransaction([&]() -> Error {
    for (const auto& e : fs::recursive_directory_iterator(post)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      const std::string text = Slurp(e.path());
      Document doc;
      doc.RelPath = fs::relative(e.path(), root).generic_string();
      doc.Title = extractTitle(text, e.path().filename().string());
      doc.FileSize = static_cast<int64_t>(text.size());
      doc.ContentHash = HashContent(text);
      if (auto id = UpsertDoc(**db, doc); !id.ok()) return id.error();
    }
    return Error();
  });
  if (err) Fail(err.message());
  (*db)->Close();
  std::ofstream(done) << "ok";
  return root;
}

// The vault's session, opened once; its links are swept once up front.
const VaultSession& Session() {
  static const VaultSession session = [] {
    const std::string root = LinkVault();
    auto snapshot = std::make_shared<VaultSnapshot>();
    snapshot->generation = 1;
    snapshot->paths = DeriveVaultPaths(root);
    VaultSession s;
    s.vault = snapshot;
    auto db = Database::Open(snapshot->paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) Fail(db.error().message());
    s.db = *db;
    SweepDocLinks(BootJob{Context::Background(), s});
    return s;
  }();
  return session;
}

void BM_SweepDocLinks(benchmark::State& state) {
  const VaultSession& session = Session();
  for (auto _ : state) SweepDocLinks(BootJob{Context::Background(), session});
}

void BM_Backlinks500(benchmark::State& state) {
  const VaultSession& session = Session();
  for (auto _ : state) {
    auto list = Backlinks(session, kTarget, 0);
    if (!list.ok() || !list->has_value() || (*list)->size() < kReferrers) {
      state.SkipWithError("backlinks missing");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}

// A document of about 20 KB with a few links, saved with another text each
// time; the clock moves on 11 minutes per save so that every save stores
// the text it replaces as a version.
void BM_SaveAddingSnapshot(benchmark::State& state) {
  const VaultSession& session = Session();
  std::string body = "# Saved\nSee [[Ref 1]], [a note](en-10k/README.md) and [[Nowhere]].\n\n";
  while (body.size() < 20 * 1024) body += "A paragraph of ordinary notes about the week, its plans and its people.\n\n";
  const std::string texts[2] = {body + "Revision A\n", body + "Revision B\n"};
  if (Error err = SaveDoc(session, kSaved, texts[0])) Fail(err.message());
  // The clock starts after the newest version (of this run or of an
  // earlier one).
  const VersionIndex index = readIndex(session, kSaved).value_or(VersionIndex{});
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!index.versions.empty()) now = std::max(now, index.versions.back().id);
  int next = 1;
  const size_t before = index.versions.size();
  for (auto _ : state) {
    now += int64_t{11} * 60 * 1000 * 1000 * 1000;
    SetWallClockForTest(now);
    if (Error err = SaveDoc(session, kSaved, texts[next])) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    next ^= 1;
  }
  SetWallClockForTest(0);
  const size_t after = readIndex(session, kSaved).value_or(VersionIndex{}).versions.size();
  if (after <= before && before < kMaxAutoVersions) state.SkipWithError("no snapshot was stored");
}

// The parts of that save: the links of the text against every document,
// and the snapshot alone.
void BM_SyncDocLinksOfASave(benchmark::State& state) {
  const VaultSession& session = Session();
  const uint64_t id = FindDocByPath(*session.db, kTarget).value().ID;
  const std::string text = "See [[Target]], [a note](en-10k/README.md) and [[Nowhere]].";
  for (auto _ : state) {
    if (Error err = SyncDocLinks(session, id, text)) state.SkipWithError(err.message().c_str());
  }
  (void)SyncDocLinks(session, id, "# Target\nlinked from everywhere\n");
}

void BM_SnapshotOfASave(benchmark::State& state) {
  const VaultSession& session = Session();
  const std::string text(20 * 1024, 'x');
  const VersionIndex index = readIndex(session, kSaved).value_or(VersionIndex{});
  int64_t now = index.versions.empty() ? int64_t{1} << 60 : index.versions.back().id;
  int n = 0;
  for (auto _ : state) {
    now += int64_t{11} * 60 * 1000 * 1000 * 1000;
    SetWallClockForTest(now);
    MaybeSnapshot(session, "doc", kSaved, text + std::to_string(n++));
  }
  SetWallClockForTest(0);
}

}  // namespace

BENCHMARK(BM_SyncDocLinksOfASave)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SnapshotOfASave)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SweepDocLinks)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Backlinks500)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveAddingSnapshot)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
