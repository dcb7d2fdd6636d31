#include "common/tree_walk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class TreeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"b.md", "a/z.md", "a/b/c.md", "a/b/c/d.md", ".hidden/x.md", "a/.dot.md", "c.md"}) {
      fs::create_directories(fs::path(tmp_.Sub(file)).parent_path());
      std::ofstream(tmp_.Sub(file)) << file;
    }
    fs::create_directory_symlink(tmp_.Sub("a"), tmp_.Sub("link"));
  }
  // "rel" for files, "rel/" for folders, "rel@" for links, in walk order.
  std::vector<std::string> Walk(const WalkOptions& options, Error* err = nullptr,
                                const std::function<WalkNext(const WalkEntry&)>& also = nullptr) {
    std::vector<std::string> seen;
    Error e = WalkTree(tmp_.path(), options, [&](const WalkEntry& entry) {
      EXPECT_EQ(entry.full, tmp_.path() + "/" + entry.rel);
      EXPECT_EQ(entry.depth, std::count(entry.rel.begin(), entry.rel.end(), '/'));
      seen.push_back(entry.rel + (entry.type == DT_DIR ? "/" : entry.type == DT_LNK ? "@" : ""));
      return also ? also(entry) : WalkNext::kGoOn;
    });
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
    }
    return seen;
  }
  using V = std::vector<std::string>;
  ScopedTempDir tmp_;
};

TEST_F(TreeWalkTest, OrderHiddenNamesDepthVaultsSkipAndStop) {
  EXPECT_EQ(Walk({}), (V{"a/", "a/b/", "a/b/c/", "a/b/c/d.md", "a/b/c.md", "a/z.md", "b.md", "c.md", "link@"}));
  WalkOptions all;
  all.skip_hidden = false;
  all.max_depth = 1;
  EXPECT_EQ(Walk(all), (V{".hidden/", ".hidden/x.md", "a/", "a/.dot.md", "a/z.md", "b.md", "c.md", "link@"}));
  WalkOptions flat;
  flat.max_depth = 0;
  EXPECT_EQ(Walk(flat), (V{"b.md", "c.md", "link@"}));
  EXPECT_EQ(Walk({}, nullptr,
                 [](const WalkEntry& e) {
                   if (e.rel == "a/b") return WalkNext::kSkip;
                   return e.rel == "b.md" ? WalkNext::kStop : WalkNext::kGoOn;
                 }),
            (V{"a/", "a/b/", "a/z.md", "b.md"}));
  // A vault at rest inside the tree.
  fs::create_directories(tmp_.Sub("nested/.qel"));
  std::ofstream(tmp_.Sub("nested/n.md")) << "n";
  WalkOptions shallow;
  shallow.max_depth = 1;
  EXPECT_EQ(Walk(shallow), (V{"a/", "a/z.md", "b.md", "c.md", "link@", "nested/", "nested/n.md"}));
  shallow.skip_vaults = true;
  EXPECT_EQ(Walk(shallow), (V{"a/", "a/z.md", "b.md", "c.md", "link@"}));
}

TEST_F(TreeWalkTest, FaultsAreErrorsUnlessTheWalkMayPassThem) {
  using Op = FaultyFileSystem::Op;
  {
    // A folder below the root that cannot be read.
    FaultyFileSystem fake;
    fake.FailPath(Op::kReadDir, tmp_.Sub("a/b"), EIO);
    ScopedFileSystemOverride use(fake.fs());
    Error err;
    Walk({}, &err);
    EXPECT_EQ(ErrnoOf(err), EIO) << err.message();
    EXPECT_EQ(err.message(), "read " + tmp_.Sub("a/b") + ": input/output error");
    WalkOptions lenient;
    lenient.strict = false;
    EXPECT_EQ(Walk(lenient), (V{"a/", "a/b/", "a/z.md", "b.md", "c.md", "link@"}));
  }
  {
    // The root itself fails the walk however lenient, and a missing root
    // is told apart.
    FaultyFileSystem fake;
    fake.FailPath(Op::kReadDir, tmp_.path(), EACCES);
    ScopedFileSystemOverride use(fake.fs());
    WalkOptions lenient;
    lenient.strict = false;
    Error err;
    EXPECT_TRUE(Walk(lenient, &err).empty());
    EXPECT_EQ(ErrnoOf(err), EACCES);
    EXPECT_TRUE(
        IsError(WalkTree(tmp_.Sub("none"), lenient, [](const WalkEntry&) { return WalkNext::kGoOn; }), kErrNotExist));
  }
  {
    // A file system that gives no entry kinds: each entry is looked at,
    // and a look that fails is an error of a strict walk.
    FileSystem base = DefaultFileSystem();
    base.read_dir_fd = [](int fd, std::vector<DirEntry>* out) {
      const int r = DefaultFileSystem().read_dir_fd(fd, out);
      for (DirEntry& e : *out) e.type = DT_UNKNOWN;
      return r;
    };
    FaultyFileSystem fake(base);
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_EQ(Walk({}), (V{"a/", "a/b/", "a/b/c/", "a/b/c/d.md", "a/b/c.md", "a/z.md", "b.md", "c.md", "link@"}));
    fake.FailPath(Op::kLstat, tmp_.Sub("a/z.md"), EIO);
    Error err;
    Walk({}, &err);
    EXPECT_EQ(ErrnoOf(err), EIO);
  }
}

TEST_F(TreeWalkTest, AFolderSwappedForALinkBeforeItIsReadIsNotEntered) {
  fs::create_directories(tmp_.Sub("elsewhere/secret"));
  std::ofstream(tmp_.Sub("elsewhere/secret/s.md")) << "s";
  // Between the listing of the root and the read of "a", "a" becomes a
  // link to another folder; a walk by path would follow it.
  const V seen = Walk({}, nullptr, [&](const WalkEntry& e) {
    if (e.rel == "a") {
      fs::rename(tmp_.Sub("a"), tmp_.Sub("elsewhere/a"));
      fs::create_directory_symlink(tmp_.Sub("elsewhere/secret"), tmp_.Sub("a"));
    }
    return e.rel == "b.md" ? WalkNext::kStop : WalkNext::kGoOn;
  });
  EXPECT_EQ(seen, (V{"a/", "b.md"}));
}

}  // namespace
}  // namespace qel
