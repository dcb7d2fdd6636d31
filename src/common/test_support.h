// Helpers for tests only: a temporary folder and a temporary environment
// variable, both undone when they go out of scope, a background executor
// with every worker held, the process's open descriptors and named threads,
// a file put in place and a search of log lines, and where the benchmark
// corpora are.
#ifndef QEL_COMMON_TEST_SUPPORT_H_
#define QEL_COMMON_TEST_SUPPORT_H_

#include <stdlib.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/executor.h"

namespace qel {

class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "qel_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `text` to `path` (its folders made first), in place and unchecked,
// as a person or another program would put a file there.
inline void PlantFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whether one of `lines` (a log's, say) holds `text`.
inline bool AnyLineContains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// How many file descriptors this process holds open.
inline int OpenFileDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// How many threads of this process carry `name` (pthread_setname_np).
inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

// Holds every worker of the background executor busy until released (at
// the latest when the object goes): work posted meanwhile waits, as it
// does on a loaded machine. Throws when the workers do not all start.
class ScopedBusyExecutor {
 public:
  ScopedBusyExecutor() {
    for (int i = 0; i < kBackgroundWorkers; ++i) {
      holds_.push_back(BackgroundExecutor().Post([this] {
        std::unique_lock<std::mutex> lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }));
    }
    bool all = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      all = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ == kBackgroundWorkers; });
    }
    if (!all) {
      Release();
      for (const TaskHandle& hold : holds_) hold.CancelAndWait();
      throw std::runtime_error("the background executor's workers did not all start");
    }
  }
  ~ScopedBusyExecutor() {
    Release();
    for (const TaskHandle& hold : holds_) hold.CancelAndWait();
  }
  ScopedBusyExecutor(const ScopedBusyExecutor&) = delete;
  ScopedBusyExecutor& operator=(const ScopedBusyExecutor&) = delete;

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
  std::vector<TaskHandle> holds_;
};

#ifdef QEL_SOURCE_DIR
// The benchmark corpus archive `name` ($QEL_CORPUS_DIR, else ../shared/bench
// beside the checkout); empty when it is not at hand, and the test that
// needs it is skipped.
inline std::string BenchCorpusFile(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* d = std::getenv("QEL_CORPUS_DIR")) dirs.emplace_back(d);
  dirs.push_back(std::string(QEL_SOURCE_DIR) + "/../shared/bench");
  dirs.push_back(std::string(QEL_SOURCE_DIR) + "/../../shared/bench");
  for (const std::string& d : dirs) {
    if (std::filesystem::exists(d + "/" + name)) return d + "/" + name;
  }
  return "";
}
#endif

}  // namespace qel

#endif  // QEL_COMMON_TEST_SUPPORT_H_
