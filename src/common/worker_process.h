// Work on outside files that C libraries do (the .xls reader, the PDF
// tools), run in a child process of this executable, so that a crash, a
// hang or a runaway allocation inside them costs the child and never the
// server.
//
//   Result<std::string> out = RunWorker("xls", bytes, WorkerLimits{.timeout = 30s});
//
// The child is this same executable started (posix_spawn, no shell) as
//   <exe> __worker <job> <memory bytes> <cpu seconds>
// whose entry hands such a command line to RunWorkerMain before anything
// else runs (no logger, no vault, no catalogue). The child sets its limits,
// reads all of its standard input, runs the job of that name from the
// table the entry gives it, and writes the job's result on its standard
// output. While the job runs, standard output is pointed at standard error:
// nothing the job or a library prints can mix into the result. It inherits
// no descriptor but the three standard ones (standard error is the
// parent's: a sanitizer's report shows there).
//
// Exit status of the child: 0 with the result on standard output; 3 with
// a job's error text on standard output; 2 for a command line it does not
// know. Anything else (a signal, another status) counts as a crash.
#ifndef QEL_COMMON_WORKER_PROCESS_H_
#define QEL_COMMON_WORKER_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

inline constexpr char kWorkerCommand[] = "__worker";

struct WorkerLimits {
  // The child's address space (RLIMIT_AS; in sanitizer builds, whose
  // shadow memory no address-space limit leaves room for, three times this
  // as the sanitizer's own resident-memory limit). 0: no limit.
  size_t memory = size_t{1} << 30;
  int cpu_seconds = 30;                       // processor time (RLIMIT_CPU)
  std::chrono::milliseconds timeout{30'000};  // wall clock; then SIGKILL
  size_t max_output = size_t{64} << 20;       // more on standard output: SIGKILL
  // When given (it must outlive the call): once it ends, SIGKILL, and its
  // error is the result. Looked at every 100 ms.
  const Context* cancel = nullptr;
};

// A job of the child: the input bytes -> its result bytes, or an error
// whose text the parent receives. Exceptions are caught (std::bad_alloc
// among them) and become errors.
using WorkerJob = std::function<Result<std::string>(std::string_view input)>;
using WorkerJobTable = std::map<std::string, WorkerJob, std::less<>>;

// The sentinels of RunWorker's failures (compare with IsError). Every
// failure's text begins "worker <job>: ".
const Error& ErrWorkerTimedOut();        // killed after the wall-clock timeout
const Error& ErrWorkerCrashed();         // a signal (also RLIMIT_CPU's), a status outside the protocol
const Error& ErrWorkerOutputTooLarge();  // killed after max_output bytes
const Error& ErrWorkerJobFailed();       // the job's own error; its text follows the job's name

// Runs `job` in a child with `input` on its standard input; the child's
// standard output when it ends with status 0. Blocks the calling thread
// until the child has ended and been reaped; safe from any number of
// threads at once. Errors: the sentinels above; a failed start ("worker
// <job>: start: ...").
Result<std::string> RunWorker(std::string_view job, std::string_view input, const WorkerLimits& limits = {});

// True when argv is a worker's command line (argv[1] is "__worker").
bool IsWorkerCommand(int argc, char** argv);

// The child's side of RunWorker. Ends the process with the exit status
// (without exit handlers) once the job has answered; returns the status
// only for a command line it does not know.
int RunWorkerMain(int argc, char** argv, const WorkerJobTable& jobs);

}  // namespace qel

#endif  // QEL_COMMON_WORKER_PROCESS_H_
