/*
 * Runs a named job in a separate process under time, memory and output limits. RunWorker starts
 * the running executable again through SpawnWorker, then uses one poll loop to feed it the input,
 * collect its output and watch for its end, the deadline and cancellation. In the child,
 * RunWorkerMain sets its resource limits, reads the input to its end, runs the job from the table
 * and writes the answer. The two sides agree on the argument order and the exit codes, from which
 * RunWorker tells a result from a job error or a crash. ScopedWorkerSwap changes which job
 * RunWorker starts, through a table guarded by a mutex.
 */
#include "common/worker_process.h"
#include "common/worker_process_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/fileio.h"

extern char** environ;

namespace qel {

namespace {

// The child ends with these codes and RunWorker reads them back, so both sides must change
// together. With kExitJobFailed the output holds an error message instead of a result.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitJobFailed = 3;
constexpr size_t kIoChunk = 64 * 1024;

// The swaps of ScopedWorkerSwap: job -> (job run instead, its limits).
// Who may touch it: ScopedWorkerSwap and RunWorker, under g_swap_mu.
struct Swap {
  std::string instead;
  // Without a value, the limits given to RunWorker stay in force for the replacement job.
  std::optional<WorkerLimits> limits;
};
std::mutex g_swap_mu;
std::map<std::string, Swap, std::less<>>& Swaps() {
  // Allocated once and never freed, so the map stays usable while static objects are being
  // destroyed at exit.
  static auto* swaps = new std::map<std::string, Swap, std::less<>>();
  return *swaps;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  // -1 means no descriptor is owned. Close and the moves leave that value behind, so a second
  // Close does nothing.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// The environment of the child: ours, with the sanitizer's resident-memory
// limit added in sanitizer builds.
std::vector<std::string> ChildEnvironment(size_t memory) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
#if defined(__SANITIZE_ADDRESS__)
  if (memory > 0) {
    // The limit is given in MiB with room for the sanitizer's own overhead: 512 MiB of job memory
    // gives 3 * 512 + 64 = 1600.
    const std::string limit = "hard_rss_limit_mb=" + std::to_string(3 * (memory >> 20) + 64);
    bool found = false;
    for (std::string& e : env) {
      if (e.starts_with("ASAN_OPTIONS=")) {
        e += ":" + limit;
        found = true;
      }
    }
    if (!found) env.push_back("ASAN_OPTIONS=" + limit);
  }
#else
  (void)memory;
#endif
  return env;
}

struct Spawned {
  pid_t pid = -1;
  Fd in;   // our end of the child's standard input (a socket: sends never raise SIGPIPE)
  Fd out;  // our end of the child's standard output
};

// Both ends of both channels are held by Fd, so an early error return closes whatever was opened
// until then.
Result<Spawned> SpawnWorker(const std::string& job, const WorkerLimits& limits) {
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return ErrnoError("socketpair", errno);
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
  // The child only reads its input and only writes its output.
  ::shutdown(in_child.fd, SHUT_WR);
  ::shutdown(in_parent.fd, SHUT_RD);

  // RunWorkerMain expects exactly these five arguments in this order, with both limits as plain
  // decimal numbers.
  std::vector<std::string> args = {"/proc/self/exe", kWorkerCommand, job, std::to_string(limits.memory),
                                   std::to_string(limits.cpu_seconds)};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned. The same holds for env and envp.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(limits.memory);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 0 and 1 lose the close-on-exec flag and survive the exec. Standard error stays
  // shared with the parent, and everything from 3 up is closed, including descriptors opened
  // without that flag.
  posix_spawn_file_actions_adddup2(&actions, in_child.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_child.fd, 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask pass through an exec. A SIGXCPU still ignored or blocked
  // would not end the child at its processor time limit.
  for (int sig : {SIGPIPE, SIGXCPU, SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGABRT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError("start", rc);
  // Only the parent's ends move into the result. The child's ends close here on return; a copy of
  // the output's write end kept open would prevent the parent from ever reading the end of the
  // output.
  Spawned s;
  s.pid = pid;
  s.in = std::move(in_parent);
  s.out = std::move(out_parent);
  ::fcntl(s.in.fd, F_SETFL, ::fcntl(s.in.fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(s.out.fd, F_SETFL, ::fcntl(s.out.fd, F_GETFL) | O_NONBLOCK);
  return s;
}

// Waits for the child's end and gives its wait status.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The whole text must be a number that fits: "12x", "-1" and an empty string all fail.
bool ParseSize(std::string_view s, size_t* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Goes on after partial writes and interrupted calls until all the data is out; false means that
// some of it may already have been written.
bool WriteWorkerBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const Error& ErrWorkerTimedOut() {
  static const Error err = Error::New("timed out");
  return err;
}

const Error& ErrWorkerCrashed() {
  static const Error err = Error::New("crashed");
  return err;
}

const Error& ErrWorkerOutputTooLarge() {
  static const Error err = Error::New("output too large");
  return err;
}

const Error& ErrWorkerJobFailed() {
  static const Error err = Error::New("failed");
  return err;
}

Result<std::string> RunWorker(std::string_view job_name, std::string_view input, const WorkerLimits& given) {
  std::string job(job_name);
  WorkerLimits limits = given;
  {
    std::lock_guard<std::mutex> lock(g_swap_mu);
    auto it = Swaps().find(job);
    if (it != Swaps().end()) {
      job = it->second.instead;
      if (it->second.limits) limits = *it->second.limits;
    }
  }
  // Messages carry the name the caller asked for, even when a swap runs another job.
  const std::string name(job_name);
  Result<Spawned> spawned = SpawnWorker(job, limits);
  if (!spawned.ok()) return Errorf("worker %s: %v", name, spawned.error());
  Spawned& child = *spawned;
  // Readable once the child has ended (glibc's header lacks C linkage).
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));

  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string output;
  size_t sent = 0;
  bool exited = pidfd.fd < 0;  // without a pidfd, the end of the output stands for the exit
  Error failed;
  char buf[kIoChunk];
  // Closing at once gives the child its end of input; with nothing to send, the loop below would
  // otherwise have no reason to write.
  if (input.empty()) child.in.Close();
  // Both conditions matter: output left in the pipe is still read after the child's exit, and a
  // child that has closed its output but runs on stays under the deadline.
  while (child.out.fd >= 0 || !exited) {
    pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, pid_at = -1;
    if (child.in.fd >= 0) {
      fds[n] = {child.in.fd, POLLOUT, 0};
      in_at = static_cast<int>(n++);
    }
    if (child.out.fd >= 0) {
      fds[n] = {child.out.fd, POLLIN, 0};
      out_at = static_cast<int>(n++);
    }
    if (!exited) {
      fds[n] = {pidfd.fd, POLLIN, 0};
      pid_at = static_cast<int>(n++);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the
    // wait.
    if (left <= 0) {
      failed = Errorf("worker %s: %w after %d ms", name, ErrWorkerTimedOut(), limits.timeout.count());
      break;
    }
    if (limits.cancel != nullptr) {
      if (Error err = limits.cancel->Err()) {
        failed = Errorf("worker %s: %w", name, err);
        break;
      }
    }
    // A context has no descriptor to wait on: it is looked at between polls.
    const long long wait = std::min<long long>(left, limits.cancel != nullptr ? 100 : 60'000);
    // With 250 ms left and a context to watch, this waits at most 100 ms. When nothing happens,
    // all revents are 0 and the next round checks the deadline and the context again.
    const int ready = ::poll(fds, n, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = Errorf("worker %s: poll: %v", name, ErrnoError("poll", errno));
      break;
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      if ((fds[in_at].revents & POLLOUT) != 0 && sent < input.size()) {
        // Sends at most one chunk per round so that the output is read in between and neither side
        // blocks on a full buffer. An input of 150000 bytes takes at least three sends: 65536,
        // 65536 and 18928.
        const ssize_t w = ::send(child.in.fd, input.data() + sent, std::min(kIoChunk, input.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent += static_cast<size_t>(w);
        // A child that stopped reading (it failed early) gets no more.
        if (w < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      } else if ((fds[in_at].revents & POLLOUT) == 0) {
        sent = input.size();  // hung up
      }
      // Closing our end is what tells the child that the input is complete; its read loop waits
      // for that before the job starts.
      if (sent >= input.size()) child.in.Close();
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      const ssize_t r = ::read(child.out.fd, buf, sizeof buf);
      if (r > 0) {
        // Checked before appending, so output never grows past the limit; exactly max_output bytes
        // are still accepted.
        if (output.size() + static_cast<size_t>(r) > limits.max_output) {
          failed = Errorf("worker %s: %w (over %d bytes)", name, ErrWorkerOutputTooLarge(), limits.max_output);
          break;
        }
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        child.out.Close();
      }
    }
    if (pid_at >= 0 && fds[pid_at].revents != 0) exited = true;
  }
  // The kill must come before Reap, which waits without a deadline. Until it is reaped, the child
  // keeps its pid, so the signal cannot reach an unrelated process.
  if (failed) ::kill(child.pid, SIGKILL);
  child.in.Close();
  child.out.Close();
  const int status = Reap(child.pid);
  if (failed) return failed;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return Errorf("worker %s: %w (%s)", name, ErrWorkerCrashed(),
                  sig == SIGXCPU || sig == SIGKILL ? SignalName(sig) + ", processor time spent" : SignalName(sig));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kExitOk) return output;
  if (code == kExitJobFailed) return Errorf("worker %s: %w: %s", name, ErrWorkerJobFailed(), output);
  return Errorf("worker %s: %w (exit status %d)", name, ErrWorkerCrashed(), code);
}

bool IsWorkerCommand(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kWorkerCommand; }

// Returns only for a usage error; once a job has been found, the process ends through _exit below.
int RunWorkerMain(int argc, char** argv, const WorkerJobTable& jobs) {
  size_t memory = 0, cpu = 0;
  if (argc != 5 || !ParseSize(argv[3], &memory) || !ParseSize(argv[4], &cpu)) {
    WriteWorkerBytes(2, "usage: __worker <job> <memory bytes> <cpu seconds>\n");
    return kExitUsage;
  }
  auto job = jobs.find(std::string_view(argv[2]));
  if (job == jobs.end()) {
    WriteWorkerBytes(2, std::string("worker: no job ") + argv[2] + "\n");
    return kExitUsage;
  }
  // The limits hold before the first byte of the input is read.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (cpu > 0) {
    // The soft limit raises SIGXCPU and the hard one, a second later, SIGKILL: with cpu = 5 they
    // come at 5 and 6 seconds of processor time. RunWorker names both signals as processor time
    // spent.
    const rlimit cpu_limit{static_cast<rlim_t>(cpu), static_cast<rlim_t>(cpu + 1)};
    ::setrlimit(RLIMIT_CPU, &cpu_limit);
  }
#if !defined(__SANITIZE_ADDRESS__)
  if (memory > 0) {
    // Past this limit allocations fail, and the resulting bad_alloc is reported below as "out of
    // memory". Sanitizer builds reserve huge address ranges, so they get the resident-memory
    // option from ChildEnvironment instead.
    const rlimit as{static_cast<rlim_t>(memory), static_cast<rlim_t>(memory)};
    ::setrlimit(RLIMIT_AS, &as);
  }
#endif
  // The answer goes out on the descriptor that standard output was; what a
  // library or a diagnostic prints to standard output from here on goes to
  // standard error, so it can never be taken for a part of the answer.
  int answer = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (answer < 0 || ::dup2(2, 1) < 0) answer = 1;
  Result<std::string> result = Error::New("no result");
  try {
    std::string input;
    char buf[kIoChunk];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      input.append(buf, static_cast<size_t>(n));
    }
    result = job->second(input);
  } catch (const std::bad_alloc&) {
    result = Error::New("out of memory");
  } catch (const std::exception& e) {
    result = Error::New(e.what());
  }
  int status = kExitOk;
  if (!result.ok()) {
    WriteWorkerBytes(answer, result.error().message());
    status = kExitJobFailed;
  } else if (!WriteWorkerBytes(answer, *result)) {
    status = kExitJobFailed;
  }
  // Ends here, without the exit handlers: the process is done, and a leak
  // check of a sanitizer build would turn the status into a failure.
  ::_exit(status);
}

ScopedWorkerSwap::ScopedWorkerSwap(std::string job, std::string instead, std::optional<WorkerLimits> limits)
    : job_(std::move(job)) {
  std::lock_guard<std::mutex> lock(g_swap_mu);
  // A job has one entry at a time: a second swap of the same job replaces the first, and the end
  // of either object removes the entry without restoring an earlier one.
  Swaps()[job_] = Swap{std::move(instead), limits};
}

ScopedWorkerSwap::~ScopedWorkerSwap() {
  std::lock_guard<std::mutex> lock(g_swap_mu);
  Swaps().erase(job_);
}

}  // namespace qel
