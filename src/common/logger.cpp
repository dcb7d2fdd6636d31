#include "common/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/configdir.h"
#include "common/rotating_file.h"

namespace qel {

namespace {

// Before InitLogger: "2026/12/15 19:20:40 message".
constexpr const char* kConsolePattern = "%Y/%m/%d %H:%M:%S %v";
// With the file: "2026/12/15 19:20:40.123456 root.cpp:42: message".
constexpr const char* kFilePattern = "%Y/%m/%d %H:%M:%S.%f %s:%#: %v";

std::unique_ptr<spdlog::formatter> MakeFormatter(const char* pattern) {
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local);
}

// Writes all of `data` to `fd`; gives up silently on an error other than an
// interruption.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Formats each line once, writes it to the log file (when attached) and
// then to the console. base_sink serialises the calls under mutex_.
class FileAndConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileAndConsoleSink(log_internal::ConsoleWriter console)
      : base_sink(MakeFormatter(kConsolePattern)), console_(std::move(console)) {}

  void Attach(std::shared_ptr<RotatingFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::move(file);
    formatter_ = MakeFormatter(kFilePattern);
  }

  void Detach(const RotatingFile* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.get() == file) file_.reset();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    // A failing file must not silence the console: its error is dropped
    // (the console, which gets every line, is the only place left to tell).
    if (file_) (void)file_->Write(line);
    console_(line);
  }

  void flush_() override {
    if (file_) (void)file_->Flush();  // dropped, as a failed Write is
  }

 private:
  log_internal::ConsoleWriter console_;
  std::shared_ptr<RotatingFile> file_;
};

// Process-wide state. Never destroyed, so that lines logged while other
// static objects are torn down still have somewhere to go.
log_internal::Logger& ProcessLogger() {
  static log_internal::Logger* logger = new log_internal::Logger(&log_internal::WriteStderr);
  return *logger;
}

std::mutex& ArgsMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::vector<std::string>& ProcessArgs() {  // guarded by ArgsMutex()
  static std::vector<std::string>* args = new std::vector<std::string>;
  return *args;
}

// mkdir -p with `mode` for the folders it creates.
Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Errorf("mkdir: empty path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Errorf("mkdir %s: %s", part, std::strerror(err));
  }
  return Error();
}

std::string ExePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return "?";
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string WorkingDir() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  return buf.data();
}

}  // namespace

namespace log_internal {

struct Logger::Impl {
  explicit Impl(ConsoleWriter console)
      : sink(std::make_shared<FileAndConsoleSink>(std::move(console))), logger("qel", sink) {}

  std::shared_ptr<FileAndConsoleSink> sink;
  spdlog::logger logger;
};

Logger::Logger(ConsoleWriter console) : impl_(std::make_unique<Impl>(std::move(console))) {}

Logger::~Logger() = default;

void Logger::Log(const char* file, int line, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  impl_->logger.log(spdlog::source_loc{file, line, ""}, spdlog::level::info,
                    spdlog::string_view_t(message.data(), message.size()));
}

void Logger::AttachFile(std::shared_ptr<RotatingFile> file) { impl_->sink->Attach(std::move(file)); }

void Logger::DetachFile(const RotatingFile* file) { impl_->sink->Detach(file); }

void WriteStderr(std::string_view data) { WriteAll(STDERR_FILENO, data); }

std::shared_ptr<LogCloser> StartFileLogging(Logger& logger, const std::string& dir, const RotationSettings& settings) {
  if (Error err = MakeDirs(dir, 0755)) {
    logger.Log(__FILE__, __LINE__, Sprintf("[log] cannot create log dir %s, console only: %v", dir, err));
    return nullptr;
  }
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  path += "qel.log";
  Result<std::unique_ptr<RotatingFile>> file = RotatingFile::Open(path, settings);
  if (!file.ok()) {
    logger.Log(__FILE__, __LINE__, Sprintf("[log] cannot open log file %s, console only: %v", path, file.error()));
    return nullptr;
  }
  std::shared_ptr<RotatingFile> shared(std::move(file).value());
  logger.AttachFile(shared);
  logger.Log(__FILE__, __LINE__,
             Sprintf("[log] file logging enabled: %s (rotate %dMB x%d, keep %dd, gzip)", path, settings.max_bytes >> 20,
                     settings.max_backups, settings.max_age_days));
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lock(ArgsMutex());
    args = ProcessArgs();
  }
  logger.Log(
      __FILE__, __LINE__,
      Sprintf("[boot] pid=%d exe=%s cwd=%s args=%v", static_cast<int64_t>(::getpid()), ExePath(), WorkingDir(), args));
  return std::make_shared<LogCloser>(&logger, std::move(shared));
}

}  // namespace log_internal

LogCloser::LogCloser(log_internal::Logger* logger, std::shared_ptr<RotatingFile> file)
    : logger_(logger), file_(std::move(file)) {}

// Dropping the closer keeps the file open: the logger still holds it.
LogCloser::~LogCloser() = default;

Error LogCloser::Close() {
  logger_->DetachFile(file_.get());
  return file_->Close();
}

const std::string& LogCloser::path() const { return file_->path(); }

namespace {
// Messages seen by a ScopedLogCapture (tests only); guarded by CaptureMutex.
std::mutex& CaptureMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::vector<std::string>* g_capture = nullptr;
}  // namespace

void LogAt(const char* file, int line, std::string_view message) {
  ProcessLogger().Log(file, line, message);
  std::lock_guard<std::mutex> lock(CaptureMutex());
  if (g_capture) g_capture->emplace_back(message);
}

ScopedLogCapture::ScopedLogCapture() {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  g_capture = &lines_;
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  g_capture = nullptr;
}

std::vector<std::string> ScopedLogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  return lines_;
}

// A caller that finds a write under way leaves its line to the writer,
// which takes all lines that came meanwhile in its next write: under many
// requests at once one write carries many lines, and the callers do not
// queue for the writes. Lines keep their order; a caller waits only when a
// slow reader has let a megabyte pile up.
void LogStdout(std::string_view line) {
  struct Out {
    std::mutex mu;
    std::condition_variable drained;
    std::string pending;
    bool writing = false;
  };
  static constexpr size_t kMaxPending = size_t{1} << 20;
  static Out* out = new Out;
  std::unique_lock<std::mutex> lock(out->mu);
  out->drained.wait(lock, [] { return !out->writing || out->pending.size() < kMaxPending; });
  out->pending.append(line);
  if (line.empty() || line.back() != '\n') out->pending.push_back('\n');
  if (out->writing) return;
  out->writing = true;
  std::string batch;
  while (!out->pending.empty()) {
    batch.swap(out->pending);
    lock.unlock();
    WriteAll(STDOUT_FILENO, batch);
    batch.clear();
    lock.lock();
    out->drained.notify_all();
  }
  out->writing = false;
  out->drained.notify_all();
}

void SetProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  std::lock_guard<std::mutex> lock(ArgsMutex());
  ProcessArgs() = std::move(args);
}

std::shared_ptr<LogCloser> InitLogger() {
  static std::once_flag once;
  static std::shared_ptr<LogCloser>* closer = new std::shared_ptr<LogCloser>;
  std::call_once(once, [] { *closer = log_internal::StartFileLogging(ProcessLogger(), LogDir(), RotationSettings{}); });
  return *closer;
}

}  // namespace qel
