/*
 * Checks the logger through what it really writes. The cases on a private Logger mostly give it a
 * Console that collects its output, start file logging in a temporary folder and compare the text
 * of qel.log with the console text. The last cases work on the real descriptors: they close or
 * redirect standard output or standard error, log, put the descriptor back and only then read the
 * file. The time zone, the kept command line and the descriptors belong to the whole process, so a
 * test that changes one restores or clears it before it ends.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/rotating_file.h"
#include "common/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using log_internal::Logger;
using log_internal::StartFileLogging;

// A match is 19 characters long, which is why the tests cut the stamp with substr(0, 19) and the
// console-only message with substr(20), after the space.
const char kDate[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";

// Gives the empty text when the file cannot be opened, so a missing log shows up as a wrong line
// count.
std::string ReadLogFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline at the end adds no empty last line, but a doubled one does count: "a\n\n" gives "a"
// and "".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "2026/12/15 19:20:40" for `t` in local time.
std::string LocalStamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The clock the logger reads (time() may lag it by a tick).
std::time_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Collects what the logger sends to the console.
struct Console {
  // The writer keeps a pointer to this object, so a Console must be declared before the Logger
  // that uses it. Tests read `text` without the lock, once the logging threads are joined.
  std::mutex mu;
  std::string text;
  log_internal::ConsoleWriter Writer() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu);
      text.append(s);
    };
  }
};

// Sets TZ for the test's duration; restores it after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into old_ before setenv, which may invalidate the pointer. had_ keeps an unset TZ
    // apart from one set to the empty text.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Must stay above dir_, which is initialised from it.
  ScopedTempDir tmp_{"logger_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(LoggerTest, ConsoleOnlyPrefixIsLocalDateAndSecond) {
  // POSIX offsets count westwards, so -5:30 is ahead of UTC: 12:00 UTC is logged as 17:30.
  ScopedTz tz("XYZ-5:30");  // an offset no machine clock is in by accident
  Console console;
  Logger logger(console.Writer());
  // The second may change while logging, so the stamp may match the clock from before or after the
  // calls.
  std::time_t before = Now();
  logger.Log(__FILE__, __LINE__, "vault: /x");
  logger.Log(__FILE__, __LINE__, "no doubled newline\n");
  // The message reaches spdlog as plain text, not as a format string.
  logger.Log(__FILE__, __LINE__, "braces {} {0} stay as written");
  std::time_t after = Now();

  std::vector<std::string> lines = SplitLines(console.text);
  ASSERT_EQ(lines.size(), 3u) << console.text;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kDate) + " vault: /x"))) << lines[0];
  std::string stamp = lines[0].substr(0, 19);
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after)) << stamp;
  EXPECT_EQ(lines[1].substr(20), "no doubled newline");
  EXPECT_EQ(lines[2].substr(20), "braces {} {0} stay as written");
}

TEST_F(LoggerTest, FileLoggingWritesPrefixedLinesToFileThenConsole) {
  ScopedTz tz("XYZ-5:30");
  // None of the three folders exists yet, so this also covers the creation of parents.
  const std::string logs = dir_ + "/cache/qel/logs";
  char arg0[] = "qel", arg1[] = "serve", arg2[] = "--port", arg3[] = "8080";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  // Has to come before StartFileLogging, which copies the arguments into its [boot] line.
  SetProcessArgs(4, argv);

  Console console;
  Logger logger(console.Writer());
  logger.Log(__FILE__, __LINE__, "before");
  std::time_t before = Now();
  std::shared_ptr<LogCloser> closer = StartFileLogging(logger, logs, RotationSettings{});
  ASSERT_NE(closer, nullptr) << console.text;
  logger.Log("/some/where/root.cpp", 42, "vault: /x");
  // The line below computes this call's number as __LINE__ - 1, so nothing may be put between the
  // two.
  logger.Log(__FILE__, __LINE__, "here");
  const int line = __LINE__ - 1;
  std::time_t after = Now();

  struct stat st;
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // mkdir applies the umask, so this expects one that leaves 0755 whole, such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(closer->path(), logs + "/qel.log");

  const std::string file = ReadLogFile(logs + "/qel.log");
  std::vector<std::string> lines = SplitLines(file);
  // Two start-up lines and the two logged since; "before" came too early for the file.
  ASSERT_EQ(lines.size(), 4u) << file;
  const std::string pre = std::string(kDate) + R"(\.\d{6} )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(pre + R"(logger\.cpp:\d+: \[log\] file logging enabled: )" + logs +
                                                    R"(/qel\.log \(rotate 50MB x10, keep 30d, gzip\))")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(pre + R"(logger\.cpp:\d+: \[boot\] pid=)" + std::to_string(::getpid()) +
                                            R"( exe=/\S+ cwd=/\S* args=\[qel serve --port 8080\])")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(pre + "root.cpp:42: vault: /x"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(pre + "logger_test.cpp:" + std::to_string(line) + ": here")))
      << lines[3];
  std::string stamp = lines[2].substr(0, 19);
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after)) << stamp;

  // The console got the same lines, after the one from before the switch.
  std::vector<std::string> shown = SplitLines(console.text);
  ASSERT_EQ(shown.size(), 5u) << console.text;
  EXPECT_TRUE(std::regex_match(shown[0], std::regex(std::string(kDate) + " before"))) << shown[0];
  // Equal to the microsecond, because the sink formats a line once and hands the same bytes to
  // both.
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 1, shown.end()), lines);

  // After Close the file stops growing and the console goes on.
  ASSERT_TRUE(closer->Close().ok());
  logger.Log(__FILE__, __LINE__, "after close");
  EXPECT_EQ(ReadLogFile(logs + "/qel.log"), file);
  EXPECT_NE(console.text.find("after close"), std::string::npos);
  SetProcessArgs(0, nullptr);
}

TEST_F(LoggerTest, UnusableLogDirLeavesConsoleOnly) {
  // A regular file where a parent folder is needed makes mkdir fail whatever the user's rights,
  // even for root.
  const std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  const std::string logs = blocker + "/logs";

  Console console;
  Logger logger(console.Writer());
  EXPECT_EQ(StartFileLogging(logger, logs, RotationSettings{}), nullptr);
  logger.Log(__FILE__, __LINE__, "still here");

  std::vector<std::string> lines = SplitLines(console.text);
  ASSERT_EQ(lines.size(), 2u) << console.text;
  // No microseconds here: the file pattern is set only when a file is attached.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kDate) + " \\[log\\] cannot create log dir " + logs +
                                                    ", console only: mkdir .+")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kDate) + " still here"))) << lines[1];
  EXPECT_FALSE(fs::exists(logs));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Console console;
  Logger logger(console.Writer());
  // The returned closer is dropped at once; the logger's own reference keeps the file open.
  ASSERT_NE(StartFileLogging(logger, dir_, RotationSettings{}), nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.Log(__FILE__, __LINE__, Sprintf("worker %d line %d", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::regex shape(std::string(kDate) + R"(\.\d{6} logger_test\.cpp:\d+: worker \d line \d+)");
  std::vector<std::string> lines = SplitLines(ReadLogFile(dir_ + "/qel.log"));
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);  // plus the two start-up lines
  for (size_t i = 2; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
  }
  // The order matches too, since both writes of a line happen under one hold of the sink's mutex.
  EXPECT_EQ(SplitLines(console.text), lines);
}

TEST_F(LoggerTest, ClosedStderrDoesNotStopFileLogging) {
  Logger logger(&log_internal::WriteStderr);
  // Open the file before fd 2 goes away, so it cannot take that number.
  ASSERT_NE(StartFileLogging(logger, dir_, RotationSettings{}), nullptr);
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDERR_FILENO);
  // The write to standard error now fails and is given up silently; the file has had the line by
  // then.
  logger.Log(__FILE__, __LINE__, "one");
  logger.Log(__FILE__, __LINE__, "two");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::vector<std::string> lines = SplitLines(ReadLogFile(dir_ + "/qel.log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with(": one"));
  EXPECT_TRUE(lines[3].ends_with(": two"));
}

TEST_F(LoggerTest, LogStdoutWritesWholeLines) {
  const std::string out = dir_ + "/stdout";
  // LogStdout writes to the descriptor directly, so text still buffered in stdio is flushed first,
  // or it could land in the redirected file.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // Odd lines bring their own newline and even ones do not; both must come out as exactly
        // one line.
        LogStdout(Sprintf("GET /api/%d %d", t, i) + (i % 2 ? "\n" : ""));
      }
    });
  }
  // Join before restoring the descriptor: a call may return with its line left to another thread,
  // and that thread returns only when nothing is pending.
  for (auto& th : threads) th.join();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  std::vector<std::string> lines = SplitLines(ReadLogFile(out));
  ASSERT_EQ(lines.size(), 400u);
  const std::regex shape(R"(GET /api/\d \d+)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

TEST_F(LoggerTest, QlogFormatsWithGoVerbsToStderr) {
  const std::string err = dir_ + "/stderr";
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  std::vector<std::string> args = {"a", "b"};
  QLOG("[boot] pid=%d args=%v name=%q", 7, args, "x y");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::vector<std::string> lines = SplitLines(ReadLogFile(err));
  ASSERT_EQ(lines.size(), 1u);
  // Only the end is compared, so the date prefix does not matter: %v prints the list as [a b] and
  // %q adds the quotes.
  EXPECT_TRUE(lines[0].ends_with(" [boot] pid=7 args=[a b] name=\"x y\"")) << lines[0];
}

}  // namespace
}  // namespace qel
