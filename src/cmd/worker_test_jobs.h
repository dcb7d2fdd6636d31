// For tests only: the worker jobs of the test executable, which its entry
// (src/main_test.cpp) runs as RunWorkerMain: the executable's own jobs
// and these, which fail on cue.
//   test.echo   the input as it came
//   test.fail   a job error "failed on cue: <input>"
//   test.crash  aborts
//   test.hang   sleeps for ever
//   test.spin   keeps a processor busy for ever
//   test.alloc  takes memory until it gets no more
//   test.flood  <n> bytes of output, n the decimal input
//   test.fds    the number of open descriptors
//   test.noisy  the input, after printing a line to standard output
#ifndef QEL_CMD_WORKER_TEST_JOBS_H_
#define QEL_CMD_WORKER_TEST_JOBS_H_

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd/worker_jobs.h"

namespace qel {

inline const WorkerJobTable& TestWorkerJobs() {
  static const WorkerJobTable* jobs = [] {
    auto* t = new WorkerJobTable(WorkerJobs());
    (*t)["test.echo"] = [](std::string_view in) -> Result<std::string> { return std::string(in); };
    (*t)["test.fail"] = [](std::string_view in) -> Result<std::string> {
      return Errorf("failed on cue: %s", in);
    };
    (*t)["test.crash"] = [](std::string_view) -> Result<std::string> { std::abort(); };
    (*t)["test.hang"] = [](std::string_view) -> Result<std::string> {
      for (;;) ::pause();
    };
    (*t)["test.spin"] = [](std::string_view) -> Result<std::string> {
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    };
    (*t)["test.alloc"] = [](std::string_view) -> Result<std::string> {
      std::vector<std::unique_ptr<char[]>> held;
      for (;;) {
        held.emplace_back(new char[size_t{32} << 20]);
        std::memset(held.back().get(), 1, size_t{32} << 20);
      }
    };
    (*t)["test.flood"] = [](std::string_view in) -> Result<std::string> {
      return std::string(std::strtoul(std::string(in).c_str(), nullptr, 10), 'x');
    };
    (*t)["test.noisy"] = [](std::string_view in) -> Result<std::string> {
      std::printf("test.noisy: a diagnostic on standard output\n");
      std::fflush(stdout);
      return std::string(in);
    };
    (*t)["test.fds"] = [](std::string_view) -> Result<std::string> {
      int n = 0;
      DIR* dir = ::opendir("/proc/self/fd");
      while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(dir)) ++n;
      }
      ::closedir(dir);
      return std::to_string(n);
    };
    return t;
  }();
  return *jobs;
}

}  // namespace qel

#endif  // QEL_CMD_WORKER_TEST_JOBS_H_
