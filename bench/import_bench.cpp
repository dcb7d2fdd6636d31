// Importing 500 notes one by one through POST /api/import, beside saving
// the same texts as new documents through POST /api/doc: both over HTTP
// (one keep-alive connection) to a server in this process, on a fresh
// vault per repetition, as the page would send them.
//
// The notes are the first 500 of the English corpus
// (../shared/bench/corpus-en-10k.tar.gz, unpacked once into
// $QEL_BENCH_DIR) that reference no remote picture or file: those would be
// downloaded, and a benchmark sends nothing off this machine.
// Run with --benchmark_enable_random_interleaving=true for a fair
// side-by-side.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "bench_corpus.h"
#include "served_vault.h"
#include "common/format.h"
#include "service/import/markdown.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr size_t kNotes = 500;
[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "import_bench: " << what << "\n";
  std::exit(1);
}

struct Note {
  std::string name;  // unique: "n000-<corpus file name>"
  std::string text;
};

const std::vector<Note>& Notes() {
  static const std::vector<Note> notes = [] {
    const std::string dir = bench::BenchDir() + "/import-corpus";
    if (!fs::exists(dir + "/en-10k") && !bench::UnpackEnglishCorpus(dir)) Fail("cannot unpack the English corpus");
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir + "/en-10k")) {
      if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Note> out;
    for (const fs::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.empty() || !collectAssetRefs(normalizeTaskItems(text)).empty()) continue;
      out.push_back({Sprintf("n%03d-%s", out.size(), p.filename().string()), std::move(text)});
      if (out.size() == kNotes) break;
    }
    if (out.size() < kNotes) Fail("fewer than 500 notes without remote assets");
    return out;
  }();
  return notes;
}

// A fresh vault, open as the server opens one, served on loopback, with
// the folder the notes go to.
std::unique_ptr<bench::ServedVault> NewVault() {
  auto vault = std::make_unique<bench::ServedVault>("import_bench");
  fs::create_directories(vault->vault() + "/personal/post/imported");
  return vault;
}

// A route's reply must be 200: anything else ends the run.
void Check(const httplib::Result& res, const char* route) {
  if (!res) Fail(std::string(route) + ": no reply");
  if (res->status != 200) Fail(Sprintf("%s answered %d: %s", route, res->status, res->body));
}

void BM_Import500(benchmark::State& state) {
  const std::vector<Note>& notes = Notes();
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = NewVault();
    state.ResumeTiming();
    for (const Note& n : notes) {
      const httplib::MultipartFormDataItems form = {
          {"file", n.text, n.name, "text/markdown"},
          {"dst_dir", "personal/post/imported", "", ""},
      };
      Check(vault->client().Post("/api/import", form), "/api/import");
    }
    state.PauseTiming();
    vault.reset();
    state.ResumeTiming();
  }
}

void BM_SaveDoc500(benchmark::State& state) {
  const std::vector<Note>& notes = Notes();
  std::vector<std::string> bodies;
  for (const Note& n : notes) {
    const std::string path = "personal/post/imported/" + n.name;
    bodies.push_back(nlohmann::json{{"path", path}, {"content", n.text}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = NewVault();
    state.ResumeTiming();
    for (const std::string& body : bodies) {
      Check(vault->client().Post("/api/doc", body, "application/json"), "/api/doc");
    }
    state.PauseTiming();
    vault.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_Import500)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveDoc500)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
