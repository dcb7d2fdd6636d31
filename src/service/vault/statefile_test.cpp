/*
 * Checks the state file functions against real temporary folders: the exact text and mode written,
 * the value left alone by a failed read, and the old file kept by a failed write. Write failures
 * are produced by swapping in a file system that fails one chosen operation. Results are read back
 * with the standard library, so the checks do not lean on the code under test.
 */
#include "service/vault/statefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/test_support.h"

namespace qel {
namespace {

std::string SlurpState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(StateFileTest, WritesIndentedJsonWithLineFeedAndReadsItBack) {
  ScopedTempDir tmp;
  const std::string list_path = tmp.Sub("a/b/list.json");  // folders made on the way
  ASSERT_TRUE(writeJSONFileAtomic(list_path, nlohmann::ordered_json::array({"first", "second"})).ok());
  EXPECT_EQ(SlurpState(list_path), "[\n  \"first\",\n  \"second\"\n]\n");

  struct stat st;
  ASSERT_EQ(::stat(list_path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Members in the caller's order; HTML characters escaped.
  nlohmann::ordered_json record;
  record["zeta"] = "<a & b>";
  record["alpha"] = nlohmann::ordered_json::array({1, 2});
  record["empty"] = nlohmann::ordered_json::object();
  const std::string rec_path = tmp.Sub("rec.json");
  ASSERT_TRUE(writeJSONFileAtomic(rec_path, record).ok());
  EXPECT_EQ(SlurpState(rec_path),
            "{\n  \"zeta\": \"\\u003ca \\u0026 b\\u003e\",\n  \"alpha\": [\n    1,\n    2\n  ],\n"
            "  \"empty\": {}\n}\n");

  nlohmann::ordered_json back;
  ASSERT_TRUE(readJSONFile(rec_path, &back).ok());
  EXPECT_EQ(back, record);
  // "alpha" sorts before "zeta", so finding "zeta" first shows that reading kept the file's order.
  EXPECT_EQ(back.begin().key(), "zeta");
  nlohmann::json plain;
  ASSERT_TRUE(readJSONFile(list_path, &plain).ok());
  EXPECT_EQ(plain, nlohmann::json::array({"first", "second"}));
}

TEST(StateFileTest, MissingAndMalformedFilesLeaveTheValue) {
  ScopedTempDir tmp;
  nlohmann::ordered_json value = {{"kept", true}};

  Error missing = readJSONFile(tmp.Sub("none.json"), &value);
  EXPECT_TRUE(IsError(missing, kErrNotExist)) << missing.message();
  EXPECT_EQ(value, (nlohmann::ordered_json{{"kept", true}}));

  const std::string bad = tmp.Sub("bad.json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(bad) << "{";
  Error parse = readJSONFile(bad, &value);
  ASSERT_FALSE(parse.ok());
  EXPECT_TRUE(parse.message().starts_with("parse state file " + bad + ": ")) << parse.message();
  EXPECT_FALSE(parse.cause().ok());
  EXPECT_EQ(value, (nlohmann::ordered_json{{"kept", true}}));
}

TEST(StateFileTest, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  using Op = FaultyFileSystem::Op;
  // A failed sync of the folder has no row: the new file is then already in place, and the check
  // for the old text would not hold.
  const struct {
    Op op;
    int err;
    const char* prefix;
  } cases[] = {
      {Op::kOpen, EACCES, "create state temp: "}, {Op::kWrite, ENOSPC, "write state temp: "},
      {Op::kFsync, EIO, "sync state temp: "},     {Op::kClose, EIO, "close state temp: "},
      {Op::kRename, EIO, "rename state temp: "},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const std::string path = tmp.Sub("favorites.json");
    // Written before the fake is installed, so there is an old file to lose.
    ASSERT_TRUE(writeJSONFileAtomic(path, nlohmann::ordered_json::array({"old"})).ok());
    const std::string before = SlurpState(path);

    FaultyFileSystem fake;
    // The first call of the kind fails, so kFsync hits the temporary file's sync, not the
    // folder's.
    fake.FailNth(c.op, 1, c.err);
    Error err;
    {
      ScopedFileSystemOverride use(fake.fs());
      err = writeJSONFileAtomic(path, nlohmann::ordered_json::array({"new"}));
    }
    ASSERT_FALSE(err.ok()) << c.prefix;
    EXPECT_TRUE(err.message().starts_with(c.prefix)) << err.message();
    EXPECT_EQ(ErrnoOf(err), c.err) << err.message();
    EXPECT_EQ(SlurpState(path), before) << c.prefix;
    // A leftover temporary file would show up as a second name.
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"favorites.json"}) << c.prefix;
  }
}

TEST(StateFileTest, FolderThatCannotBeMadeIsReported) {
  ScopedTempDir tmp;
  // A regular file stands where the folder should go, so the write stops at making the folder.
  std::ofstream(tmp.Sub("file")) << "x";
  Error err = writeJSONFileAtomic(tmp.Sub("file/state.json"), nlohmann::ordered_json::array());
  EXPECT_TRUE(err.message().starts_with("create state dir: ")) << err.message();
}

}  // namespace
}  // namespace qel
