/*
 * Checks the file helpers against a real temporary folder, mostly by putting a FaultyFileSystem in
 * place of the current file system, running one helper, and then looking at the folder's content,
 * modes, listing and descriptor count. Setup writes tend to come before the fake is installed, so
 * that its call counts and nth-call faults cover just the helper under test. The last part is of
 * another kind: it blanks comments and literals out of C++ text, searches what is left for raw
 * file calls, tests that search on small samples, and then runs it over the service folders.
 */
#include "common/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/executor.h"
#include "common/fileio_fake.h"
#include "common/fileio_test_util.h"
#include "common/test_support.h"
#include "common/utf8.h"

namespace qel {
namespace {

// A fresh folder per test, a known umask, and helpers to look at the result.
class FileIoTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here makes gtest skip the test body, so no test runs without its folder.
  void SetUp() override {
    // With 022 the modes asked for below come out unchanged, for example 0640 & ~022 = 0640 and
    // 0750 & ~022 = 0750. Under a tighter umask the exact mode comparisons would depend on who
    // runs the tests.
    old_umask_ = ::umask(022);
    std::string tmpl = ::testing::TempDir() + "fileio_test.XXXXXX";
    // mkdtemp writes the chosen name over the six X in the buffer it is given, so tmpl holds the
    // real path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Runs while the test umask is still set; the umask belongs to the whole process, so it has to
    // be put back for the tests that follow.
    std::filesystem::remove_all(dir_);
    ::umask(old_umask_);
  }

  // A plain join that leaves `name` as it is: Path("a/b/") keeps its trailing slash, which one
  // EnsureDir check relies on.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Hidden names are included, so a temporary file left behind, such as one starting ".a.md.tmp-",
  // breaks the exact comparisons made with this list.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives entries in no specified order; sorting makes the result comparable
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Uses lstat, so for a symbolic link this would be the link's own mode, and masks off the file
  // type bits to leave only the permission, set-id and sticky bits.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Reads through ReadFile and so through whatever file system is installed at the time. A failed
  // read is recorded as a test failure here and gives "", so callers need no check of their own.
  static std::string Read(const std::string& path) {
    Result<std::string> r = ReadFile(path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::string();
  }
  // The iterator's own descriptor is counted too. That adds the same one to each result, so
  // compare two counts and give no meaning to a single one. The count covers the whole process,
  // background threads included.
  static int OpenFds() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// The second content is shorter than the first, so bytes left over from an overwrite in place
// would show, and the last is empty, which must still replace the file.
TEST_F(FileIoTest, AtomicWriteCreatesAndReplaces) {
  const std::string p = Path("a.md");
  ASSERT_TRUE(WriteFileAtomic(p, "first version, rather long\n").ok());
  EXPECT_EQ(Read(p), "first version, rather long\n");
  EXPECT_EQ(Mode(p), 0644u);

  // The length is explicit because the text holds a NUL: "short", the NUL and "bin" make 5 + 1 + 3
  // = 9 bytes, where a plain C string would stop at 5.
  ASSERT_TRUE(WriteFileAtomic(p, std::string("short\0bin", 9), 0640).ok());
  EXPECT_EQ(Read(p), std::string("short\0bin", 9));
  EXPECT_EQ(Mode(p), 0640u);  // a replaced file takes the new mode

  ASSERT_TRUE(WriteFileAtomic(p, "").ok());
  EXPECT_EQ(Read(p), "");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"a.md"});
}

// A large file replaced is freed after the write returns, by another
// thread: the new content is in place at once, the old stays whole for a
// reader that had it open, and the descriptor held for it is closed.
TEST_F(FileIoTest, ALargeReplacedFileIsFreedLater) {
  // Old and new text are 5 MiB each and differ in every byte, so a reader that saw a mix of the
  // two would fail the comparison.
  const std::string p = Path("big.json");
  const std::string old_text(size_t{5} << 20, 'o');
  const std::string new_text(size_t{5} << 20, 'n');
  ASSERT_TRUE(WriteFileAtomic(p, old_text).ok());
  const int reader = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Taken with `reader` open, so once `reader` is closed and the late closes have run, the count
  // has to be one lower than this.
  const int fds = OpenFds();
  // The file starts as old_text, so the order new, old, new changes the content in each round and
  // ends on new_text, which the check after the link relies on.
  for (const std::string* text : {&new_text, &old_text, &new_text}) {
    ASSERT_TRUE(WriteFileAtomic(p, *text).ok());
    EXPECT_EQ(Read(p), *text);
  }
  std::string seen(old_text.size(), '\0');
  // The descriptor was opened before the first replacement. A rename gives the name to another
  // file while the old one lives on as long as it is open, so all 5 MiB must still be readable.
  EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  EXPECT_EQ(seen, old_text);
  ::close(reader);
  // A symbolic link in the way is replaced, not followed nor held.
  ASSERT_EQ(::symlink(p.c_str(), Path("link").c_str()), 0);
  // Writing to the link's path must turn the link itself into a file; following it would have
  // changed big.json, which the next line rules out.
  ASSERT_TRUE(WriteFileAtomic(Path("link"), "x").ok());
  EXPECT_EQ(Read(p), new_text);
  // The old files are closed on another thread, so the count falls some time after the writes
  // return. The wait ends as soon as it does, or after about 200 * 5 ms = 1 s.
  for (int i = 0; i < 200 && OpenFds() > fds - 1; ++i) ::usleep(5000);
  EXPECT_EQ(OpenFds(), fds - 1);
  EXPECT_EQ(List(dir_), (std::vector<std::string>{"big.json", "link"}));
}

// Every call the replacing write makes passes the seam: the look at the
// file it replaces, the hold on it and its late close, the writeback
// hints. The override is removed only once the late close has run. The
// hints and the hold are help, not need: when they fail the write is the
// same.
TEST_F(FileIoTest, TheSeamSeesEveryCallOfALargeReplaceAndItsLateClose) {
  using Op = FaultyFileSystem::Op;
  const std::string p = Path("big.json");
  const std::string old_text(size_t{5} << 20, 'o');
  const std::string new_text(size_t{5} << 20, 'n');
  const struct {
    const char* name;
    // The operation to fail; in the "no fault" row it has no effect, since nth is 0.
    Op op;
    int nth;     // 0: no fault
    int opens;   // the temporary file, and the hold on the old file
    int closes;  // the temporary file, and the late one
  } cases[] = {
      {"no fault", Op::kLstat, 0, 2, 2},
      {"the look at the old file fails", Op::kLstat, 1, 1, 1},
      {"the hold on the old file fails", Op::kOpen, 2, 2, 1},
      {"a writeback hint fails", Op::kSyncFileRange, 1, 2, 2},
      {"the late close fails", Op::kClose, 2, 2, 2},
  };
  // Each round first puts old_text back through the real file system, so the new fake counts the
  // calls of one replacing write and nothing else.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(p, old_text).ok());
    FaultyFileSystem fake;
    {
      // Armed before any call is made, so nth counts from the start of the write: the first open
      // is the temporary file and the second is the hold on the old one.
      if (c.nth > 0) fake.FailNth(c.op, c.nth, EIO);
      ScopedFileSystemOverride use(fake.fs());
      Error err = WriteFileAtomic(p, new_text);
      EXPECT_TRUE(err.ok()) << err.message();
    }
    EXPECT_EQ(Read(p), new_text);
    EXPECT_EQ(fake.calls(Op::kLstat), 1);
    // The fake counts a call before deciding to fail it. That is why a failed hold still gives 2
    // opens but only 1 close: there is no second descriptor to close later.
    EXPECT_EQ(fake.calls(Op::kOpen), c.opens);
    // Read after the override is gone, when the late close has been counted. In the last row the
    // fake closes the real descriptor first and then reports the error, so that fault leaks
    // nothing.
    EXPECT_EQ(fake.calls(Op::kClose), c.closes);
    // Five hints for 5 MiB, which fits a slice of 1 MiB; a change of the slice size or of the
    // test's text changes this number.
    EXPECT_EQ(fake.calls(Op::kSyncFileRange), 5);  // after each full slice
    EXPECT_EQ(List(dir_), std::vector<std::string>{"big.json"});
  }
}

// Streamed and multi-file writes hand work to the background executor,
// and never wait for it to start: they end with every worker busy, and
// when as many of them as there are workers run on the workers at once.
TEST_F(FileIoTest, WritesNeedNoFreeWorker) {
  // 6000 pieces of 1000 bytes make 6,000,000 bytes. Neighbouring pieces use different letters, so
  // a lost piece or two swapped neighbours would show.
  std::string expect;
  for (int i = 0; i < 6000; ++i) expect += std::string(1000, static_cast<char>('a' + i % 26));
  // Only reads `expect`, which no longer changes once built, so several workers can run this
  // producer at the same time further down.
  const ContentProducer pieces = [&](const ContentSink& write) -> Error {
    for (size_t off = 0; off < expect.size(); off += 1000) {
      // An Error converts to true when it holds a failure, so this stops at the first piece the
      // sink refuses and hands that error back.
      if (Error err = write(std::string_view(expect).substr(off, 1000))) return err;
    }
    return Error();
  };
  const std::string a = Path("a.md"), b = Path("b.md");
  const AtomicFile both[] = {{a, "first"}, {b, "second"}};
  {
    // Holds the workers for the length of the block. A write that waited for its background task
    // to start would hang here instead of returning.
    ScopedBusyExecutor busy;
    ASSERT_TRUE(WriteFileAtomicFrom(Path("stream"), pieces).ok());
    ASSERT_TRUE(WriteFilesAtomic(both).ok());
  }
  EXPECT_EQ(Read(Path("stream")), expect);
  EXPECT_EQ(Read(a), "first");
  EXPECT_EQ(Read(b), "second");

  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  // Sized before any task is posted, so each task writes its own element without a lock; growing
  // the vector while tasks run would move the elements under them.
  std::vector<Error> errs(kBackgroundWorkers);
  for (int t = 0; t < kBackgroundWorkers; ++t) {
    BackgroundExecutor().Post([&, t] {
      // Each task streams to a file of its own, while the group write below uses the same two
      // targets in all tasks. Those end with the same content whichever rename comes last.
      errs[t] = WriteFileAtomicFrom(Path("stream" + std::to_string(t)), pieces);
      if (!errs[t]) errs[t] = WriteFilesAtomic(both);
      std::lock_guard<std::mutex> lock(mu);
      ++ended;
      // Notified with the mutex held, so the waiting test can't wake and go on to destroy the
      // condition variable in the middle of this call.
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  // The time limit lets workers that block each other show up as a failure of this test. Taking
  // the mutex after the last task has counted itself also makes the tasks' writes to `errs`
  // visible here.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended == kBackgroundWorkers; }));
  for (int t = 0; t < kBackgroundWorkers; ++t) {
    EXPECT_TRUE(errs[t].ok()) << errs[t].message();
    EXPECT_EQ(Read(Path("stream" + std::to_string(t))), expect);
  }
}

TEST_F(FileIoTest, ANameNearTheLengthLimitCanBeReplacedAndKept) {
  // The loop adds 3 bytes at a time and stops at 83 * 3 = 249, and ".md" brings the name to 252,
  // just under Linux's limit of 255 bytes for a name.
  std::string name;
  while (name.size() < 249) name += "\xE5\x90\x8D";  // 名
  name += ".md";                                     // 252 bytes
  // Putting "." before and ".tmp-" after this name would already take 1 + 252 + 5 = 258 bytes, so
  // the temporary name can't hold all of it. The write succeeds only if that name is shortened.
  ASSERT_TRUE(WriteFileAtomic(Path(name), "one").ok());
  ASSERT_TRUE(WriteFileAtomic(Path(name), "two").ok());
  EXPECT_EQ(Read(Path(name)), "two");
  EXPECT_EQ(List(dir_), std::vector<std::string>{name});
  ASSERT_TRUE(WritePrivateFile(Path(name), "three").ok());
  EXPECT_EQ(Read(Path(name)), "three");
}

TEST_F(FileIoTest, TemporaryFileIsBesideTargetAndCreatedExclusively) {
  // One recorded call of open, kept with its arguments so that the checks can run after both
  // writes are done.
  struct Opened {
    std::string path;
    int flags;
    mode_t mode;
  };
  std::vector<Opened> opened;
  // A copy of the real file system with only `open` replaced. The replacement calls
  // DefaultFileSystem() itself; going through CurrentFileSystem() would lead back to the spy and
  // never end.
  FileSystem spy = DefaultFileSystem();
  spy.open = [&](const std::string& path, int flags, mode_t mode) {
    opened.push_back({path, flags, mode});
    return DefaultFileSystem().open(path, flags, mode);
  };
  ScopedFileSystemOverride use(spy);

  ASSERT_TRUE(WriteFileAtomic(Path("a.md"), "x", 0640).ok());
  ASSERT_TRUE(WritePrivateFile(Path("secret.json"), "y").ok());

  // Both targets are new, so there is no old file to hold and each write opens just its temporary
  // file. A target that already existed could add an open.
  ASSERT_EQ(opened.size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // full path in the prefix also proves that the temporary is in the target's folder, where a
  // rename can't cross file systems.
  EXPECT_EQ(opened[0].path.rfind(Path(".a.md.tmp-"), 0), 0u) << opened[0].path;
  // The private write's temporary name has a fixed prefix and doesn't show the name of the target.
  EXPECT_EQ(opened[1].path.rfind(Path(".private-"), 0), 0u) << opened[1].path;
  EXPECT_NE(opened[0].path, opened[1].path);
  // Together the two flags make open fail when the name is taken, even by a symbolic link, so a
  // write can't land in a file that something else put there.
  for (const Opened& o : opened) EXPECT_TRUE((o.flags & O_CREAT) && (o.flags & O_EXCL)) << o.path;
  EXPECT_EQ(opened[0].mode, 0640u);
  // The mode is given at creation, so the private text is never in a file with wider permissions,
  // not even before the rename.
  EXPECT_EQ(opened[1].mode, 0600u);
}

// Whatever step fails, the old file is byte-identical, no temporary file is
// left behind, no descriptor leaks, and the error names the file and cause.
TEST_F(FileIoTest, FailedWriteLeavesOldFileUntouched) {
  using Op = FaultyFileSystem::Op;
  // One way to break a write: `arm` prepares a new fake, and `want_errno` must come out of the
  // returned error unchanged.
  struct Case {
    const char* name;
    void (*arm)(FaultyFileSystem&);
    int want_errno;
  };
  const Case cases[] = {
      {"rename fails", [](FaultyFileSystem& f) { f.FailNthRename(1, EIO); }, EIO},
      {"disk full mid-write", [](FaultyFileSystem& f) { f.FailWritesAfter(100, ENOSPC); }, ENOSPC},
      {"fsync fails", [](FaultyFileSystem& f) { f.FailFsync(EIO); }, EIO},
      {"close fails", [](FaultyFileSystem& f) { f.FailAlways(Op::kClose, EIO); }, EIO},
      {"create fails", [](FaultyFileSystem& f) { f.FailNth(Op::kOpen, 1, EACCES); }, EACCES},
  };
  // Holds a NUL and a 0xff byte with the length given, so the comparison afterwards covers bytes
  // that handling as C strings or as text would damage.
  const std::string old_content("old content\n\0\xff tail", 18);
  // 64 KiB is far more than the 100 bytes allowed in the "disk full" case. There the fake cuts a
  // write to 100 bytes, and the next one fails with ENOSPC while the temporary file is partly
  // written.
  const std::string new_content(64 * 1024, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path("a.md");
    ASSERT_TRUE(WriteFileAtomic(p, old_content).ok());
    // Taken after the old file is written and before the fault, so a descriptor left open on the
    // failing path shows as a higher count.
    const int fds = OpenFds();

    FaultyFileSystem fake;
    c.arm(fake);
    Error err;
    {
      ScopedFileSystemOverride use(fake.fs());
      // `err` lives outside the block so that the override is gone before the checks; the reads
      // that judge the result then can't meet the armed fault.
      err = WriteFileAtomic(p, new_content);
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrnoOf(err), c.want_errno) << err.message();
    // The message names the target the caller gave and not the temporary file, whichever step
    // failed.
    EXPECT_EQ(err.message().rfind("write " + p + ": ", 0), 0u) << err.message();
    EXPECT_EQ(Read(p), old_content);
    EXPECT_EQ(List(dir_), std::vector<std::string>{"a.md"});
    EXPECT_EQ(OpenFds(), fds);
  }
}

TEST_F(FileIoTest, DiskFullIsRecognisable) {
  FaultyFileSystem fake;
  // With no bytes allowed, the first write that isn't empty gets the default error, ENOSPC.
  fake.FailWritesAfter(0);
  ScopedFileSystemOverride use(fake.fs());
  Error err = WriteFileAtomic(Path("a.md"), "data");
  // Callers can test for a full disk with the named error, without looking at errno; the next
  // check makes sure that it isn't taken for another one.
  EXPECT_TRUE(IsError(err, kErrNoSpace)) << err.message();
  EXPECT_FALSE(IsError(err, kErrNotExist));
}

TEST_F(FileIoTest, ShortAndInterruptedWritesStillWriteEverything) {
  FaultyFileSystem fake;
  // Makes the writer loop: each call takes at most 7 bytes, so it must go on from where the last
  // call stopped. The 3 interrupted calls come first and must be repeated without skipping data.
  fake.ShortWrites(7);
  fake.InterruptWrites(3);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  {
    ScopedFileSystemOverride use(fake.fs());
    ASSERT_TRUE(WriteFileAtomic(Path("a.md"), data).ok());
  }
  EXPECT_EQ(Read(Path("a.md")), data);
  // At 7 bytes each, 1000 bytes need 143 calls, and the 3 interrupted ones are counted too, making
  // 146. The bound is 1000 / 7 + 3 = 142 + 3 = 145, so a writer that ignored short writes would
  // fall far below it.
  EXPECT_GE(fake.calls(FaultyFileSystem::Op::kWrite), 1000 / 7 + 3);
}

TEST_F(FileIoTest, FolderSyncFailureAfterRenameIsReported) {
  // The rename has happened: the new content is in place, but the caller
  // must hear that it may not survive a crash.
  const std::string p = Path("a.md");
  // Written before the fake exists, so the folder sync of this first write succeeds.
  ASSERT_TRUE(WriteFileAtomic(p, "old").ok());
  FaultyFileSystem fake;
  fake.FailDirFsync(EIO);
  Error err;
  {
    ScopedFileSystemOverride use(fake.fs());
    err = WriteFileAtomic(p, "new");
  }
  // Only the folder sync is set to fail, so EIO must come from there. An error from a write
  // therefore doesn't mean that the target still has its old text.
  EXPECT_EQ(ErrnoOf(err), EIO) << err.message();
  EXPECT_EQ(Read(p), "new");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"a.md"});
}

TEST_F(FileIoTest, StagedAndStreamedWritesTouchTheTargetOnlyWhenCommitted) {
  const std::string p = Path("a.md");
  ASSERT_TRUE(WriteFileAtomic(p, "old").ok());
  {
    // Staged but dropped: the target keeps its text, no temporary stays.
    Result<StagedFile> staged = StageFileAtomic(p, "dropped");
    // A stage that failed would also leave the target alone, so success is checked first;
    // otherwise the drop below would prove nothing.
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_EQ(Read(p), "old");
  }
  EXPECT_EQ(List(dir_), std::vector<std::string>{"a.md"});
  Result<StagedFile> staged = StageFileAtomic(p, "staged");
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(Read(p), "old");
  // Until this call the new text is only in the temporary file; committing puts it in the target's
  // place.
  ASSERT_TRUE(staged->Commit().ok());
  EXPECT_EQ(Read(p), "staged");
  EXPECT_FALSE(staged->Commit().ok());  // once only

  // Streamed content: the pieces in order, across slices of the disk hint;
  // a producer that fails, or a write that fails, leaves the target alone.
  std::string expect;
  // Adds to `expect` only what the sink accepted, and does so on each run. Running it again
  // appends a second copy, so `expect` matches the file only after the first run.
  const ContentProducer pieces = [&](const ContentSink& write) -> Error {
    for (int i = 0; i < 3000; ++i) {
      // Sizes run from 1000 to 1006 bytes, so pieces don't line up with slice borders. All 3000
      // come to 3,008,994 bytes, a little under 3 MiB.
      const std::string piece(1000 + i % 7, static_cast<char>('a' + i % 26));
      if (Error err = write(piece)) return err;
      expect += piece;
    }
    return Error();
  };
  ASSERT_TRUE(WriteFileAtomicFrom(p, pieces).ok());
  EXPECT_EQ(Read(p), expect);
  const ContentProducer failing = [](const ContentSink& write) -> Error {
    if (Error err = write("half")) return err;
    // The sink has taken "half" by now, so the write must throw away data it already has and pass
    // on the producer's own text after the "write <path>: " prefix.
    return Error::New("producer gave up");
  };
  EXPECT_EQ(WriteFileAtomicFrom(p, failing).message(), "write " + p + ": producer gave up");
  // The same once several slices have gone to the file.
  const ContentProducer failing_late = [&](const ContentSink& write) -> Error {
    if (Error err = pieces(write)) return err;
    return Error::New("producer gave up");
  };
  // Copied now because failing_late runs `pieces` again, which makes `expect` longer while the
  // file must stay as it was.
  const std::string committed = expect;
  EXPECT_EQ(WriteFileAtomicFrom(p, failing_late).message(), "write " + p + ": producer gave up");
  EXPECT_EQ(Read(p), committed);
  {
    // (A write's error may reach the producer some pieces late.)
    FaultyFileSystem fake;
    // Fails almost at once, so the error arises while most of the pieces are still to come.
    fake.FailWritesAfter(10, ENOSPC);
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_EQ(ErrnoOf(WriteFileAtomicFrom(p, pieces)), ENOSPC);
    // Sets a new budget of 2,097,152 bytes, less than the 3,008,994 produced, so this time the
    // failure comes after a good part of the file has been written.
    fake.FailWritesAfter(size_t{2} << 20, ENOSPC);
    EXPECT_EQ(ErrnoOf(WriteFileAtomicFrom(p, pieces)), ENOSPC);
  }
  EXPECT_EQ(Read(p), committed);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"a.md"});
}

TEST_F(FileIoTest, SeveralFilesShareOneFolderSync) {
  using Op = FaultyFileSystem::Op;
  const std::string blob = Path("1.gz"), index = Path("index.json");
  ASSERT_TRUE(WriteFileAtomic(index, "old index").ok());
  // The order matters: files are renamed in the order given, so a failure part way leaves the
  // earlier ones new and the later ones old.
  const AtomicFile both[] = {{blob, "blob"}, {index, "new index"}};
  {
    FaultyFileSystem fake;
    ScopedFileSystemOverride use(fake.fs());
    ASSERT_TRUE(WriteFilesAtomic(both).ok());
    EXPECT_EQ(fake.calls(Op::kFsync), 2);
    // Both files are in one folder, and one sync of it after the renames covers both, while each
    // file's content needs an fsync of its own.
    EXPECT_EQ(fake.calls(Op::kFsyncDir), 1);
  }
  EXPECT_EQ(Read(blob), "blob");
  EXPECT_EQ(Read(index), "new index");

  // A flush that fails before any rename touches nothing and leaves no
  // temporary file; a rename that fails after the first leaves the first
  // file new and the second old.
  ASSERT_TRUE(WriteFileAtomic(index, "old index").ok());
  ::unlink(blob.c_str());
  {
    FaultyFileSystem fake;
    // The first file has been flushed when the second flush fails. Neither may have been renamed
    // yet, so the listing below shows no 1.gz.
    fake.FailNth(Op::kFsync, 2, EIO);
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_EQ(ErrnoOf(WriteFilesAtomic(both)), EIO);
  }
  EXPECT_EQ(List(dir_), std::vector<std::string>{"index.json"});
  EXPECT_EQ(Read(index), "old index");
  {
    FaultyFileSystem fake;
    fake.FailNthRename(2, EIO);
    ScopedFileSystemOverride use(fake.fs());
    Error err = WriteFilesAtomic(both);
    // The error names the file whose rename failed, here the second, which tells the caller how
    // far the group got.
    EXPECT_EQ(err.message().rfind("write " + index + ": ", 0), 0u) << err.message();
  }
  // 1.gz stays in place: the group as a whole isn't undone. A caller should put the file that
  // refers to the others last, as the index is here.
  EXPECT_EQ((List(dir_)), (std::vector<std::string>{"1.gz", "index.json"}));
  EXPECT_EQ(Read(index), "old index");

  const AtomicFile apart[] = {{blob, "a"}, {Path("sub/x"), "b"}};
  // "sub" was never made, yet the result is EXDEV and not ENOENT, so the different folders are
  // noticed before anything is opened there.
  EXPECT_EQ(ErrnoOf(WriteFilesAtomic(apart)), EXDEV);
}

TEST_F(FileIoTest, AtomicWriteNeedsAnExistingFolder) {
  // The atomic write doesn't make folders, unlike WritePrivateFile; a caller that needs one calls
  // EnsureDir first.
  Error err = WriteFileAtomic(Path("missing/a.md"), "x");
  EXPECT_TRUE(IsError(err, kErrNotExist)) << err.message();
  EXPECT_FALSE(FileExists(Path("missing")));

  // A path ending in a slash has no file name, and neither does the empty path. Both must fail
  // without leaving a temporary file in the folder.
  EXPECT_FALSE(WriteFileAtomic(Path("a.md") + "/", "x").ok());
  EXPECT_FALSE(WriteFileAtomic("", "x").ok());
  EXPECT_TRUE(List(dir_).empty());
}

TEST_F(FileIoTest, EnsureDirCreatesParents) {
  const std::string deep = Path("a/b/c");
  // The mode goes to each folder that has to be made, not only to the last one, which the check on
  // "a" shows.
  ASSERT_TRUE(EnsureDir(deep, 0750).ok());
  EXPECT_TRUE(IsDir(deep));
  EXPECT_EQ(Mode(Path("a")), 0750u);
  EXPECT_EQ(Mode(deep), 0750u);
  EXPECT_TRUE(EnsureDir(deep, 0750).ok());          // already there
  EXPECT_TRUE(EnsureDir(Path("a/b/"), 0750).ok());  // trailing slash

  ASSERT_TRUE(WriteFileAtomic(Path("file"), "x").ok());
  Error err = EnsureDir(Path("file/sub"), 0755);
  // A plain file in the middle of the path can't hold a folder, so the cause is ENOTDIR.
  EXPECT_EQ(ErrnoOf(err), ENOTDIR) << err.message();
  // mkdir reports EEXIST for an existing file just as for a folder. EnsureDir has to tell them
  // apart: a folder is success, a file is ENOTDIR.
  EXPECT_EQ(ErrnoOf(EnsureDir(Path("file"), 0755)), ENOTDIR);
}

TEST_F(FileIoTest, PrivateFileIsOwnerOnly) {
  // Missing folders are made 0700.
  const std::string p = Path("cfg/keys/token");
  // Neither "cfg" nor "cfg/keys" exists yet, so this one call has to make both and then the file.
  ASSERT_TRUE(WritePrivateFile(p, "s3cret").ok());
  EXPECT_EQ(Read(p), "s3cret");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Mode(Path("cfg/keys")), 0700u);
  EXPECT_EQ(Mode(Path("cfg")), 0700u);

  // An existing open folder is tightened; an existing open file replaced.
  ASSERT_TRUE(EnsureDir(Path("open"), 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(Path("open/token"), "old", 0644).ok());
  ASSERT_TRUE(WritePrivateFile(Path("open/token"), "new").ok());
  // The folder was made with 0755 above, so 0700 shows that the write changed a folder that was
  // already there; callers shouldn't point it at a folder that others need to read.
  EXPECT_EQ(Mode(Path("open")), 0700u);
  EXPECT_EQ(Mode(Path("open/token")), 0600u);
  EXPECT_EQ(Read(Path("open/token")), "new");
  EXPECT_EQ(List(Path("open")), std::vector<std::string>{"token"});
}

TEST_F(FileIoTest, PrivateFileLeavesSymlinkedFolderModeAlone) {
  ASSERT_TRUE(EnsureDir(Path("shared"), 0755).ok());
  ASSERT_EQ(::symlink(Path("shared").c_str(), Path("link").c_str()), 0);
  ASSERT_TRUE(WritePrivateFile(Path("link/token"), "x").ok());
  // Reached through a link, the folder keeps 0755, where the same folder named directly would be
  // set to 0700. The file inside gets 0600 either way.
  EXPECT_EQ(Mode(Path("shared")), 0755u);
  EXPECT_EQ(Mode(Path("shared/token")), 0600u);
}

TEST_F(FileIoTest, PrivateFileFailureLeavesNoTemporary) {
  const std::string p = Path("token");
  ASSERT_TRUE(WritePrivateFile(p, "old").ok());
  FaultyFileSystem fake;
  // The rename is the last step before the new text takes effect, so at this point a complete
  // temporary file exists and has to be cleaned up.
  fake.FailNthRename(1, EIO);
  {
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_EQ(ErrnoOf(WritePrivateFile(p, "new")), EIO);
  }
  EXPECT_EQ(Read(p), "old");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"token"});
}

// The same contract with renameat2 and with the link + unlink fallback.
TEST_F(FileIoTest, RenameNoReplace) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "link fallback" : "renameat2");
    // Each round needs an empty folder at the same path: files left by the first would change the
    // second. Making dir_ again also keeps Path and TearDown valid.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(EnsureDir(dir_, 0700).ok());
    FaultyFileSystem fake;
    // rename_noreplace then reports ENOSYS, which is the sign to fall back to link and unlink.
    if (fallback) fake.NoRenameat2();
    ScopedFileSystemOverride use(fake.fs());

    ASSERT_TRUE(WriteFileAtomic(Path("from"), "from").ok());
    ASSERT_TRUE(WriteFileAtomic(Path("to"), "to").ok());
    Error err = RenameNoReplace(Path("from"), Path("to"));
    // Refusing to replace is the point of this function; both files must keep their text, in the
    // fallback as well, where link itself fails on an existing name.
    EXPECT_TRUE(IsError(err, kErrExist)) << err.message();
    EXPECT_EQ(err.message(), "rename " + Path("from") + " " + Path("to") + ": file exists");
    EXPECT_EQ(Read(Path("from")), "from");
    EXPECT_EQ(Read(Path("to")), "to");

    ASSERT_TRUE(RenameNoReplace(Path("from"), Path("new")).ok());
    EXPECT_FALSE(FileExists(Path("from")));
    EXPECT_EQ(Read(Path("new")), "from");
    // link may be used only when the kernel call is missing. The first round therefore needs a
    // kernel and file system that support renameat2, or it fails here.
    EXPECT_EQ(fake.calls(FaultyFileSystem::Op::kLink) > 0, fallback);

    EXPECT_TRUE(IsError(RenameNoReplace(Path("gone"), Path("other")), kErrNotExist));
  }
}

TEST_F(FileIoTest, RenameFallbackUndoesLinkWhenUnlinkFails) {
  ASSERT_TRUE(WriteFileAtomic(Path("from"), "data").ok());
  FaultyFileSystem fake;
  fake.NoRenameat2();
  // Only the first unlink fails, the one that should remove the old name after the link was made.
  // The next one must work, because undoing the link is itself an unlink.
  fake.FailNth(FaultyFileSystem::Op::kUnlink, 1, EACCES);
  ScopedFileSystemOverride use(fake.fs());
  EXPECT_TRUE(IsError(RenameNoReplace(Path("from"), Path("to")), kErrPermission));
  // One name is left, the original. Without the undo, the file would be there under both names
  // after a call that reported failure.
  EXPECT_EQ(List(dir_), std::vector<std::string>{"from"});
  EXPECT_EQ(Read(Path("from")), "data");
}

TEST_F(FileIoTest, RenameReplacesAndAFailedOneTouchesNeither) {
  ASSERT_TRUE(EnsureDir(Path("sub"), 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(Path("from"), "from").ok());
  ASSERT_TRUE(WriteFileAtomic(Path("sub/to"), "to").ok());
  FaultyFileSystem fake;
  // Installed after the setup, so neither the setup's renames nor its folder syncs count below.
  ScopedFileSystemOverride use(fake.fs());

  fake.FailNthRename(1, EIO);
  Error err = Rename(Path("from"), Path("sub/to"));
  EXPECT_EQ(ErrnoOf(err), EIO) << err.message();
  EXPECT_EQ(err.message(), "rename " + Path("from") + " " + Path("sub/to") + ": input/output error");
  EXPECT_EQ(Read(Path("from")), "from");
  EXPECT_EQ(Read(Path("sub/to")), "to");

  // The counter has no reset, so the successful rename is measured as a difference from here,
  // whatever the failed one did.
  const int syncs = fake.calls(FaultyFileSystem::Op::kFsyncDir);
  ASSERT_TRUE(Rename(Path("from"), Path("sub/to")).ok());
  EXPECT_FALSE(FileExists(Path("from")));
  EXPECT_EQ(Read(Path("sub/to")), "from");
  EXPECT_EQ(fake.calls(FaultyFileSystem::Op::kFsyncDir) - syncs, 2);  // both folders

  EXPECT_TRUE(IsError(Rename(Path("gone"), Path("other")), kErrNotExist));
}

// Files, empty folders and trees, each removal through the seam.
TEST_F(FileIoTest, RemovalsGoThroughTheSeam) {
  // A tree with a link to a folder outside it: the link goes, never what
  // it leads to.
  ASSERT_TRUE(EnsureDir(Path("tree/a/b"), 0755).ok());
  ASSERT_TRUE(EnsureDir(Path("outside"), 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(Path("tree/top.md"), "x").ok());
  ASSERT_TRUE(WriteFileAtomic(Path("tree/a/b/deep.md"), "x").ok());
  ASSERT_TRUE(WriteFileAtomic(Path("outside/keep.md"), "keep").ok());
  // A removal that followed this link would delete outside/keep.md, which is read again after the
  // tree is gone.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/a/link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(Path("file"), "x").ok());
  ASSERT_TRUE(EnsureDir(Path("empty"), 0755).ok());

  FaultyFileSystem fake;
  ScopedFileSystemOverride use(fake.fs());

  fake.FailNth(FaultyFileSystem::Op::kRemoveTree, 1, EACCES);
  Error err = RemoveTree(Path("tree"));
  EXPECT_TRUE(IsError(err, kErrPermission)) << err.message();
  EXPECT_EQ(err.message(), "remove " + Path("tree") + ": permission denied");
  // The fault stops the call before it reaches the real file system, so even the deepest file must
  // still be there.
  EXPECT_TRUE(FileExists(Path("tree/a/b/deep.md")));

  ASSERT_TRUE(RemoveTree(Path("tree")).ok());
  EXPECT_FALSE(FileExists(Path("tree")));
  EXPECT_EQ(Read(Path("outside/keep.md")), "keep");
  // A path that is already gone counts as success, so a removal can be repeated after a partial
  // failure.
  EXPECT_TRUE(RemoveTree(Path("tree")).ok());  // gone already
  ASSERT_TRUE(RemoveTree(Path("file")).ok());  // a plain file
  EXPECT_FALSE(FileExists(Path("file")));
  // Four RemoveTree calls have been made, but just the failed one and the successful one on "tree"
  // reached remove_tree. The missing path and the plain file were settled without it.
  EXPECT_EQ(fake.calls(FaultyFileSystem::Op::kRemoveTree), 2);  // the file went by unlink

  // This error comes from the real rmdir, as nothing is armed yet: the folder still holds keep.md,
  // and RemoveDir doesn't empty it.
  EXPECT_EQ(ErrnoOf(RemoveDir(Path("outside"))), ENOTEMPTY);
  // The count runs from now and not from the start: the call above was rmdir number 1, so number 2
  // is the one to fail, and number 3 below works again.
  fake.FailNth(FaultyFileSystem::Op::kRmdir, 1, EIO);
  EXPECT_EQ(ErrnoOf(RemoveDir(Path("empty"))), EIO);
  EXPECT_TRUE(IsDir(Path("empty")));
  ASSERT_TRUE(RemoveDir(Path("empty")).ok());
  EXPECT_FALSE(FileExists(Path("empty")));

  // A missing file is success here too. Its unlink can't use up the fault armed on the next line,
  // since that is counted from the moment it is armed.
  EXPECT_TRUE(RemoveFile(Path("missing")).ok());
  fake.FailNth(FaultyFileSystem::Op::kUnlink, 1, EIO);
  err = RemoveFile(Path("outside/keep.md"));
  EXPECT_EQ(err.message(), "remove " + Path("outside/keep.md") + ": input/output error");
  ASSERT_TRUE(RemoveFile(Path("outside/keep.md")).ok());
  EXPECT_EQ(List(Path("outside")), std::vector<std::string>{});
}

TEST_F(FileIoTest, ReadFileLimit) {
  const std::string p = Path("data");
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x')).ok());
  struct Case {
    size_t limit;
    bool ok;
  };
  // The file has 100 bytes. The limit is inclusive, so 100 passes while 99 fails on the size from
  // fstat; 0 allows only an empty file and doesn't mean "no limit".
  for (Case c : {Case{100, true}, Case{1000, true}, Case{99, false}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    Result<std::string> r = ReadFile(p, c.limit);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r->size(), 100u);
    } else {
      EXPECT_TRUE(IsError(r.error(), kErrFileTooLarge));
      EXPECT_NE(r.error().message().find(p), std::string::npos) << r.error().message();
    }
  }
  // Files that report no size are held to the limit while reading.
  EXPECT_TRUE(IsError(ReadFile("/proc/self/status", 10).error(), kErrFileTooLarge));
  // Such files report a size of 0 and pass the first check, so the small limit above was caught on
  // the bytes read. Without it the whole file comes back, although the reported size said nothing
  // was there.
  EXPECT_TRUE(ReadFile("/proc/self/status").ok());
}

TEST_F(FileIoTest, ReadFileErrors) {
  Result<std::string> missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + Path("nope") + ": no such file or directory");
  EXPECT_TRUE(IsError(missing.error(), kErrNotExist));
  // Opening a folder for reading succeeds, so the error comes from the look at the open descriptor
  // and is given as EISDIR instead of the general "not regular" error.
  EXPECT_EQ(ErrnoOf(ReadFile(dir_).error()), EISDIR);
  // A pipe without a writer and an endless device fail at once instead of
  // holding the reader.
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  // The open doesn't block, so the pipe gives a descriptor at once without a writer, and the type
  // check then refuses both before any read.
  for (const std::string& p : {Path("pipe"), std::string("/dev/zero")}) {
    Result<std::string> r = ReadFile(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_TRUE(IsError(r.error(), kErrNotRegular)) << r.error().message();
  }
}

// A fault staged on one path fails the reads of that path alone, with its
// errno, and leaves no descriptor open.
TEST_F(FileIoTest, ReadFaultsStagedOnOnePath) {
  ASSERT_TRUE(EnsureDir(Path("sub"), 0755).ok());
  // Each file holds its own name as its text, so reading the wrong file would show in the
  // comparison.
  for (const char* name : {"bad", "good", "sub/x"}) ASSERT_TRUE(WriteFileAtomic(Path(name), name).ok());
  using Op = FaultyFileSystem::Op;
  // A read, the operation that is made to fail under it, and the exact error text, whose first
  // word tells which step of the read failed.
  struct Case {
    Op op;
    const char* path;
    std::string text;  // what the failure reads as
    std::function<Error()> read;
  };
  const Case cases[] = {
      {Op::kRead, "bad", "read " + Path("bad") + ": input/output error", [&] { return ReadFile(Path("bad")).error(); }},
      {Op::kFstat, "bad", "stat " + Path("bad") + ": input/output error",
       [&] { return ReadFile(Path("bad")).error(); }},
      {Op::kOpen, "bad", "open " + Path("bad") + ": input/output error", [&] { return ReadFile(Path("bad")).error(); }},
      {Op::kReadDir, "sub", "read " + Path("sub") + ": input/output error",
       [&] { return ReadDir(Path("sub")).error(); }},
      {Op::kRealpath, "sub", "realpath " + Path("sub") + ": input/output error",
       [&] { return RealPath(Path("sub")).error(); }},
  };
  const int fds = OpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FaultyFileSystem fake;
    // Armed before any open: the fake notes which path a descriptor belongs to only while a path
    // fault is armed, and the kRead and kFstat cases depend on that note.
    fake.FailPath(c.op, Path(c.path), EIO);
    ScopedFileSystemOverride use(fake.fs());
    const Error err = c.read();
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(ErrnoOf(err), EIO);
    // The other paths read as ever.
    EXPECT_EQ(Read(Path("good")), "good");
    // Faults match the exact path, so a folder that can't be listed doesn't stop the reading of a
    // file inside it.
    EXPECT_EQ(Read(Path("sub/x")), "sub/x");
    Result<std::vector<DirEntry>> top = ReadDir(dir_);
    ASSERT_TRUE(top.ok());
    // "bad", "good" and "sub" are the three; "." and ".." aren't reported as entries.
    EXPECT_EQ(top->size(), 3u);
    EXPECT_TRUE(RealPath(dir_).ok());
  }
  // In the kRead and kFstat cases the file was already open when the call failed, so this shows
  // that ReadFile closes it on the error paths too.
  EXPECT_EQ(OpenFds(), fds);
  // Disarmed, the path reads again.
  FaultyFileSystem fake;
  fake.FailPath(Op::kStat, Path("bad"), EIO);
  // An error of 0 removes the fault, so the stat below reaches the real file.
  fake.FailPath(Op::kStat, Path("bad"), 0);
  ScopedFileSystemOverride use(fake.fs());
  EXPECT_TRUE(IsDir(Path("sub")));
  struct stat st;
  EXPECT_EQ(CurrentFileSystem().stat(Path("bad"), &st), 0);
}

// The looks relative to an open folder: a link is not entered, a folder
// lists again from its start, and a fault staged on a path fails the
// relative look that stands for it (of its own kind or of its path twin).
TEST_F(FileIoTest, ReadsRelativeToAnOpenFolder) {
  ASSERT_TRUE(EnsureDir(Path("sub"), 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(Path("sub/x"), "x").ok());
  ASSERT_EQ(::symlink(Path("sub").c_str(), Path("lnk").c_str()), 0);
  using Op = FaultyFileSystem::Op;
  const int fds = OpenFds();
  struct Case {
    Op op;
    const char* path;
    // Given the descriptors of the top folder and of "sub"; returns a descriptor or 0 on success
    // and a negative errno on failure, as the seam's calls do.
    int (*look)(FileSystem& fs, int top, int sub);  // the one look that fails
  };
  const Case cases[] = {
      {Op::kOpen, "sub", [](FileSystem& fs, int top, int) { return fs.openat(top, "sub", O_RDONLY | O_DIRECTORY); }},
      {Op::kReadDir, "sub",
       [](FileSystem& fs, int, int sub) {
         std::vector<DirEntry> out;
         return fs.read_dir_fd(sub, &out);
       }},
      {Op::kReadDirFd, "sub",
       [](FileSystem& fs, int, int sub) {
         std::vector<DirEntry> out;
         return fs.read_dir_fd(sub, &out);
       }},
      {Op::kLstat, "sub/x",
       [](FileSystem& fs, int, int sub) {
         struct stat st;
         return fs.fstatat(sub, "x", &st, AT_SYMLINK_NOFOLLOW);
       }},
      {Op::kStat, "sub/x",
       [](FileSystem& fs, int, int sub) {
         struct stat st;
         return fs.fstatat(sub, "x", &st, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FaultyFileSystem fake;
    fake.FailPath(c.op, Path(c.path), EIO);
    // Called directly and not installed as an override, because the test is about the seam's own
    // calls and not about the helpers above them.
    FileSystem fs = fake.fs();
    // Opened after the fault is armed, so the fake knows the path of `top` and can turn "sub"
    // relative to it into the full path on which the fault is staged.
    const int top = fs.open(dir_, O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(top, 0);
    const int sub = fs.openat(top, "sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // A fault on opening "sub" strikes the openat just made, its relative twin. There is no `sub`
    // to look into, so this case ends here without using its `look`.
    if (c.op == Op::kOpen) {
      EXPECT_EQ(sub, -EIO);
      fs.close(top);
      continue;
    }
    ASSERT_GE(sub, 0);
    // For "x" below `sub` the fake builds the path dir_ + "/sub/x". The flag picks the twin: with
    // AT_SYMLINK_NOFOLLOW a kLstat fault applies, without it a kStat one.
    EXPECT_EQ(c.look(fs, top, sub), -EIO);
    // The other looks go on as ever: the folders list (twice over), the
    // link is told apart and never entered.
    for (int round = 0; round < 2; ++round) {
      // A new vector each round, so the second listing has to be complete by itself; a folder left
      // at its end by the first would give nothing.
      std::vector<DirEntry> listed;
      ASSERT_EQ(fs.read_dir_fd(top, &listed), 0);
      std::vector<std::string> names;
      // Marks links with "@", so the comparison checks the reported type as well as the name.
      for (const DirEntry& e : listed) names.push_back(e.name + (e.type == DT_LNK ? "@" : ""));
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"lnk@", "sub"}));
    }
    struct stat st;
    EXPECT_EQ(fs.fstatat(top, "lnk", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs.openat(top, "lnk", O_RDONLY | O_DIRECTORY | O_NOFOLLOW), -ENOTDIR);  // a link is no folder
    // In the kLstat case this look is the one that fails. In the kStat case it must succeed on the
    // same file, since a fault on stat doesn't reach a look that doesn't follow links.
    if (c.op != Op::kLstat) {
      EXPECT_EQ(fs.fstatat(sub, "x", &st, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    fs.close(sub);
    fs.close(top);
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST(FileIoErrnoTest, ErrorsReadLikeGoAndKeepTheirErrno) {
  struct Case {
    int err;
    // A reference to the shared error object itself, which is what IsError is asked about below.
    const Error& sentinel;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, kErrNotExist, "no such file or directory"},
      {EEXIST, kErrExist, "file exists"},
      {EACCES, kErrPermission, "permission denied"},
      {ENOSPC, kErrNoSpace, "no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = ErrnoError("open /x/y", c.err);
    EXPECT_EQ(e.message(), std::string("open /x/y: ") + c.text);
    EXPECT_EQ(c.sentinel.message(), c.text);
    // Wrapping with %w adds text in front, and both the named error and the errno must still be
    // found through it.
    Error wrapped = Errorf("load vault: %w", e);
    EXPECT_TRUE(IsError(wrapped, c.sentinel));
    EXPECT_EQ(ErrnoOf(wrapped), c.err);
    for (const Case& other : cases) {
      // Skips the row itself by address. The others must not match, so an error belongs to exactly
      // one of the four named ones.
      if (&other != &c) {
        EXPECT_FALSE(IsError(wrapped, other.sentinel)) << other.text;
      }
    }
  }
  // EIO has no named error in the table above, yet it keeps its text and its errno.
  EXPECT_EQ(ErrnoError("read /x", EIO).message(), "read /x: input/output error");
  EXPECT_EQ(ErrnoOf(ErrnoError("read /x", EIO)), EIO);
  // Same text, different record: not an errno error.
  EXPECT_EQ(ErrnoOf(Error::New("no such file or directory")), 0);
  // A default Error is success, and ErrnoOf gives 0 for it, the same as for an error without an
  // errno; check ok() first to tell the two apart.
  EXPECT_EQ(ErrnoOf(Error()), 0);
}

TEST_F(FileIoTest, ExistsAndIsDir) {
  ASSERT_TRUE(WriteFileAtomic(Path("file"), "x").ok());
  ASSERT_TRUE(EnsureDir(Path("dir"), 0755).ok());
  ASSERT_EQ(::symlink(Path("dir").c_str(), Path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool exists;
    bool is_dir;
  };
  // The two looks differ on links: FileExists doesn't follow them and IsDir does. So "dangling"
  // exists, because the link itself is there, but is no folder, and "dirlink" is both.
  for (Case c : {Case{"file", true, false}, Case{"dir", true, true}, Case{"dirlink", true, true},
                 Case{"dangling", true, false}, Case{"missing", false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(Path(c.name)), c.exists);
    EXPECT_EQ(IsDir(Path(c.name)), c.is_dir);
  }
}

// --- Every change of a file under the service code passes the seam ---------

// `source` with its comments and its string and character literals blanked
// (line ends kept), so that what is looked for is found only in code.
std::string CodeOnly(std::string_view source) {
  std::string out(source);
  // Overwrites with spaces and removes nothing, so the result has the same length and the same
  // lines as the source, and line numbers found in it hold for the original.
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  // The cast matters: isalnum is undefined for the negative values that bytes above 127 have where
  // char is signed.
  const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t i = 0;
  // Each turn either steps over one ordinary character or finds the end of a comment or literal
  // starting at i and blanks it whole, so a "//" inside a string, or a quote inside a comment,
  // starts nothing.
  while (i < source.size()) {
    const std::string_view rest = source.substr(i);
    size_t end = i + 1;
    if (rest.starts_with("//")) {
      // Stops before the line end; on a last line without one the result is npos, which is cut to
      // the end of the text below.
      end = source.find('\n', i);
    } else if (rest.starts_with("/*")) {
      end = source.find("*/", i + 2);
      if (end != std::string_view::npos) end += 2;
    } else if (rest.starts_with("R\"") && (i == 0 || !word_char(source[i - 1]))) {
      // The delimiter is what lies between the quote and the first parenthesis. For
      // R"x(::unlink(p))x" it is x, so the literal ends at )x" and not at the first closing
      // parenthesis.
      const size_t open = source.find('(', i + 2);
      const std::string close = ")" + std::string(source.substr(i + 2, open - i - 2)) + "\"";
      end = open == std::string_view::npos ? open : source.find(close, open);
      if (end != std::string_view::npos) end += close.size();
    } else if (rest[0] == '"' || (rest[0] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(source[i - 1]))))) {
      // A quote after a digit separates digits (1'000) and opens nothing.
      end = i + 1;
      while (end < source.size() && source[end] != rest[0] && source[end] != '\n') end += source[end] == '\\' ? 2 : 1;
      // Steps past the closing quote, or past the line end where the literal isn't closed on its
      // line; blanking keeps that line end.
      ++end;
    } else {
      ++i;
      continue;
    }
    // Covers both an opening that is never closed, where end is npos, and an escape at the very
    // end, which can push it beyond the text.
    if (end == std::string_view::npos || end > source.size()) end = source.size();
    blank(i, end);
    i = end;
  }
  return out;
}

// The calls in `code` that rename, remove or create files or folders
// without the seam: "<line>: <text>" each.
std::vector<std::string> RawFileCalls(std::string_view source) {
  // Built once, since compiling it is costly. The character before a bare name may not be a word
  // character, ".", ">" or ":", so fs.unlink(p), files->rmdir(p) and renameInDir style names don't
  // match. std::remove isn't listed, so the algorithm used with erase passes.
  static const std::regex kRaw(
      // POSIX, called bare or as ::name (not a member, not another namespace's)
      R"re((?:^|[^\w.>:])(?:::)?(?:rename|renameat2?|unlink|unlinkat|rmdir|remove|link|linkat|symlink|symlinkat|)re"
      R"re(truncate|ftruncate|mkdir|mkdirat|chmod|fchmod|fchmodat)\s*\()re"
      // the C library's and std::filesystem's
      R"re(|\bstd::(?:rename|remove_all)\s*\()re"
      R"re(|\b(?:std::filesystem|fs)::(?:remove|remove_all|rename|copy|copy_file|create_directory|)re"
      R"re(create_directories|create_symlink|create_hard_link|resize_file|permissions)\s*\()re");
  std::vector<std::string> found;
  std::istringstream lines(CodeOnly(source));
  std::string line;
  // The expression is slow: only lines with one of its words are searched.
  static constexpr std::string_view kWords[] = {"rename", "unlink", "rmdir", "remove", "link", "truncate",
                                                "mkdir", "chmod", "copy", "create_", "permissions", "resize_file"};
  // Holds `line` by reference, so each use looks at the line just read.
  const auto has_word = [&](std::string_view w) { return line.find(w) != std::string::npos; };
  for (int number = 1; std::getline(lines, line); ++number) {
    // The word list is a filter in front of the expression: a call added to the expression needs a
    // word here that it contains, or its lines are skipped without notice.
    if (!std::any_of(std::begin(kWords), std::end(kWords), has_word)) continue;
    // Gives the line with its literals already blanked, under a number that starts at 1.
    if (std::regex_search(line, kRaw)) found.push_back(std::to_string(number) + ": " + line);
  }
  return found;
}

// The calls in `source` that read the file system without the seam: stat,
// lstat, a folder's listing, realpath, readlink and std::filesystem's
// looks. A call may stay raw where the comment just above it, or at its
// end, says it is "past the seam" and why. "<line>: <text>" each.
std::vector<std::string> RawReadCalls(std::string_view source) {
  // The POSIX names need an opening parenthesis after them, so "struct stat st" isn't a call. The
  // std::filesystem names need none, which also catches directory_iterator where it is used as a
  // type.
  static const std::regex kRaw(
      R"re((?:^|[^\w.>:])(?:::)?(?:stat|lstat|fstatat|opendir|fdopendir|readdir|scandir|realpath|readlink)\s*\()re"
      R"re(|\b(?:std::filesystem|fs)::(?:status|symlink_status|exists|is_directory|is_regular_file|is_symlink|)re"
      R"re(directory_iterator|recursive_directory_iterator|canonical|weakly_canonical|file_size|)re"
      R"re(last_write_time)\b)re");
  // The unblanked lines are kept as well, because the words that excuse a call are in comments,
  // which CodeOnly removes.
  std::vector<std::string> original;
  {
    std::istringstream lines{std::string(source)};
    for (std::string line; std::getline(lines, line);) original.push_back(line);
  }
  // Takes an index from 0. Looks at the call's own line, then upwards through the unbroken run of
  // // lines above it; the first line of any other kind ends the search, so a comment further up
  // excuses nothing.
  const auto says_why = [&](size_t index) {
    const auto marked = [](const std::string& line) {
      return line.find("past the seam") != std::string::npos || line.find("Past the seam") != std::string::npos;
    };
    if (marked(original[index])) return true;
    // Tests k before lowering it, so the body sees index - 1 down to 0, and a call on the first
    // line has nothing above it.
    for (size_t k = index; k-- > 0;) {
      const std::string_view line = utf8::TrimSpace(original[k]);
      if (!line.starts_with("//")) return false;
      if (marked(original[k])) return true;
    }
    return false;
  };
  // The expression is slow: only lines with one of its words are searched.
  static constexpr std::string_view kWords[] = {"stat", "dir",       "realpath",  "readlink",       "exists",
                                                "is_",  "canonical", "file_size", "last_write_time"};
  std::vector<std::string> found;
  std::istringstream lines(CodeOnly(source));
  std::string line;
  const auto has_word = [&](std::string_view w) { return line.find(w) != std::string::npos; };
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!std::any_of(std::begin(kWords), std::end(kWords), has_word)) continue;
    // The number counts from 1 and `original` from 0. The two agree because CodeOnly keeps every
    // line end.
    if (std::regex_search(line, kRaw) && !says_why(static_cast<size_t>(number) - 1)) {
      found.push_back(std::to_string(number) + ": " + line);
    }
  }
  return found;
}

TEST(FileIoSeamTest, TheReadScanFindsRawReadsUnlessTheySayWhy) {
  struct Case {
    const char* source;
    bool raw;
  };
  // The later rows fix how far an excuse reaches: a comment of two lines counts by its first, a
  // note at the line's end counts, and one with code between it and the call doesn't.
  const Case cases[] = {
      {"if (::stat(p.c_str(), &st) != 0) {}", true},
      {"  lstat(path.c_str(), &st);", true},
      {"DIR* d = ::opendir(dir.c_str());", true},
      {"while (dirent* e = ::readdir(d)) {", true},
      {"char* r = ::realpath(p.c_str(), nullptr);", true},
      {"for (auto& e : std::filesystem::directory_iterator(dir, ec)) {", true},
      {"if (fs::exists(p)) {}", true},
      {"CurrentFileSystem().stat(p, &st);", false},
      {"fs.lstat(p, &st); files->read_dir(p, &out);", false},
      {"struct stat st {};", false},
      {"Result<std::string> real = RealPath(p); ReadDir(d);", false},
      {"// ::stat(p) is not used here", false},
      {"// Past the seam: the logger's own file.\n::stat(p.c_str(), &st);", false},
      {"// Past the seam: why, at length,\n// over two lines.\n::stat(p.c_str(), &st);", false},
      {"::readdir(d);  // past the seam, as above", false},
      {"// past the seam\nx = 1;\n::stat(p.c_str(), &st);", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Asks just whether something was found, so a row with one raw call and a row with several are
    // treated alike.
    EXPECT_EQ(!RawReadCalls(c.source).empty(), c.raw);
  }
}

TEST(FileIoSeamTest, TheScanFindsRawCallsInCodeOnly) {
  struct Case {
    const char* source;
    bool raw;
  };
  // Pairs of look-alikes: the same names as free calls, as members, as parts of longer names and
  // inside comments or literals. The row with 1'000 checks that a digit separator doesn't hide the
  // call after it.
  const Case cases[] = {
      {"if (::rename(a.c_str(), b.c_str()) != 0) {}", true},
      {"  unlink(path.c_str());", true},
      {"(void)::rmdir(p);", true},
      {"std::filesystem::remove_all(dir, ec);", true},
      {"fs::remove_all(dir, ec);", true},
      {"fs::rename(a, b, ec);", true},
      {"std::filesystem::remove(p);", true},
      {"std::rename(a, b);", true},
      {"::mkdir(p.c_str(), 0755);", true},
      {"x = 1'000; ::unlink(p);", true},
      {"CurrentFileSystem().rename(a, b);", false},
      {"fs.unlink(path);", false},
      {"files->rmdir(path);", false},
      {"RemoveTree(dir); Rename(a, b); RemoveFile(p);", false},
      {"v.erase(std::remove(v.begin(), v.end(), x), v.end());", false},
      {"renameInDirOrder(paths, a, b);", false},
      {"// ::rename(a, b) is not used here", false},
      {"/* std::filesystem::remove_all(dir) */", false},
      {R"(QLOG("rename(a, b) failed: %v", err);)", false},
      {"const char* s = R\"x(::unlink(p))x\";", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(!RawFileCalls(c.source).empty(), c.raw);
  }
  // Lines are counted through blanked comments.
  EXPECT_EQ(RawFileCalls("/* a\n b */\n// c\n::unlink(p);\n"), std::vector<std::string>{"4: ::unlink(p);"});
}

TEST(FileIoSeamTest, ServiceCodeTouchesFilesOnlyThroughTheSeam) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(QEL_SOURCE_DIR) / "src";
  size_t scanned = 0;
  for (const char* folder : {"service", "models", "controller", "router"}) {
    // A folder that was moved or renamed has to fail here; otherwise its code would drop out of
    // the check unnoticed.
    ASSERT_TRUE(fs::is_directory(root / folder)) << root / folder;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& p = entry.path();
      const std::string name = p.filename().string();
      if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
      // Tests make and clear their own fixtures.
      if (name.find("_test") != std::string::npos || name.starts_with("fake_")) continue;
      std::ifstream in(p, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      ++scanned;
      for (const std::string& call : RawFileCalls(text.str())) {
        // Not fatal, so one run reports each raw call in all the folders instead of stopping at
        // the first.
        ADD_FAILURE() << fs::relative(p, root).string() << ":" << call
                      << "\n  (rename and remove through common/fileio.h: Rename, RenameNoReplace, RemoveFile,"
                         " RemoveDir, RemoveTree)";
      }
      for (const std::string& call : RawReadCalls(text.str())) {
        ADD_FAILURE() << fs::relative(p, root).string() << ":" << call
                      << "\n  (read through the seam: CurrentFileSystem().stat/lstat, ReadDir, RealPath, ReadFile,"
                         " WalkTree; or say at the call why it is past the seam)";
      }
    }
  }
  // Guards against a scan that passes because it read next to nothing, for example after a change
  // to the name filter. The tree needs more than 100 scanned files for this to hold.
  EXPECT_GT(scanned, 100u);
}

}  // namespace
}  // namespace qel
