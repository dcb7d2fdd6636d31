#include "service/documents/revision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/clock_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/revision_test_util.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

TEST(RevisionTest, CompareRevision) {
  const std::string a = HashContent("a"), b = HashContent("b");
  const struct {
    std::string base, current;
    const Error* want;  // null: the save may go ahead
  } cases[] = {
      {a, a, nullptr},
      {a, b, &ErrRevisionConflict},
      {a, "none", &ErrRevisionConflict},  // deleted meanwhile
      {"none", "none", nullptr},          // a creation of a free name
      {"none", a, &ErrEntryExists},       // a creation of a taken one
  };
  for (const auto& c : cases) {
    Error err = CompareRevision(c.base, c.current);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << c.base << " / " << c.current;
    } else {
      EXPECT_TRUE(IsError(err, *c.want)) << c.base << " / " << c.current << ": " << err.message();
    }
  }
  EXPECT_EQ(ErrRevisionConflict.message(), "此项在打开后已在别处被修改，未保存");
  EXPECT_EQ(ErrEntryExists.message(), "已存在同名项");
}

class CurrentRevisionTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetRevisions(); }
  void TearDown() override {
    SetWallClockForTest(0);
    ForgetRevisions();
  }

  struct stat Lstat() const {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0) st = {};
    return st;
  }
  // The current revision, and whether telling it read the file.
  std::pair<std::string, bool> Current(const VaultSession& session) const {
    Result<CurrentFile> current = CurrentRevision(session, file_, Lstat(), 1 << 20);
    EXPECT_TRUE(current.ok()) << current.error().message();
    if (!current.ok()) return {};
    return {current->revision, current->bytes.has_value()};
  }
  void Write(const std::string& text) const { std::ofstream(file_, std::ios::binary | std::ios::trunc) << text; }
  // Runs `change` and puts the file's times back as they were (its change
  // time moves all the same: no program can set that).
  void KeepingTimes(const std::function<void()>& change) const {
    const struct stat st = Lstat();
    change();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  }
  static void ClockAnHourOn() {
    using namespace std::chrono;
    SetWallClockForTest(duration_cast<nanoseconds>((system_clock::now() + hours(1)).time_since_epoch()).count());
  }

  TestVault vault_{"revision_test"};
  std::string file_ = vault_.Full("note.md");
};

TEST_F(CurrentRevisionTest, NothingThereIsNone) {
  EXPECT_EQ(Current(vault_.session()), std::make_pair(std::string("none"), false));
  EXPECT_EQ(Current(vault_.session()).first, std::string(kNoRevision));
}

TEST_F(CurrentRevisionTest, AFreshFileIsReadEveryTime) {
  // Changed a moment ago: another change within the same tick of the file
  // system's clock would leave its times as they are, so nothing is trusted.
  Write("one");
  EXPECT_EQ(Current(vault_.session()), std::make_pair(HashContent("one"), true));
  EXPECT_EQ(Current(vault_.session()), std::make_pair(HashContent("one"), true));
}

TEST_F(CurrentRevisionTest, ASettledFileCostsALookUntilItIsTouched) {
  Write("same size text");
  ClockAnHourOn();
  EXPECT_EQ(Current(vault_.session()), std::make_pair(HashContent("same size text"), true));
  EXPECT_EQ(Current(vault_.session()), std::make_pair(HashContent("same size text"), false));

  const struct {
    const char* name;
    std::function<void()> change;
    std::string text;  // what the file holds after it
  } cases[] = {
      {"rewritten in place, times put back", [&] { KeepingTimes([&] { Write("SAME SIZE TEXT"); }); }, "SAME SIZE TEXT"},
      {"replaced by another file, times put back",
       [&] {
         KeepingTimes([&] {
           std::ofstream(file_ + ".new", std::ios::binary) << "same size TEXT";
           fs::rename(file_ + ".new", file_);
         });
       },
       "same size TEXT"},
      {"rewritten with a new time", [&] { Write("longer text than before"); }, "longer text than before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(Current(vault_.session()), std::make_pair(HashContent(c.text), true));
    EXPECT_EQ(Current(vault_.session()), std::make_pair(HashContent(c.text), false));
  }
  fs::remove(file_);
  EXPECT_EQ(Current(vault_.session()), std::make_pair(std::string("none"), false));
}

TEST_F(CurrentRevisionTest, WhatIsKnownStaysWithItsVault) {
  Write("text");
  ClockAnHourOn();
  (void)Current(vault_.session());
  EXPECT_FALSE(Current(vault_.session()).second);
  // The same folder opened again is another vault session: read afresh.
  VaultSession reopened = vault_.session();
  auto snapshot = std::make_shared<VaultSnapshot>(*reopened.vault);
  snapshot->generation += 1;
  reopened.vault = snapshot;
  EXPECT_EQ(Current(reopened), std::make_pair(HashContent("text"), true));
}

TEST_F(CurrentRevisionTest, ARevisionOfReadIsOfTheBytesRead) {
  Write("read me");
  ClockAnHourOn();
  const struct stat st = Lstat();
  EXPECT_EQ(RevisionOfRead(vault_.session(), file_, st, "read me", WallClockNs()), HashContent("read me"));
  // Remembered: the next look needs no read, and bytes of another text are
  // never taken for the remembered ones.
  EXPECT_EQ(KnownRevision(vault_.session(), file_, st).value_or(""), HashContent("read me"));
  EXPECT_FALSE(KnownRevisionHolding(vault_.session(), file_, st, "read mE").has_value());
  EXPECT_EQ(RevisionOfRead(vault_.session(), file_, st, "read mE", WallClockNs()), HashContent("read mE"));
}

}  // namespace
}  // namespace qel
