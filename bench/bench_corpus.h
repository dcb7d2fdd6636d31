// Shared by the benchmarks that build a vault from the corpora in
// ../shared/bench: where the corpora and the built vaults live, and a
// child process run without a shell.
#ifndef QEL_BENCH_BENCH_CORPUS_H_
#define QEL_BENCH_BENCH_CORPUS_H_

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace qel::bench

#endif  // QEL_BENCH_BENCH_CORPUS_H_
