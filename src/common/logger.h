// The process-wide logger.
//
//   QLOG("vault: %s", path);   // verbs of common/format.h
//
// Until InitLogger() runs, lines go to standard error only, as
//   2026/12/15 19:20:40 vault: /x
// After it, to <LogDir()>/qel.log (rotated, see common/rotating_file.h) and
// then to standard error, as
//   2026/12/15 19:20:40.123456 root.cpp:42: vault: /x
// Times are local. Every line reaches the file before the call returns.
#ifndef QEL_COMMON_LOGGER_H_
#define QEL_COMMON_LOGGER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

#define QLOG(...) ::qel::LogAt(__FILE__, __LINE__, ::qel::Sprintf(__VA_ARGS__))

namespace qel {

// Logs one line (a trailing newline in `message` is not doubled).
// Thread-safe; lines never interleave.
void LogAt(const char* file, int line, std::string_view message);

// Writes `line` and a newline (unless it has one) to standard output in one
// piece: the HTTP access log and database warnings go there. Thread-safe;
// lines never interleave and keep the order of the calls. Under concurrent
// calls a line may go out with (just after) the call of another thread.
void LogStdout(std::string_view line);

// Keeps the command line for the start-up line of InitLogger(). Called by
// main before InitLogger().
void SetProcessArgs(int argc, char** argv);

// Tests: keeps a copy of every message logged through QLOG while it lives
// (one at a time).
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::vector<std::string> Lines() const;

 private:
  std::vector<std::string> lines_;
};

class RotatingFile;
struct RotationSettings;

namespace log_internal {
class Logger;
}

// Handle on the log file started by InitLogger(). Dropping it leaves the
// file open; Close() stops file logging (lines go on to standard error).
class LogCloser {
 public:
  LogCloser(log_internal::Logger* logger, std::shared_ptr<RotatingFile> file);
  ~LogCloser();

  LogCloser(const LogCloser&) = delete;
  LogCloser& operator=(const LogCloser&) = delete;

  // Detaches the file from the logger and closes it. Idempotent.
  Error Close();

  // The log file ("<dir>/qel.log").
  const std::string& path() const;

 private:
  log_internal::Logger* const logger_;
  std::shared_ptr<RotatingFile> file_;
};

// Starts file logging in LogDir(), once per process: concurrent callers wait
// for the first, and every call returns the same closer. nullptr when the
// log folder or file could not be set up (logged; the logger stays on
// standard error and later calls do not retry).
std::shared_ptr<LogCloser> InitLogger();

// The pieces InitLogger() is built from, for tests.
namespace log_internal {

// Receives each formatted line (with its newline).
using ConsoleWriter = std::function<void(std::string_view)>;

// Writes to standard error; a failed write (closed stderr) counts as done.
void WriteStderr(std::string_view data);

class Logger {
 public:
  // Console only, with the date-and-second prefix.
  explicit Logger(ConsoleWriter console);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(const char* file, int line, std::string_view message);

  // From now on, lines go to `file` and then to the console, with the
  // microsecond prefix and the source position.
  void AttachFile(std::shared_ptr<RotatingFile> file);

  // Stops writing to `file` if it is the attached one.
  void DetachFile(const RotatingFile* file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// InitLogger() on `logger` with the file in `dir`: creates `dir` (0755, with
// parents), opens `dir`/qel.log with `settings`, attaches it and logs the
// start-up lines. nullptr, after logging why, when it cannot.
std::shared_ptr<LogCloser> StartFileLogging(Logger& logger, const std::string& dir, const RotationSettings& settings);

}  // namespace log_internal

}  // namespace qel

#endif  // QEL_COMMON_LOGGER_H_
