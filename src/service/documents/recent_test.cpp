/*
 * Checks the cached recent list against real files in a throwaway vault: what a walk collects, how
 * saves, deletes and moves patch the list, and when a walk's result is refused. Files are written
 * behind the program's back with chosen modification times, so a test decides what only a walk can
 * see and what only a patch can bring. A hook at the start of each walk and a clock that can be
 * moved forward make background rescans and races repeatable. The random test replays the same
 * steps on a plain vector model, and the last test runs writers and readers at once.
 */
#include "service/documents/recent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/documents/document.h"
#include "service/documents/recent_test_util.h"
#include "service/documents/reconcile.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class RecentTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_.MakeCurrent(); }
  // The hook goes first, so that a walk starting from here on does not call it. Then a rescan
  // still running is waited out, because it works on the vault that is destroyed with the fixture.
  void TearDown() override {
    SetRecentScanHookForTest(nullptr);
    WaitForRescan();
  }
  // Returns at once when no rescan runs; otherwise polls every millisecond.
  void WaitForRescan() {
    while (RecentRescanRunningForTest(vault_.session())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A file written outside the app with the modification time `secs`.
  void Put(const std::string& rel, int64_t secs) {
    const std::string full = vault_.Full(rel);
    fs::create_directories(fs::path(full).parent_path());
    // The stream is a temporary, closed at the end of this statement. The time set below therefore
    // comes after the last write, which would otherwise move it to now.
    std::ofstream(full) << "text of " << rel;
    const struct timespec t[2] = {{secs, 0}, {secs, 0}};
    // A failed ASSERT leaves only this helper; the test that called it runs on, already marked as
    // failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), t, 0), 0);
  }
  TimeValue At(int64_t secs) { return LocalTimeOf(TimeInstant(std::chrono::seconds(secs))); }
  // An error marks the test as failed and gives an empty vector, so the comparison that follows
  // can still run.
  std::vector<std::string> Paths(int n = 50) {
    Result<std::vector<RecentDoc>> list = ListRecentDocs(vault_.session(), n);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> out;
    for (const RecentDoc& d : list.value_or(std::vector<RecentDoc>{})) out.push_back(d.RelPath);
    return out;
  }
  using Paths_ = std::vector<std::string>;

  TestVault vault_{"recent_test"};
};

TEST_F(RecentTest, AMissingOrEmptyPostFolderIsAnEmptyList) {
  EXPECT_TRUE(Paths().empty());
  // The read above left an empty list behind. Reopening discards it, so the next read has to walk
  // the folder, which now exists.
  vault_.Reopen();
  fs::create_directories(vault_.Full("personal/post"));
  EXPECT_TRUE(Paths().empty());
}

TEST_F(RecentTest, TheWalkKeepsVisibleMarkdownNewestFirstWithIndexTitles) {
  Put("personal/post/old.md", 1000);
  Put("personal/post/x/new.md", 3000);
  Put("personal/post/mid.md", 2000);
  // Everything that must stay out gets time 4000, newer than the real entries, so a wrongly
  // accepted file would show up at the front.
  Put("personal/post/.hidden.md", 4000);
  Put("personal/post/.dot/inside.md", 4000);
  Put("personal/post/upper.MD", 4000);
  Put("personal/post/note.txt", 4000);
  Put("system/guide.md", 4000);
  // The target is itself in the list, so following the link would give a fourth entry.
  fs::create_symlink(vault_.Full("personal/post/old.md"), vault_.Full("personal/post/link.md"));
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/mid.md", "# Middle Title\n").ok());
  // The save above set the file's time to now, which would put it first; this moves it back
  // between 1000 and 3000.
  ASSERT_EQ(::utimensat(AT_FDCWD, vault_.Full("personal/post/mid.md").c_str(),
                        std::array<timespec, 2>{{{2000, 0}, {2000, 0}}}.data(), 0),
            0);
  vault_.Reopen();  // the list is made from the folder again

  Result<std::vector<RecentDoc>> list = ListRecentDocs(vault_.session(), 8);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].RelPath, "personal/post/x/new.md");
  // Put writes no index row, so the title falls back to the file name without ".md"; mid.md was
  // saved through SaveDoc and has an indexed title.
  EXPECT_EQ((*list)[0].Title, "new");
  EXPECT_EQ((*list)[1].Title, "Middle Title");
  EXPECT_EQ((*list)[2].RelPath, "personal/post/old.md");
  // 1000 seconds are 10^12 nanoseconds, more than a 32-bit int holds, hence the int64_t first
  // factor.
  EXPECT_EQ(UnixNano((*list)[2].ModifiedAt), int64_t{1000} * 1000 * 1000 * 1000);
  EXPECT_EQ(Paths(1), Paths_{"personal/post/x/new.md"});
}

// The open's reconciliation walks the post folder anyway: what it saw
// becomes the list, the same one the list's own walk makes, unless the list
// was patched or made meanwhile.
TEST_F(RecentTest, TheReconciliationsWalkIsTheListUnlessItChangedMeanwhile) {
  // Three entries share time 2000, so their order depends on the walk. "a-c.md" sorts before
  // "a/b.md" as a whole path, but a walk by entry name meets the folder "a" before "a-c.md". A
  // reconciliation that ordered them differently from the list's own walk would fail here.
  for (const auto& [rel, secs] : std::vector<std::pair<std::string, int64_t>>{{"personal/post/a-c.md", 2000},
                                                                              {"personal/post/a/b.md", 2000},
                                                                              {"personal/post/a/z/deep.md", 3000},
                                                                              {"personal/post/top.md", 1000},
                                                                              {"personal/post/.hidden.md", 4000},
                                                                              {"personal/post/.dot/in.md", 4000},
                                                                              {"personal/post/upper.MD", 4000},
                                                                              {"personal/post/n.txt", 4000},
                                                                              {"personal/post/b/same.md", 2000},
                                                                              {"system/guide.md", 4000}}) {
    Put(rel, secs);
  }
  fs::create_symlink(vault_.Full("personal/post/top.md"), vault_.Full("personal/post/link.md"));
  std::vector<std::string> want;
  const std::vector<RecentDoc> scanned = scanRecentDocs(vault_.paths()).value();
  for (const RecentDoc& d : scanned) want.push_back(d.RelPath);
  ASSERT_EQ(want.size(), 5u);

  // Read before the walk: a patch that lands during it then makes the counts differ. Read
  // afterwards, the count would already include that patch and hide it.
  const uint64_t count = RecentChangeCount(vault_.session());
  std::optional<std::vector<RecentDoc>> walked;
  reconcileIndex(Context::Background(), vault_.session(), nullptr, &walked);
  // Stays empty when the rows could not be listed or the context ended, so it is checked before
  // use.
  ASSERT_TRUE(walked.has_value());
  SeedRecentCache(vault_.session(), count, walked);
  EXPECT_EQ(Paths(), want);

  // Made meanwhile, or patched since the walk began: the walk is not taken.
  const std::vector<RecentDoc> fake = {{"fake", "personal/post/fake.md", At(9000)}};
  // The count is current here, so the list already present is the only reason to refuse the fake
  // entry, which at 9000 would come first.
  SeedRecentCache(vault_.session(), RecentChangeCount(vault_.session()), fake);
  EXPECT_EQ(Paths(), want);
  vault_.Reopen();  // no list yet
  const uint64_t before = RecentChangeCount(vault_.session());
  // Raises the count past `before`. The time is the one the file really has, so a fresh walk still
  // gives `want`.
  touchRecentDoc(vault_.session(), "personal/post/top.md", At(1000));  // a save lands during the walk
  SeedRecentCache(vault_.session(), before, fake);
  EXPECT_EQ(Paths(), want);
}

TEST_F(RecentTest, PatchesKeepTheListCurrentBetweenWalks) {
  Put("personal/post/a.md", 1000);
  Put("personal/post/b.md", 2000);
  Put("personal/post/x/c.md", 500);
  WarmRecentCache(vault_.session());
  EXPECT_EQ(Paths(), (Paths_{"personal/post/b.md", "personal/post/a.md", "personal/post/x/c.md"}));

  // An equal time goes after the existing entry; documents outside the
  // list's area change nothing.
  touchRecentDoc(vault_.session(), "personal\\post\\new.md", At(2000));
  touchRecentDoc(vault_.session(), "system/s.md", At(9000));
  touchRecentDoc(vault_.session(), "personal/post/.hide/h.md", At(9000));
  touchRecentDoc(vault_.session(), "personal/post/a.MD", At(9000));
  // The path given with backslashes is listed with forward slashes. No file new.md exists on disk:
  // the entry comes from the patch alone.
  EXPECT_EQ(Paths(),
            (Paths_{"personal/post/b.md", "personal/post/new.md", "personal/post/a.md", "personal/post/x/c.md"}));
  touchRecentDoc(vault_.session(), "personal/post/a.md", At(3000));
  dropRecentDoc(vault_.session(), "personal/post/b.md");
  relocateRecentPaths(vault_.session(), "personal/post/new.md", "personal/post/renamed.md", false);
  relocateRecentPaths(vault_.session(), "personal/post/x", "personal/post/y/x", true);
  relocateRecentPaths(vault_.session(), "personal/post/a", "personal/post/z", true);  // not a prefix of a.md
  Result<std::vector<RecentDoc>> list = ListRecentDocs(vault_.session(), 8);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].RelPath, "personal/post/a.md");
  EXPECT_EQ((*list)[1].RelPath, "personal/post/renamed.md");
  EXPECT_EQ((*list)[1].Title, "renamed");
  EXPECT_EQ((*list)[2].RelPath, "personal/post/y/x/c.md");
  EXPECT_EQ((*list)[2].Title, "c");

  // A session that is no longer the current one patches nothing.
  VaultSession stale = vault_.session();
  // The snapshot is copied before its generation is changed, since the fixture's own session still
  // uses the original.
  auto old = std::make_shared<VaultSnapshot>(*stale.vault);
  old->generation = 0;
  stale.vault = old;
  dropRecentDoc(stale, "personal/post/a.md");
  EXPECT_EQ(Paths().size(), 3u);
}

TEST_F(RecentTest, AStaleListIsServedWhileOneBackgroundRescanRuns) {
  Put("personal/post/a.md", 1000);
  WarmRecentCache(vault_.session());
  Put("personal/post/b.md", 2000);  // unseen until a rescan
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> walks{0};
  // Holds the rescan at its start until `release` is set, so the reads below happen while it is
  // certainly running. The counter is atomic because the walk runs on another thread.
  SetRecentScanHookForTest([&] {
    ++walks;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(Paths(), Paths_{"personal/post/a.md"});  // fresh: no rescan
  // Exactly 60 seconds is already old enough to start a rescan.
  AdvanceRecentClockForTest(std::chrono::seconds(60));
  EXPECT_EQ(Paths(), Paths_{"personal/post/a.md"});
  // A second read of the old list while the rescan is held: it must neither wait nor start another
  // walk, which the count of 1 below confirms.
  EXPECT_EQ(Paths(), Paths_{"personal/post/a.md"});
  while (walks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(RecentRescanRunningForTest(vault_.session()));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Also keeps the mutex, condition variable and counter alive until the walk that uses them
  // through the hook has ended.
  WaitForRescan();
  EXPECT_EQ(walks.load(), 1);
  EXPECT_EQ(Paths(), (Paths_{"personal/post/b.md", "personal/post/a.md"}));
}

TEST_F(RecentTest, APatchDuringAWalkMakesItWalkAgainAndAClosedVaultStoresNothing) {
  Put("personal/post/a.md", 1000);
  int walks = 0;
  SetRecentScanHookForTest([&] {
    // Only the first walk is disturbed; a patch during every walk would make each one be repeated.
    if (++walks == 1) {
      // A save lands while the first walk runs: before any list exists it
      // changes no list, but the walk must not store what it saw.
      Put("personal/post/b.md", 2000);
      touchRecentDoc(vault_.session(), "personal/post/b.md", At(2000));
    }
  });
  WarmRecentCache(vault_.session());
  // The hook runs before the folder is read, so even the first walk could see b.md. The list alone
  // would not prove the repeat; the count of two does.
  EXPECT_EQ(walks, 2);
  SetRecentScanHookForTest(nullptr);
  EXPECT_EQ(Paths(), (Paths_{"personal/post/b.md", "personal/post/a.md"}));

  // The vault closes: the next read walks the new vault.
  TestVault other("recent_test_other");
  other.MakeCurrent();
  WarmRecentCache(vault_.session());  // the old vault's late warm-up stores nothing
  fs::create_directories(other.Full("personal/post"));
  // Written after the late warm-up: had that stored a list, the read below would return it without
  // o.md.
  std::ofstream(other.Full("personal/post/o.md")) << "o";
  Result<std::vector<RecentDoc>> list = ListRecentDocs(other.session(), 8);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].RelPath, "personal/post/o.md");
}

// The list as plain steps on a vector, newest first: what every patch must
// leave, entry for entry.
struct ModelList {
  std::vector<RecentDoc> docs;
  void Touch(const std::string& path, const TimeValue& at) {
    Drop(path);
    // Finds the first entry strictly older than `at`, so an equal time goes after those already
    // there. With times 5, 3, 3, a save at 3 goes to position 3 and one at 4 to position 1. This
    // needs `docs` sorted newest first.
    auto pos = std::partition_point(docs.begin(), docs.end(),
                                    [&](const RecentDoc& d) { return !(d.ModifiedAt.instant < at.instant); });
    docs.insert(pos, RecentDoc{fs::path(path).stem().string(), path, at});
  }
  void Drop(const std::string& path) {
    std::erase_if(docs, [&](const RecentDoc& d) { return d.RelPath == path; });
  }
  // Entries keep their place and time, since a move does not change when a document was modified.
  void Relocate(const std::string& from, const std::string& to, bool folder) {
    for (RecentDoc& d : docs) {
      if (d.RelPath == from) {
        d.RelPath = to;
        d.Title = fs::path(to).stem().string();
      } else if (folder && d.RelPath.starts_with(from + "/")) {
        // The title stays, as the file name does not change. The "/" in the test keeps a sibling
        // such as "personal/post/ab" out of a move of "personal/post/a".
        d.RelPath = to + d.RelPath.substr(from.size());
      }
    }
  }
  bool Holds(const std::string& path) const {
    return std::any_of(docs.begin(), docs.end(), [&](const RecentDoc& d) { return d.RelPath == path; });
  }
};

// Random saves (at a few times only, so that many are equal), deletes,
// renames and folder moves, each applied to the list and to the model
// above; after every step both hold the same entries in the same order.
TEST_F(RecentTest, PatchesInPlaceLeaveWhatTheStepsOnAWholeListLeave) {
  Put("personal/post/a/w0.md", 3);
  Put("personal/post/b/w1.md", 3);
  Put("personal/post/w2.md", 5);
  WarmRecentCache(vault_.session());
  ModelList model;
  // The model starts from the list itself, so the order the walk gave equal times is taken over,
  // not tested.
  model.docs = ListRecentDocs(vault_.session(), 50).value();
  ASSERT_EQ(model.docs.size(), 3u);
  const std::vector<std::string> folders = {"personal/post/a", "personal/post/b", "personal/post/a/c",
                                            "personal/post/d"};
  // A fixed seed: a failing step number can be reproduced.
  std::mt19937 rng(75);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Four folders with six names give 24 paths, few enough that saves often hit a document already
  // listed.
  auto random_path = [&] { return folders[pick(folders.size())] + "/n" + std::to_string(pick(6)) + ".md"; };
  auto listed = [&] { return ListRecentDocs(vault_.session(), 50).value(); };
  for (int step = 0; step < 800; ++step) {
    const size_t what = pick(10);
    if (what < 6) {
      const std::string path = random_path();
      const TimeValue at = At(static_cast<int64_t>(pick(8)));
      touchRecentDoc(vault_.session(), path, at);
      model.Touch(path, at);
    } else if (what == 6) {
      // The emptiness check guards pick(0), which would divide by zero.
      const bool listed_one = pick(2) == 0 && !model.docs.empty();
      const std::string path = listed_one ? model.docs[pick(model.docs.size())].RelPath : random_path();
      dropRecentDoc(vault_.session(), path);
      model.Drop(path);
    } else if (what == 7 && !model.docs.empty()) {  // a rename onto a free name
      const std::string from = model.docs[pick(model.docs.size())].RelPath;
      const std::string to = random_path();
      // Skipped because two entries would end up with one path; this also covers a rename onto
      // itself.
      if (model.Holds(to)) continue;
      relocateRecentPaths(vault_.session(), from, to, false);
      model.Relocate(from, to, false);
    } else {  // a folder into another (never into itself), under a new name
      const std::string from = folders[pick(folders.size())];
      const std::string into = folders[pick(folders.size())];
      if (into == from || into.starts_with(from + "/")) continue;
      // The step number makes the target new each time: at step 12, "personal/post/a" moved into
      // "personal/post/d" becomes "personal/post/d/a12".
      const std::string to = into + "/" + fs::path(from).filename().string() + std::to_string(step);
      relocateRecentPaths(vault_.session(), from, to, true);
      model.Relocate(from, to, true);
    }
    const std::vector<RecentDoc> got = listed();
    // Folder moves free the 24 paths for new saves, so the list can outgrow the 50 entries read;
    // then only the first 50 are compared.
    ASSERT_EQ(got.size(), std::min<size_t>(50, model.docs.size())) << "step " << step;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].RelPath, model.docs[i].RelPath) << "step " << step << ", entry " << i;
      ASSERT_EQ(got[i].Title, model.docs[i].Title) << "step " << step << ", entry " << i;
      ASSERT_EQ(got[i].ModifiedAt.instant, model.docs[i].ModifiedAt.instant) << "step " << step << ", entry " << i;
    }
  }
}

// Saves on several threads at once, each of its own documents at rising
// times, while others read the list: every read is newest first with no
// path twice, and at the end each document stands once, at its last time.
TEST_F(RecentTest, ConcurrentSavesAndReadsSeeAWholeOrderedList) {
  Put("personal/post/old.md", 1);
  WarmRecentCache(vault_.session());
  constexpr int kWriters = 4, kDocs = 5, kSaves = 300;
  std::atomic<int> writing{kWriters};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        // Each writer has its own folder, so no two threads save the same path. Document d2 is
        // saved at i = 2, 7, ... 297, that is at times 102 up to 397.
        const std::string path = "personal/post/w" + std::to_string(w) + "/d" + std::to_string(i % kDocs) + ".md";
        touchRecentDoc(vault_.session(), path, At(100 + i));
        // Matches no entry, so it must change nothing while still competing with the saves and
        // reads.
        if (i % 50 == 0) relocateRecentPaths(vault_.session(), "personal/post/none", "personal/post/x", true);
      }
      --writing;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writing.load() > 0) {
        const std::vector<RecentDoc> got = ListRecentDocs(vault_.session(), 50).value();
        std::set<std::string> seen;
        for (size_t i = 0; i < got.size(); ++i) {
          if (!seen.insert(got[i].RelPath).second) bad = true;
          // Equal neighbours are allowed, since the writers use the same times.
          if (i > 0 && got[i - 1].ModifiedAt.instant < got[i].ModifiedAt.instant) bad = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  const std::vector<RecentDoc> got = ListRecentDocs(vault_.session(), 50).value();
  ASSERT_EQ(got.size(), static_cast<size_t>(kWriters * kDocs + 1));
  // The last entry, old.md, is left out: at 1 second it is far below the bound of 100 + 300 - 5 =
  // 395 that the 20 saved documents must reach.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    // Each writer's last five saves were at 100 + kSaves - 5 ... - 1.
    EXPECT_GE(UnixNano(got[i].ModifiedAt), int64_t{100 + kSaves - kDocs} * 1000000000) << got[i].RelPath;
  }
  EXPECT_EQ(got.back().RelPath, "personal/post/old.md");
}

}  // namespace
}  // namespace qel
