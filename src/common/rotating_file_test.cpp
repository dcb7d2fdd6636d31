/*
 * Exercises the rotating log against real files in a temporary folder, judging it by what is left
 * on disk. The tests that open a log write through it, with size limits small enough to force
 * rotations, and call Close before they look at the folder. That order matters: Close joins the
 * background thread, so compression and pruning requested by earlier rotations have run by then.
 * The fixture's helpers then list the rotated files and join their contents with the live file,
 * which lets a test compare the whole log with what it wrote.
 */
#include "common/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.h"
namespace qel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a check for non-empty content also
// catches a missing file.
std::string ReadPlain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadGz(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  // The marker text makes a missing archive fail a content comparison visibly instead of passing
  // for an empty one.
  if (gz == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Sets the file's modification time `days` days back.
void Age(const std::string& path, int days) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - days * 86400;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // ASSERT needs a void function and returns only from this helper; the calling test carries on
  // after the failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The nanoseconds stay zero, so a name built from this stamp ends in ".000" before the extension.
std::timespec DaysAgo(int days) {
  std::timespec t{};
  t.tv_sec = std::time(nullptr) - days * 86400;
  return t;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFile> OpenLog(RotationSettings s) {
    Result<std::unique_ptr<RotatingFile>> f = RotatingFile::Open(path_, s);
    EXPECT_TRUE(f.ok()) << f.error().message();
    // After a failed open the test gets nullptr, which is why callers check with ASSERT_NE before
    // the first write.
    return f.ok() ? std::move(f).value() : nullptr;
  }

  // File names in the folder, sorted (rotation stamps sort by time).
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Names of rotated files, oldest first.
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    for (const std::string& n : Names()) {
      // Only the live file is left out. Leftover .tmp files would be listed too, so counting the
      // result also proves that none remain.
      if (n != "qel.log") out.push_back(n);
    }
    return out;
  }

  // Everything still on disk, oldest first.
  std::string AllContent() {
    std::string all;
    for (const std::string& n : Backups()) {
      const std::string p = dir_ + "/" + n;
      all += n.ends_with(".gz") ? ReadGz(p) : ReadPlain(p);
    }
    // The live file holds the newest bytes and goes last. Comparing the result with the written
    // text relies on stamps increasing at every rotation, even for several within one millisecond.
    return all + ReadPlain(path_);
  }

  // Must stay declared before dir_ and path_, whose initialisers depend on it in turn.
  ScopedTempDir tmp_{"rotating_file_test"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/qel.log";
};

TEST_F(RotatingFileTest, BackupNameUsesLocalTimeWithMilliseconds) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv call below may invalidate the pointer getenv returned. The zone is
  // process-wide, so it is put back at the end for later tests.
  std::string restore = saved ? saved : "";
  ::setenv("TZ", "XYZ-5", 1);  // five hours east of UTC, no DST
  ::tzset();
  std::timespec when{};
  when.tv_sec = 1797344440;  // 2026-12-15 14:20:40 UTC
  // Just under 124 ms: the expected "123" shows that the fraction is cut, not rounded. The 7 ms
  // case below checks zero padding, and a path without a folder gains "./".
  when.tv_nsec = 123999999;
  EXPECT_EQ(RotatingFile::BackupName("/d/qel.log", when), "/d/qel-2026-12-15T19-20-40.123.log");
  when.tv_nsec = 7000000;
  EXPECT_EQ(RotatingFile::BackupName("qel.log", when), "./qel-2026-12-15T19-20-40.007.log");
  if (saved) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(RotatingFileTest, RotatesAndGzipsWithoutLosingBytes) {
  // Lines are 27 or 28 bytes, so three fit (81 to 84) and a fourth would pass 100. Forty lines
  // fill 13 rotated files and leave one line in the live file; zero limits turn pruning off.
  RotationSettings s{.max_bytes = 100, .max_backups = 0, .max_age_days = 0, .compress = true};
  auto f = OpenLog(s);
  ASSERT_NE(f, nullptr);
  std::string written;
  for (int i = 0; i < 40; ++i) {
    std::string line = "line " + std::to_string(i) + " of the rotating log\n";
    ASSERT_TRUE(f->Write(line).ok());
    written += line;
  }
  ASSERT_TRUE(f->Close().ok());

  const std::regex name(R"(qel-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  std::vector<std::string> backups = Backups();
  ASSERT_GE(backups.size(), 10u);
  for (const std::string& n : backups) {
    EXPECT_TRUE(std::regex_match(n, name)) << n;  // compressed, no plain or .tmp left
    std::string content = ReadGz(dir_ + "/" + n);
    EXPECT_FALSE(content.empty()) << n;
    EXPECT_LE(content.size(), 100u) << n;
    EXPECT_TRUE(content.ends_with("\n")) << n;  // writes are never split
  }
  EXPECT_EQ(AllContent(), written);
  EXPECT_FALSE(f->Write("late\n").ok());
}

TEST_F(RotatingFileTest, PrunesToNewestBackups) {
  // Lines are 17 or 18 bytes: two take at least 34, and a third would reach at least 51, just over
  // the limit.
  RotationSettings s{.max_bytes = 50, .max_backups = 3, .max_age_days = 30, .compress = true};
  auto f = OpenLog(s);
  ASSERT_NE(f, nullptr);
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) {
    lines.push_back("entry " + std::to_string(i) + " ........\n");  // 2 lines per file
    ASSERT_TRUE(f->Write(lines.back()).ok());
  }
  ASSERT_TRUE(f->Close().ok());

  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  for (const std::string& n : backups) EXPECT_TRUE(n.ends_with(".log.gz")) << n;
  // What remains is the most recent part of the log, in order.
  std::string tail;
  // Three backups and the live file, two lines each, make the last eight lines.
  for (size_t i = lines.size() - 8; i < lines.size(); ++i) tail += lines[i];
  EXPECT_EQ(AllContent(), tail);
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndKeepsOversizedWritesWhole) {
  // These 80 bytes exist before the log is opened and must count towards the limit, or the third
  // write below would not rotate.
  WriteFile(path_, std::string(80, 'a'));
  RotationSettings s{.max_bytes = 100, .max_backups = 0, .max_age_days = 0, .compress = false};
  auto f = OpenLog(s);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Write(std::string(15, 'b')).ok());   // 95: fits
  ASSERT_TRUE(f->Write(std::string(10, 'c')).ok());   // 105: rotates first
  ASSERT_TRUE(f->Write(std::string(300, 'd')).ok());  // too big: alone in a file
  // The live file already holds 300 bytes, so even one more byte rotates, giving the third backup.
  ASSERT_TRUE(f->Write("e").ok());
  ASSERT_TRUE(f->Close().ok());

  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(ReadPlain(dir_ + "/" + backups[0]), std::string(80, 'a') + std::string(15, 'b'));
  EXPECT_EQ(ReadPlain(dir_ + "/" + backups[1]), std::string(10, 'c'));
  EXPECT_EQ(ReadPlain(dir_ + "/" + backups[2]), std::string(300, 'd'));
  EXPECT_EQ(ReadPlain(path_), "e");
}

TEST_F(RotatingFileTest, CleansUpOldAndLeftoverFiles) {
  auto at = [&](const std::timespec& t, std::string_view suffix) {
    std::string p = RotatingFile::BackupName(path_, t);
    return p + std::string(suffix);
  };
  const std::string old_by_name = at(DaysAgo(40), ".gz");
  const std::string recent = at(DaysAgo(2), ".gz");
  const std::string half_done = at(DaysAgo(3), "");  // .gz finished, plain not yet removed
  const std::string stale_tmp = at(DaysAgo(4), ".gz.tmp");
  const std::string uncompressed = at(DaysAgo(5), "");  // rotated but never compressed
  // Stamps that do not name a real time fall back to the modification time.
  const std::string odd_old = dir_ + "/qel-2026-13-45T10-00-00.000.log.gz";
  // Month 14 is as invalid as month 13 above, so only the modification times set below, 1 and 40
  // days back, decide that this file stays and the other goes.
  const std::string odd_new = dir_ + "/qel-2026-14-45T10-00-00.000.log.gz";
  const std::string unrelated = dir_ + "/notes.log";
  // Has the "qel-" prefix but is too short to hold a stamp, so maintenance must pass it over.
  const std::string unrelated2 = dir_ + "/qel-manual.log";
  for (const std::string& p : {old_by_name, recent, stale_tmp, uncompressed, odd_old, odd_new}) {
    WriteFile(p, "x");
  }
  {
    gzFile gz = ::gzopen((half_done + ".gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ::gzwrite(gz, "done", 4);
    ::gzclose(gz);
  }
  WriteFile(half_done, "done");
  WriteFile(uncompressed, "plain backup");
  WriteFile(unrelated, "keep");
  WriteFile(unrelated2, "keep");
  Age(odd_old, 40);
  Age(odd_new, 1);
  Age(unrelated, 400);

  RotationSettings s{.max_bytes = 10, .max_backups = 10, .max_age_days = 30, .compress = true};
  auto f = OpenLog(s);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Write("0123456789").ok());
  // Opening the log cleans nothing; maintenance starts with a rotation. The first write fills the
  // file to exactly 10 bytes, and these 6 would make 16, so this one triggers it.
  ASSERT_TRUE(f->Write("rotate").ok());
  ASSERT_TRUE(f->Close().ok());

  EXPECT_FALSE(fs::exists(old_by_name));
  EXPECT_FALSE(fs::exists(odd_old));
  EXPECT_FALSE(fs::exists(stale_tmp));
  EXPECT_FALSE(fs::exists(half_done));
  EXPECT_FALSE(fs::exists(uncompressed));
  EXPECT_EQ(ReadGz(half_done + ".gz"), "done");
  EXPECT_EQ(ReadGz(uncompressed + ".gz"), "plain backup");
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(odd_new));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(unrelated2));
  EXPECT_EQ(ReadPlain(path_), "rotate");
}

TEST_F(RotatingFileTest, ConcurrentWritesStayWhole) {
  RotationSettings s{.max_bytes = 400, .max_backups = 0, .max_age_days = 0, .compress = true};
  auto f = OpenLog(s);
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kLines; ++i) {
        // An Error converts to true on failure, so EXPECT_FALSE means the write succeeded.
        EXPECT_FALSE(f->Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n"));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(f->Close().ok());

  std::istringstream all(AllContent());
  std::set<std::string> seen;
  const std::regex shape(R"(thread \d line \d+)");
  for (std::string line; std::getline(all, line);) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // A repeated line fails here, a torn or merged one fails the pattern above, and a lost one
    // leaves the final count short of 8 * 150 = 1200.
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace qel
