// Text extraction from real PDF files, side by side with poppler's
// pdftotext (Debian poppler-utils) on the same files in the same run.
//
// The files: the PDF manuals Debian ships under /usr/share/doc (unpacked
// into a temporary folder; those not installed are skipped) and the
// reader's committed fixtures. Both tools run as processes with their
// output thrown away, so each pays the same start-up; the counters give
// both totals, their ratio (ours / pdftotext) and our time per page.
// BM_InProcess reads the same files through the library alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pdfreader/pdf.h"

extern char** environ;

using namespace qel;

namespace {

struct Corpus {
  std::string dir;
  std::vector<std::string> files;
  std::vector<std::string> data;
  int64_t pages = 0;

  Corpus() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-pdf-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    dir = tmpl;
    const char* docs[] = {
        "bzip2/manual.pdf.gz",           "fontconfig/fontconfig-user.pdf.gz",
        "gnucobol3/gnucobol.pdf.gz",     "nettle-dev/nettle.pdf.gz",
        "zlib1g-dev/crc-doc.1.0.pdf.gz", "valgrind/valgrind_manual.pdf.gz",
        "libtasn1-doc/libtasn1.pdf",     "shared-mime-info/shared-mime-info-spec.pdf",
    };
    for (const char* d : docs) {
      std::string src = std::string("/usr/share/doc/") + d;
      if (!std::filesystem::exists(src)) continue;
      std::string name = std::filesystem::path(d).filename().string();
      std::string out = dir + "/" + name.substr(0, name.find(".pdf")) + ".pdf";
      std::string cmd = std::string(name.ends_with(".gz") ? "zcat '" : "cat '") + src + "' > '" + out + "'";
      if (std::system(cmd.c_str()) == 0) files.push_back(out);
    }
    std::string fixtures = std::string(QEL_SOURCE_DIR) + "/src/pdfreader/testdata";
    for (const char* f :
         {"latin-objstm.pdf", "cjk-objstm.pdf", "bzip2-objstm.pdf", "enc-aes-128.pdf", "writer-cjk.pdf"}) {
      files.push_back(fixtures + "/" + f);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      data.push_back(ss.str());
      auto r = pdf::NewReader(data.back());
      if (r.ok()) pages += (*r)->NumPage();
    }
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Corpus& TheCorpus() {
  static Corpus c;
  return c;
}

// Runs argv with standard output and error sent to /dev/null; seconds taken.
double RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::cerr << "pdf_bench: cannot run " << argv[0] << "\n";
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ToolPath() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pdf_text").string(); }

void BM_PdfTextVsPdftotext(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string tool = ToolPath();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double mine = 0;
    for (const auto& f : c.files) {
      mine += RunQuiet({tool, f});
      theirs += RunQuiet({"pdftotext", "-enc", "UTF-8", f, "-"});
    }
    ours += mine;
    state.SetIterationTime(mine);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["pdftotext_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = ours / theirs;
  state.counters["ms_per_page"] = ours / n * 1e3 / static_cast<double>(c.pages);
  state.counters["pages"] = static_cast<double>(c.pages);
}
BENCHMARK(BM_PdfTextVsPdftotext)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InProcess(benchmark::State& state) {
  Corpus& c = TheCorpus();
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& d : c.data) {
      auto r = pdf::NewReader(d);
      if (!r.ok()) continue;
      int64_t n = (*r)->NumPage();
      for (int64_t i = 1; i <= n; ++i) {
        auto t = (*r)->Page(i).GetPlainText();
        if (t.ok()) bytes += t->size();
      }
    }
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(bytes);
  state.counters["ms_per_page"] = ms / (static_cast<double>(c.pages) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
