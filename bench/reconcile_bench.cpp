// Reconciliation at vault open on the 10,000-document English corpus
// (../shared/bench/corpus-en-10k.tar.gz under personal/post): an open with
// nothing to do, an index made from nothing (no AI), and the open after
// 1,000 files were moved or edited outside the program. The index made from
// nothing is also timed with five links added to every document (one of
// them to no document), against the same vault with the links' words as
// plain text.
//
// The files are unpacked once into $QEL_BENCH_DIR (default /tmp/qel-bench);
// the index is made by the first benchmark that needs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "common/format.h"
#include "common/tempsweep.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/documents/docpath.h"
#include "service/documents/reconcile.h"
#include "service/vault/vault_session.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr int kTouched = 1000;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "reconcile_bench: " << what << "\n";
  std::exit(1);
}

std::string CorpusVault() {
  const std::string root = bench::BenchDir() + "/reconcile-vault";
  const std::string done = root + "/.unpacked";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  if (!bench::UnpackEnglishCorpus(root + "/personal/post")) {
    Fail("cannot unpack corpus-en-10k.tar.gz from " + bench::CorpusDir());
  }
  std::ofstream(done) << "ok";
  return root;
}

VaultSession OpenSession(const std::string& root) {
  auto snapshot = std::make_shared<VaultSnapshot>();
  snapshot->generation = 1;
  snapshot->paths = DeriveVaultPaths(root);
  VaultSession s;
  s.vault = snapshot;
  fs::create_directories(snapshot->paths.DatabaseDir);
  auto db = Database::Open(snapshot->paths.DatabaseDir + "/" + kDatabaseFileName);
  if (!db.ok()) Fail(db.error().message());
  s.db = *db;
  return s;
}

// The corpus vault with every file indexed.
const VaultSession& IndexedSession() {
  static const VaultSession session = [] {
    VaultSession s = OpenSession(CorpusVault());
    reconcileIndex(Context::Background(), s);
    return s;
  }();
  return session;
}

// The first kTouched Markdown files of the corpus, vault-relative.
std::vector<std::string> SomeFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root + "/personal/post")) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    if (e.path().string().find("/moved/") != std::string::npos) continue;
    out.push_back(fs::relative(e.path(), root).generic_string());
    if (static_cast<int>(out.size()) == kTouched) break;
  }
  return out;
}

void BM_ReconcileUnchanged10k(benchmark::State& state) {
  const VaultSession& session = IndexedSession();
  for (auto _ : state) {
    ReconcileCounts c = reconcileIndex(Context::Background(), session);
    if (c.repaired + c.indexed + c.unresolved + c.reindexed != 0) state.SkipWithError("vault not in line");
  }
}

// The first open of a vault indexed before rows recorded their files'
// times: every file is read once to tell whether it changed.
void BM_ReconcileUnstamped10k(benchmark::State& state) {
  const VaultSession& session = IndexedSession();
  for (auto _ : state) {
    state.PauseTiming();
    if (!session.db->Exec("UPDATE documents SET file_mtime = 0, file_checked = 0").ok()) Fail("unstamp");
    state.ResumeTiming();
    ReconcileCounts c = reconcileIndex(Context::Background(), session);
    if (c.repaired + c.indexed + c.unresolved + c.reindexed != 0) state.SkipWithError("vault not in line");
  }
}

// "a%20b" for "a b": a Markdown link's target holds no space.
std::string EscapeSpaces(const std::string& s) {
  std::string out;
  for (char c : s) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// A copy of the corpus vault with a line added to every document: with
// `links`, two wiki links by file name, one by title, one Markdown link by
// path and one wiki link to no document; else the same words as plain text.
// Each document names others spread over the whole vault, so that about
// half of the links that resolve in the end wait for their target while
// the vault is indexed in file order.
std::string LinkedVault(bool links) {
  const std::string root = bench::BenchDir() + (links ? "/reconcile-linked" : "/reconcile-unlinked");
  const std::string done = root + "/.unpacked";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  fs::create_directories(root);
  fs::copy(CorpusVault() + "/personal", root + "/personal", fs::copy_options::recursive);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root + "/personal/post")) {
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> titles;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    titles.push_back(extractTitle(text, f.filename().string()));
  }
  const size_t n = files.size();
  auto stem = [&](size_t i) { return files[i % n].stem().string(); };
  for (size_t i = 0; i < n; ++i) {
    const std::string a = stem(i * 7 + 1), b = titles[(i * 13 + 2) % n], c = stem(i * 31 + 3), d = stem(i * 53 + 4);
    const std::string line =
        links ? Sprintf("\nSee [[%s]], [[%s]], [this](en-10k/%s.md), [[%s]] and [[Missing note %d]].\n", a, b,
                        EscapeSpaces(c), d, i)
              : Sprintf("\nSee %s, %s, this en-10k/%s.md, %s and Missing note %d.\n", a, b, EscapeSpaces(c), d, i);
    std::ofstream(files[i], std::ios::app | std::ios::binary) << line;
  }
  std::ofstream(done) << "ok";
  return root;
}

// The corpus indexed from nothing: as it is (0), with plain text added (1),
// with five links a document added (2).
void BM_IndexFromNothing10k(benchmark::State& state) {
  std::string root;
  if (state.range(0) == 0) {
    root = CorpusVault() + "-fresh";
    if (!fs::exists(root + "/personal")) {
      fs::create_directories(root);
      fs::copy(CorpusVault() + "/personal", root + "/personal", fs::copy_options::recursive);
    }
  } else {
    root = LinkedVault(state.range(0) == 2);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/.qel");
    VaultSession session = OpenSession(root);
    state.ResumeTiming();
    ReconcileCounts c = reconcileIndex(Context::Background(), session);
    state.PauseTiming();
    if (c.indexed < 10000) state.SkipWithError("not every file indexed");
    session.db->Close();
    state.ResumeTiming();
  }
}

// 1,000 files moved into another folder (and back on the next run): each
// orphan is matched by its hash and indexed again at its new place.
void BM_Reconcile1000Moved(benchmark::State& state) {
  const VaultSession& session = IndexedSession();
  const std::string root = session.vault->paths.VaultRoot;
  const std::vector<std::string> files = SomeFiles(root);
  bool away = false;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string moved =
          "personal/post/moved/" + std::to_string(i) + "/" + fs::path(files[i]).filename().string();
      const std::string from = root + "/" + (away ? moved : files[i]);
      const std::string to = root + "/" + (away ? files[i] : moved);
      fs::create_directories(fs::path(to).parent_path());
      fs::rename(from, to);
    }
    away = !away;
    state.ResumeTiming();
    ReconcileCounts c = reconcileIndex(Context::Background(), session);
    if (c.repaired != kTouched) state.SkipWithError("moves not repaired");
  }
}

// 1,000 files edited outside: their size and time differ from their rows',
// so the open reads them and indexes them again.
void BM_Reconcile1000Edited(benchmark::State& state) {
  const VaultSession& session = IndexedSession();
  const std::string root = session.vault->paths.VaultRoot;
  const std::vector<std::string> files = SomeFiles(root);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& f : files) std::ofstream(root + "/" + f, std::ios::app) << "\nedit " << round << "\n";
    ++round;
    state.ResumeTiming();
    ReconcileCounts c = reconcileIndex(Context::Background(), session);
    if (c.reindexed != kTouched) state.SkipWithError("edits not indexed again");
  }
}

}  // namespace

// The search for temporary files of cut-short writes that every open runs
// before the database opens: a walk of the whole vault.
void BM_RemoveLeftoverTemps10k(benchmark::State& state) {
  const VaultSession& session = IndexedSession();
  const std::string_view areas[] = {".qel", ".trash", ".versions"};
  for (auto _ : state) {
    if (RemoveLeftoverTemps(session.vault->paths.VaultRoot, areas) != 0) state.SkipWithError("temporary files");
  }
}

BENCHMARK(BM_RemoveLeftoverTemps10k)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_ReconcileUnchanged10k)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_ReconcileUnstamped10k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_IndexFromNothing10k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Reconcile1000Moved)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_Reconcile1000Edited)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);

BENCHMARK_MAIN();
