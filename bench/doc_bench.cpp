// Saving a document: the common case of a save whose text did not change
// (the editor posts the whole text on every pause), and a save of changed
// text with its write, row and full-text row; each also as the page sends
// it, with the revision it was made from, which the save compares with the
// file's. And that compare alone: for a file just written (read and
// hashed) and for one that has sat a while (known from its lstat).
//
// The vault is made fresh in a temporary folder for each run, with a few
// hundred small documents beside the one measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/clock_test_util.h"
#include "common/format.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/revision.h"
#include "service/documents/revision_test_util.h"
#include "service/vault/vault_session.h"

using namespace qel;

namespace {

constexpr char kDocPath[] = "personal/post/bench/long.md";

// About 20 KB of Markdown: a heading, then paragraphs of mixed English and
// Chinese; `variant` changes one line.
std::string DocumentText(int variant) {
  std::string text = "# Weekly notes\n\n";
  int line = 0;
  while (text.size() < 20 * 1024) {
    text += Sprintf(
        "Paragraph %d: the quarterly review covers budget, hiring and the "
        "roadmap; 本周讨论了预算、招聘与路线图。\n\n",
        line++);
  }
  text += Sprintf("Revision %d\n", variant);
  return text;
}

struct BenchVault {
  std::string root;
  VaultSession session;

  BenchVault() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-doc-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    root = tmpl;
    auto snapshot = std::make_shared<VaultSnapshot>();
    snapshot->generation = 1;
    snapshot->paths = DeriveVaultPaths(root);
    session.vault = snapshot;
    auto db = Database::Open(snapshot->paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) Fail(db.error().message());
    session.db = *db;
    for (int i = 0; i < 300; ++i) {
      Save(Sprintf("personal/post/other/n%03d.md", i), Sprintf("# Note %d\nshort text %d\n", i, i));
    }
  }
  ~BenchVault() {
    session.db->Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void Save(const std::string& path, const std::string& text) {
    if (Error err = SaveDoc(session, path, text)) Fail(err.message());
  }
  [[noreturn]] static void Fail(const std::string& what) {
    std::cerr << "doc_bench: " << what << "\n";
    std::exit(1);
  }
};

void BM_SaveUnchanged(benchmark::State& state) {
  BenchVault vault;
  const std::string text = DocumentText(0);
  vault.Save(kDocPath, text);
  for (auto _ : state) {
    if (Error err = SaveDoc(vault.session, kDocPath, text)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
}

void BM_SaveChanged(benchmark::State& state) {
  BenchVault vault;
  const std::string texts[2] = {DocumentText(0), DocumentText(1)};
  vault.Save(kDocPath, texts[0]);
  int next = 1;
  for (auto _ : state) {
    if (Error err = SaveDoc(vault.session, kDocPath, texts[next])) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    next ^= 1;
  }
}

void BM_SaveUnchangedWithRevision(benchmark::State& state) {
  BenchVault vault;
  const std::string text = DocumentText(0);
  vault.Save(kDocPath, text);
  const std::string base = HashContent(text);
  for (auto _ : state) {
    SavedRevision saved = SaveDocRevision(vault.session, kDocPath, text, base);
    if (saved.err) {
      state.SkipWithError(saved.err.message().c_str());
      break;
    }
  }
}

void BM_SaveChangedWithRevision(benchmark::State& state) {
  BenchVault vault;
  const std::string texts[2] = {DocumentText(0), DocumentText(1)};
  vault.Save(kDocPath, texts[0]);
  std::string base = HashContent(texts[0]);
  int next = 1;
  for (auto _ : state) {
    SavedRevision saved = SaveDocRevision(vault.session, kDocPath, texts[next], base);
    if (saved.err) {
      state.SkipWithError(saved.err.message().c_str());
      break;
    }
    base = std::move(saved.revision);
    next ^= 1;
  }
}

// The compare's look at the file, as a save with a revision meets it:
// state.range(0) 0 for a file nothing is known of (the first save after
// the server started, or after another program wrote it), which is read
// and hashed; 1 for a file that has sat for over a second since it was
// last checked, known from its lstat; 2 for a file the last save wrote a
// moment ago (the clock held at that moment), which is read and known by
// its fingerprint, not hashed. All three include the path checks that a
// save makes anyway (CheckVaultPath), which 1 is nearly all of.
void BM_RevisionCheck(benchmark::State& state) {
  BenchVault vault;
  const std::string text = DocumentText(0);
  SavedRevision saved = SaveDocRevision(vault.session, kDocPath, text, std::nullopt);
  if (saved.err) BenchVault::Fail(saved.err.message());
  if (state.range(0) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  if (state.range(0) == 2) {
    struct stat st;
    const std::string file = vault.session.vault->paths.DocumentDir + "/" + kDocPath;
    if (::stat(file.c_str(), &st) != 0) BenchVault::Fail("stat " + file);
    SetWallClockForTest(FileTimeNs(st.st_mtim));  // never well after the write
  }
  for (auto _ : state) {
    if (state.range(0) == 0) ForgetRevisions();
    Result<std::string> revision = DocRevision(vault.session, kDocPath);
    if (!revision.ok() || *revision != saved.revision) {
      state.SkipWithError("wrong revision");
      break;
    }
  }
  SetWallClockForTest(0);
}

}  // namespace

BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveChanged)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveUnchangedWithRevision)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveChangedWithRevision)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RevisionCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
