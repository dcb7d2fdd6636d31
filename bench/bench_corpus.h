// Shared by the benchmarks that build a vault from the corpora in
// ../shared/bench: where the corpora and the built vaults live, and a
// child process run without a shell.
#ifndef QEL_BENCH_BENCH_CORPUS_H_
#define QEL_BENCH_BENCH_CORPUS_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::bench {

// Built vaults are kept here for later runs ($QEL_BENCH_DIR).
inline std::string BenchDir() {
  const char* d = std::getenv("QEL_BENCH_DIR");
  return d && *d ? d : "/tmp/qel-bench";
}

// Where the corpus archives are ($QEL_CORPUS_DIR).
inline std::string CorpusDir() {
  const char* d = std::getenv("QEL_CORPUS_DIR");
  return d && *d ? d : "../shared/bench";
}

// Runs argv[0] with its arguments and waits; its exit status, or 1.
inline int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Unpacks the 10,000 English documents into `dir` (created if missing);
// false when tar fails.
inline bool UnpackEnglishCorpus(const std::string& dir) {
  std::filesystem::create_directories(dir);
  return Run({"tar", "-xzf", CorpusDir() + "/corpus-en-10k.tar.gz", "-C", dir}) == 0;
}

// Unpacks the 10,000 English documents and spreads them over 1,000
// folders below `post` (created if missing), ten to a folder:
// post/f000/00000.md, post/f001/00001.md, ... The number of documents
// placed, or -1 when tar fails.
inline int SpreadEnglishCorpus(const std::string& post, const std::string& scratch) {
  namespace fs = std::filesystem;
  if (!UnpackEnglishCorpus(scratch)) return -1;
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    char rel[32];
    std::snprintf(rel, sizeof rel, "/f%03d", n % 1000);
    const std::string dir = post + rel;
    fs::create_directories(dir);
    std::snprintf(rel, sizeof rel, "/%05d.md", n);
    fs::rename(e.path(), dir + rel);
    ++n;
  }
  fs::remove_all(scratch);
  return n;
}

}  // namespace qel::bench

#endif  // QEL_BENCH_BENCH_CORPUS_H_
