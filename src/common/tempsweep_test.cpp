/*
 * Checks, on real temporary folders, which files the sweep takes and which it leaves. One test
 * records the file names that atomic writes open and holds them, with a list of near misses,
 * against IsAtomicTempName. The other plants leftovers and look-alikes by hand, sweeps, and looks
 * at the count and the disk.
 */
#include "common/tempsweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

// The temporary names the atomic writes make, caught at their open.
std::vector<std::string> TempNamesOfWrites(const std::string& dir) {
  std::vector<std::string> names;
  FileSystem fs = DefaultFileSystem();
  // Copied before the member is replaced, so that the lambda calls the former open and not itself.
  const auto open = fs.open;
  fs.open = [&](const std::string& path, int flags, mode_t mode) {
    // The local variable fs does not get in the way here: a name before "::" is looked up only
    // among namespaces, types and templates.
    names.push_back(fs::path(path).filename().string());
    return open(path, flags, mode);
  };
  ScopedFileSystemOverride use(fs);
  EXPECT_TRUE(WriteFileAtomic(dir + "/a.md", "a").ok());
  // The target's 253 bytes fit the usual 255-byte limit, but a dot before it and ".tmp-" with 12
  // digits after it would make 271, so this temporary name must be formed differently.
  EXPECT_TRUE(WriteFileAtomic(dir + "/" + std::string(250, 'n') + ".md", "long").ok());
  EXPECT_TRUE(WritePrivateFile(dir + "/secret", "s").ok());
  Result<StagedFile> staged = StageFileAtomic(dir + "/b.md", "b");
  EXPECT_TRUE(staged.ok() && staged->Commit().ok());
  return names;
}

TEST(TempSweepTest, TheNamesOfOurWritesAndNoOthers) {
  ScopedTempDir dir("tempsweep_names");
  const std::vector<std::string> names = TempNamesOfWrites(dir.path());
  ASSERT_EQ(names.size(), 4u);
  for (const std::string& name : names) EXPECT_TRUE(IsAtomicTempName(name)) << name;
  // Near misses: 11 or 13 digits for 12, capital digits, no leading dot, no target name, text
  // after the digits.
  for (const char* name :
       {"a.md", ".a.md", ".a.md.tmp-", ".a.md.tmp-0123456789a", ".a.md.tmp-0123456789abc", ".a.md.tmp-0123456789AB",
        "a.md.tmp-0123456789ab", ".tmp-0123456789ab", ".a.md.tmp-0123456789ab.bak"}) {
    EXPECT_FALSE(IsAtomicTempName(name)) << name;
  }
}

TEST(TempSweepTest, RemovesLeftoversInTheVaultsOwnAreasOnly) {
  ScopedTempDir root("tempsweep_vault");
  ScopedTempDir outside("tempsweep_outside");
  const std::string tmp = ".n.md.tmp-0123456789ab";
  const std::vector<std::string> gone = {
      tmp,
      "personal/post/" + tmp,
      "personal/post/deep/er/" + tmp,
      "system/" + tmp,
      ".qel/" + tmp,
      ".versions/personal/post/n.md/" + tmp,
      ".trash/.hid/" + tmp,
      "personal/post/..n.md.tags.json.tmp-00000000ffff",
  };
  const std::vector<std::string> kept = {
      "personal/post/n.md",
      "personal/post/.n.md.tmp-nothex000000",
      ".git/" + tmp,                   // someone else's hidden folder
      "personal/post/.hidden/" + tmp,  // a hidden folder below the areas
      "personal/.sticky-migrate-tmp/" + tmp,
  };
  for (const std::string& rel : gone) Put(root.Sub(rel));
  for (const std::string& rel : kept) Put(root.Sub(rel));
  // Links are not followed, nor removed; a folder of such a name stays.
  Put(outside.Sub(tmp));
  fs::create_directory_symlink(outside.path(), root.Sub("personal/post/linked"));
  // The name matches, but the sweep unlinks regular files only and reads the type without
  // following the link.
  fs::create_symlink(outside.Sub(tmp), root.Sub("personal/.l.md.tmp-0123456789ab"));
  fs::create_directories(root.Sub("personal/.d.tmp-0123456789ab"));

  const std::string_view areas[] = {".qel", ".versions", ".trash"};
  // The exact count also exposes a removal that neither list names.
  EXPECT_EQ(RemoveLeftoverTemps(root.path(), areas), static_cast<int>(gone.size()));
  for (const std::string& rel : gone) EXPECT_FALSE(fs::exists(root.Sub(rel))) << rel;
  for (const std::string& rel : kept) EXPECT_TRUE(fs::exists(root.Sub(rel))) << rel;
  EXPECT_TRUE(fs::exists(outside.Sub(tmp)));
  // Asks about the link itself, where exists would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(root.Sub("personal/.l.md.tmp-0123456789ab")));
  EXPECT_TRUE(fs::is_directory(root.Sub("personal/.d.tmp-0123456789ab")));
  EXPECT_EQ(RemoveLeftoverTemps(root.path(), areas), 0);
  EXPECT_EQ(RemoveLeftoverTemps(root.Sub("missing"), areas), 0);
}

}  // namespace
}  // namespace qel
