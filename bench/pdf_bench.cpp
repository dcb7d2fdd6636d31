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
#include <zlib.h>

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

// Objects 1..n with a classic cross-reference table; object 1 the root.
std::string WritePdf(const std::vector<std::string>& objs) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A plain document of `pages` pages (a balanced page tree, one font, a
// few lines of text a page), as a generator would write it.
std::string PlainDocument(int pages) {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  // Leaves of 50 pages each under the root.
  std::string kids;
  const int leaves = (pages + 49) / 50;
  const int firstLeaf = 4;
  const int firstPage = firstLeaf + leaves;
  for (int l = 0; l < leaves; ++l) {
    std::string lk;
    const int n = std::min(50, pages - 50 * l);
    for (int i = 0; i < n; ++i) lk += std::to_string(firstPage + 2 * (50 * l + i)) + " 0 R ";
    objs.push_back("<< /Type /Pages /Parent 2 0 R /Kids [" + lk + "] /Count " + std::to_string(n) + " >>");
    kids += std::to_string(firstLeaf + l) + " 0 R ";
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  for (int p = 0; p < pages; ++p) {
    objs.push_back("<< /Type /Page /Parent " + std::to_string(firstLeaf + p / 50) +
                   " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                   std::to_string(firstPage + 2 * p + 1) + " 0 R >>");
    std::string content = "BT /F1 11 Tf 72 720 Td 14 TL";
    for (int l = 0; l < 6; ++l) content += " (Page " + std::to_string(p + 1) + ", line " + std::to_string(l) +
                                            ": the quarterly review of the plan.) Tj T*";
    content += " ET";
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  return WritePdf(objs);
}

// pdf_text as a whole process on a generated document of N pages: the
// time per page stays flat as N grows.
void BM_PdfTextPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string file = TheCorpus().dir + "/plain-" + std::to_string(pages) + ".pdf";
  if (!std::filesystem::exists(file)) std::ofstream(file, std::ios::binary) << PlainDocument(pages);
  std::string tool = ToolPath();
  double total = 0;
  for (auto _ : state) {
    double t = RunQuiet({tool, file});
    total += t;
    state.SetIterationTime(t);
  }
  state.counters["ms_per_page"] = total / static_cast<double>(state.iterations()) * 1e3 / pages;
}
BENCHMARK(BM_PdfTextPages)->Arg(1000)->Arg(4000)->Arg(16000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

std::string Deflated(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(n);
  return out;
}

// A hostile file of about 1 KB: 40 pages share one content stream,
// deflated twice, that inflates to the reader's cap of a stream.
void BM_PdfTextSharedStream(benchmark::State& state) {
  const std::string file = TheCorpus().dir + "/shared-stream.pdf";
  if (!std::filesystem::exists(file)) {
    const std::string data = Deflated(Deflated("BT (x) Tj ET" + std::string(pdf::kMaxDecodedStream, ' ')));
    std::string kids;
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    for (int i = 0; i < 40; ++i) {
      kids += std::to_string(4 + i) + " 0 R ";
    }
    bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 40 >>";
    bodies.push_back("<< /Length " + std::to_string(data.size()) + " /Filter [/FlateDecode /FlateDecode] >>\nstream\n" +
                     data + "\nendstream");
    for (int i = 0; i < 40; ++i) bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents 3 0 R >>");
    std::ofstream(file, std::ios::binary) << WritePdf(bodies);
  }
  std::string tool = ToolPath();
  for (auto _ : state) state.SetIterationTime(RunQuiet({tool, file}));
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_PdfTextSharedStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
