/*
 * Checks the version history through its effects: saves and direct store calls go in, and the
 * tests read back the index, the decompressed texts and the blob files on disk. A fixture supplies
 * a temporary vault and a clock that moves only when a test advances it, so the ten-minute rule
 * and the version ids are predictable. Faulty file systems are swapped in just around a snapshot,
 * and the results are read after the real one is back. Tests that call the store directly hold the
 * item's lock themselves and must release it before an automatic snapshot of the same item, which
 * takes that lock too.
 */
#include "service/documents/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/clock_test_util.h"
#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The first factor is widened to 64 bits because 60 * 10^9 already exceeds a 32-bit int.
constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;
constexpr int64_t kStart = int64_t{1780000000} * 1000 * 1000 * 1000;

// GoogleTest builds a fresh fixture for each test, so the time starts again at kStart and no
// history carries over from one test to the next.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetWallClockForTest(now_); }
  void TearDown() override { SetWallClockForTest(0); }

  // Moves now_ and the clock together; between calls time stands still, so several saves in a row
  // share one timestamp.
  void Advance(int64_t ns) { SetWallClockForTest(now_ += ns); }
  // A save offers the text it replaces, not the new one, as a version: after saving "one" and then
  // "two", the history holds "one". The ASSERT leaves only this helper, so a test continues after
  // a failed save.
  void Save(const std::string& rel, const std::string& text) {
    Error err = SaveDoc(vault_.session(), rel, text);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  VersionIndex Index(const std::string& rel) {
    Result<VersionIndex> index = readIndex(vault_.session(), rel);
    EXPECT_TRUE(index.ok()) << index.error().message();
    return index.value_or(VersionIndex{});
  }
  // The texts of the versions of rel, oldest first.
  std::vector<std::string> Texts(const std::string& rel) {
    // A version that cannot be read is reported and leaves "?" in its place, so the positions of
    // the others still match the index.
    std::vector<std::string> out;
    for (const VersionMeta& v : Index(rel).versions) {
      Result<std::string> text = ReadVersion(vault_.session(), rel, v.id);
      EXPECT_TRUE(text.ok()) << text.error().message();
      out.push_back(text.value_or("?"));
    }
    return out;
  }
  // Lists what lies on disk rather than what the index says, which reveals pruned blobs and blobs
  // no index entry names. The item must already have a history folder, since the iterator throws
  // on a missing one.
  std::set<std::string> Blobs(const std::string& rel) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(versionDir(vault_.paths(), rel))) {
      if (e.path().extension() == ".gz") out.insert(e.path().filename().string());
    }
    return out;
  }

  int64_t now_ = kStart;
  TestVault vault_{"version_test"};
};

TEST_F(VersionTest, AutomaticVersionsFollowTheTenMinuteAndSameTextRules) {
  const std::string rel = "personal/post/a.md";
  Save(rel, "");     // a new file: nothing to keep
  Save(rel, "one");  // the old text was empty: nothing either
  EXPECT_TRUE(Texts(rel).empty());
  Save(rel, "two");
  Advance(kMinute);
  // "two" is replaced at minute 11 without ever being stored, because "three" overwrote it at
  // minute 1; that is why the list below goes from "one" to "three".
  Save(rel, "three");  // within ten minutes of the first version
  EXPECT_EQ(Texts(rel), (std::vector<std::string>{"one"}));
  Advance(10 * kMinute);
  Save(rel, "four");
  EXPECT_EQ(Texts(rel), (std::vector<std::string>{"one", "three"}));

  // The text of the newest version is never stored twice, however old.
  Save(rel, "three");
  Advance(60 * kMinute);
  // The replaced text is "three", which the newest version holds already. An hour has passed, so
  // only the comparison of hashes can keep it out.
  Save(rel, "five");
  EXPECT_EQ(Texts(rel), (std::vector<std::string>{"one", "three"}));

  // A named version a minute old blocks automatic ones for nine more.
  Advance(60 * kMinute);
  {
    // The shared pointer keeps the mutex alive while it is locked, and is declared first so that
    // the lock is released before it goes. The block must end before the next Save, whose snapshot
    // would otherwise wait for this thread's own lock.
    auto mu = versionItemMu(vault_.session(), rel);
    std::lock_guard<std::mutex> lock(*mu);
    Result<int64_t> id = writeSnapshot(vault_.session(), rel, "doc", "five", true, "  kept  ");
    ASSERT_TRUE(id.ok()) << id.error().message();
  }
  Advance(kMinute);
  Save(rel, "six");
  Advance(9 * kMinute);
  // The named version is now exactly ten minutes old, which counts as due, so "six" is stored as
  // the fourth version after "one", "three" and "five".
  Save(rel, "seven");
  const VersionIndex index = Index(rel);
  ASSERT_EQ(index.versions.size(), 4u);
  EXPECT_EQ(index.kind, "doc");
  EXPECT_TRUE(index.versions[2].named);
  EXPECT_EQ(index.versions[2].label, "kept");
  EXPECT_EQ(Texts(rel).back(), "six");
  for (const VersionMeta& v : index.versions) {
    EXPECT_EQ(v.file, std::to_string(v.id) + ".gz");
    EXPECT_EQ(v.hash, HashContent(ReadVersion(vault_.session(), rel, v.id).value_or("")));
  }
}

// The history's root, made by the first version, keeps itself out of git;
// a .gitignore a person changed stays as they left it.
TEST_F(VersionTest, TheFirstHistoryLaysDownItsGitignore) {
  const std::string ignore = vault_.paths().VersionsDir + "/.gitignore";
  const std::string rel = "personal/post/a.md";
  Save(rel, "one");
  EXPECT_FALSE(fs::exists(vault_.paths().VersionsDir));
  Save(rel, "two");
  EXPECT_EQ(ReadFile(ignore).value_or("<missing>"), "*\n");
  EXPECT_EQ(Texts(rel), (std::vector<std::string>{"one"}));
  // An empty file, not a deleted one, shows that existence alone decides: the next version must
  // not write the rule back.
  ASSERT_TRUE(WriteFileAtomic(ignore, "").ok());
  Advance(11 * kMinute);
  Save(rel, "three");
  EXPECT_EQ(ReadFile(ignore).value_or("<missing>"), "");
  EXPECT_EQ(Texts(rel), (std::vector<std::string>{"one", "two"}));
}

TEST_F(VersionTest, TheThirtyFirstAutomaticVersionPrunesTheOldestButNoNamedOne) {
  const std::string rel = "personal/post/p.md";
  // Held for the whole test, which works because the store functions called here leave the locking
  // to their caller.
  auto mu = versionItemMu(vault_.session(), rel);
  std::lock_guard<std::mutex> lock(*mu);
  ASSERT_TRUE(writeSnapshot(vault_.session(), rel, "doc", "named early", true, "n1").ok());
  for (int i = 0; i < 30; ++i) {
    // writeSnapshot applies neither the ten-minute nor the same-text rule, so thirty versions can
    // be made without moving the clock.
    ASSERT_TRUE(writeSnapshot(vault_.session(), rel, "doc", "auto " + std::to_string(i), false, "").ok());
    if (i == 10) {
      ASSERT_TRUE(writeSnapshot(vault_.session(), rel, "doc", "named mid", true, "n2").ok());
    }
  }
  VersionIndex index = Index(rel);
  ASSERT_EQ(index.versions.size(), 32u);
  // The order is n1, auto 0 to auto 10, n2, auto 11 to auto 29, so entry 1 is auto 0, the oldest
  // one that may be pruned.
  const int64_t oldest_auto = index.versions[1].id;
  ASSERT_TRUE(writeSnapshot(vault_.session(), rel, "doc", "auto 30", false, "").ok());

  index = Index(rel);
  // The total stays at 32: auto 30 comes in, auto 0 goes out, and the two named versions do not
  // count towards the limit of 30.
  ASSERT_EQ(index.versions.size(), 32u);
  EXPECT_EQ(index.versions[0].label, "n1");
  EXPECT_NE(index.versions[1].id, oldest_auto);
  EXPECT_FALSE(Blobs(rel).contains(std::to_string(oldest_auto) + ".gz"));
  EXPECT_EQ(Blobs(rel).size(), 32u);
  size_t named = 0;
  for (const VersionMeta& v : index.versions) named += v.named;
  EXPECT_EQ(named, 2u);
  // Ids strictly increase even though the clock stood still.
  for (size_t i = 1; i < index.versions.size(); ++i) EXPECT_GT(index.versions[i].id, index.versions[i - 1].id);
}

TEST_F(VersionTest, ABrokenIndexIsRebuiltFromTheBlobsAndVersioningGoesOn) {
  const std::string rel = "personal/post/b.md";
  Save(rel, "first");
  Save(rel, "second");
  Advance(11 * kMinute);
  Save(rel, "third");
  ASSERT_EQ(Texts(rel).size(), 2u);
  const std::string index_file = versionDir(vault_.paths(), rel) + "/index.json";
  // Three kinds of damage: JSON cut off in the middle, an id of the wrong type, and a top level
  // that is not an object.
  for (const char* broken : {"{\"versions\": [", "{\"versions\": [{\"id\": \"12\"}]}", "[]"}) {
    // The temporary stream closes at the end of this statement, so the damaged text is on disk
    // before Index reads it.
    std::ofstream(index_file, std::ios::trunc) << broken;
    const VersionIndex rebuilt = Index(rel);
    ASSERT_EQ(rebuilt.versions.size(), 2u) << broken;
    EXPECT_TRUE(rebuilt.versions[0].named);
  }
  Advance(11 * kMinute);
  Save(rel, "fourth");
  // The rebuilt entries keep their place in time: "second" was stored at minute 11, so at minute
  // 22 "third" is due and lands after it.
  EXPECT_EQ(Texts(rel), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(VersionTest, AFailedIndexWriteKeepsTheOldIndex) {
  const std::string rel = "personal/post/c.md";
  Save(rel, "first");
  Save(rel, "second");
  const std::string index_file = versionDir(vault_.paths(), rel) + "/index.json";
  const std::string before = ReadFile(index_file).value_or("");
  Advance(11 * kMinute);
  FaultyFileSystem fake;
  fake.FailNthRename(2, EIO);  // the blob lands, the index does not
  {
    ScopedFileSystemOverride use(fake.fs());
    // Calling this directly rather than through Save keeps any write of the document itself out of
    // the rename count. The failure is only logged, so it can be seen only in the files.
    MaybeSnapshot(vault_.session(), "doc", rel, "second");
  }
  EXPECT_EQ(ReadFile(index_file).value_or(""), before);
  EXPECT_EQ(Texts(rel), (std::vector<std::string>{"first"}));
}

TEST_F(VersionTest, ASnapshotCutShortNeverLosesAListedVersion) {
  // The blob and the index are flushed before either is renamed; when the
  // work stops after the blob's rename (a crash, a failing disk), every
  // version the old index lists can still be read, the one it would have
  // pruned included, and the item's text is what it was.
  const std::string rel = "personal/post/full.md";
  {
    auto mu = versionItemMu(vault_.session(), rel);
    std::lock_guard<std::mutex> lock(*mu);
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(writeSnapshot(vault_.session(), rel, "doc", "auto " + std::to_string(i), false, "").ok());
    }
  }
  // The item is a new file, so this save adds no version and the thirty automatic ones stay as
  // they are.
  Save(rel, "the text");
  const std::vector<std::string> before = Texts(rel);
  ASSERT_EQ(before.size(), 30u);
  Advance(11 * kMinute);
  FaultyFileSystem fake;
  fake.FailRenamesTo("/index.json", EIO);
  {
    ScopedFileSystemOverride use(fake.fs());
    MaybeSnapshot(vault_.session(), "doc", rel, "the text");
  }
  // The snapshot would have been the 31st and pruned "auto 0". That blob may go only once the new
  // index is in place, or the old index would list a version that cannot be read.
  EXPECT_EQ(Texts(rel), before);
  EXPECT_EQ(Blobs(rel).size(), 31u);  // the new blob waits, unlisted
  EXPECT_EQ(ReadFile(GetDocFullPath(vault_.session(), rel)).value_or(""), "the text");
  // The next snapshot goes on from there.
  Advance(11 * kMinute);
  // The unlisted blob does not count as the newest version. The index still ends with "auto 29",
  // so the same text is stored again, now listed, and "auto 0" is pruned.
  MaybeSnapshot(vault_.session(), "doc", rel, "the text");
  std::vector<std::string> after = Texts(rel);
  ASSERT_EQ(after.size(), 30u);
  EXPECT_EQ(after.back(), "the text");
  EXPECT_EQ(after.front(), "auto 1");
}

TEST_F(VersionTest, HistoriesMoveWithTheirItemsAndArePurged) {
  auto keep = [&](const std::string& rel) {
    MaybeSnapshot(vault_.session(), "doc", rel, "text of " + rel);
    ASSERT_EQ(Index(rel).versions.size(), 1u) << rel;
  };
  keep("personal/post/a.md");
  // Slashes at either end are dropped and backslashes are taken as separators, so both spellings
  // reach the same histories as the plain paths.
  MoveVersions(vault_.session(), "/personal/post/a.md/", "personal\\post\\b.md");
  EXPECT_TRUE(Index("personal/post/a.md").versions.empty());
  EXPECT_EQ(Index("personal/post/b.md").versions.size(), 1u);

  // A target with a history of its own: both stay.
  keep("personal/post/c.md");
  MoveVersions(vault_.session(), "personal/post/b.md", "personal/post/c.md");
  // The text still names a.md because a move carries the blobs along unchanged.
  EXPECT_EQ(Texts("personal/post/b.md"), (std::vector<std::string>{"text of personal/post/a.md"}));
  EXPECT_EQ(Texts("personal/post/c.md"), (std::vector<std::string>{"text of personal/post/c.md"}));

  // A folder carries everything below it; a sibling with a longer name stays.
  keep("personal/post/x/one.md");
  keep("personal/post/x/deep/two.md");
  keep("personal/post/x2/three.md");
  // The target's parent "y" has no history folder yet, so the move has to create it.
  MoveVersions(vault_.session(), "personal/post/x", "personal/post/y/x");
  EXPECT_EQ(Index("personal/post/y/x/one.md").versions.size(), 1u);
  EXPECT_EQ(Index("personal/post/y/x/deep/two.md").versions.size(), 1u);
  EXPECT_EQ(Index("personal/post/x2/three.md").versions.size(), 1u);

  // Names with two dots are names; ".." elements are refused everywhere.
  keep("personal/post/a..b.md");
  MoveVersions(vault_.session(), "personal/post/a..b.md", "personal/post/a..c.md");
  EXPECT_EQ(Index("personal/post/a..c.md").versions.size(), 1u);
  MoveVersions(vault_.session(), "personal/post/a..c.md", "personal/../../outside");
  EXPECT_FALSE(fs::exists(vault_.Full("../outside")));
  EXPECT_EQ(Index("personal/post/a..c.md").versions.size(), 1u);
  // Joined to the history root unchecked, "" and "." would name the whole history, and
  // "personal/post/y/.." all of personal/post. An empty element inside a path is refused, unlike
  // the outer slashes above.
  for (const char* bad : {"", ".", "..", "personal/post/y/..", "personal//post"}) {
    PurgeVersions(vault_.session(), bad);
    EXPECT_TRUE(fs::exists(vault_.Full(".versions/personal/post"))) << bad;
  }
  PurgeVersions(vault_.session(), "personal/post/a..c.md");
  EXPECT_FALSE(fs::exists(versionDir(vault_.paths(), "personal/post/a..c.md")));
  PurgeVersions(vault_.session(), "personal/post/y");
  EXPECT_TRUE(Index("personal/post/y/x/one.md").versions.empty());
  EXPECT_EQ(Index("personal/post/c.md").versions.size(), 1u);
}

TEST(VersionStoreTest, PathsAndCompression) {
  const VaultPaths paths = DeriveVaultPaths("/v");
  EXPECT_EQ(vaultRelOf(paths, "/v/personal/whiteboard/p.excalidraw.json"), "personal/whiteboard/p.excalidraw.json");
  // Dots are resolved before the path is compared with the vault root, so this one stays inside
  // while "/v/../etc/passwd" ends outside and gives an empty result.
  EXPECT_EQ(vaultRelOf(paths, "/v/a/../b.md"), "b.md");
  EXPECT_EQ(vaultRelOf(paths, "/v"), "");
  // "/v" is a prefix of this text but not a whole path element, so it does not count as inside the
  // vault.
  EXPECT_EQ(vaultRelOf(paths, "/vault2/a.md"), "");
  EXPECT_EQ(vaultRelOf(paths, "/v/../etc/passwd"), "");
  EXPECT_EQ(versionDir(paths, "personal/post/a.md"), "/v/.versions/personal/post/a.md");
  // versionDir refuses ".." outright, even where resolving it would stay inside the vault.
  EXPECT_EQ(versionDir(paths, "personal/../a.md"), "");

  // Empty input must still give a complete gzip stream, and the 200000 equal characters shrink so
  // far that the output is many times larger than the input when unpacked.
  for (const std::string& text : {std::string(), std::string("hello"), std::string(200000, 'x')}) {
    Result<std::string> gz = gzipBytes(text);
    ASSERT_TRUE(gz.ok());
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(gunzipBytes(*gz).value_or("?"), text);
  }
  EXPECT_FALSE(gunzipBytes("not gzip").ok());
  // Twelve bytes hold the ten-byte gzip header and only the start of the data, so the stream
  // begins validly and must be refused for lacking its end.
  EXPECT_FALSE(gunzipBytes(gzipBytes("truncated text").value().substr(0, 12)).ok());
}

}  // namespace
}  // namespace qel
