/*
 * Checks cleaning against a table of inputs, and joining and splitting against literal results.
 * The paths need not exist, since only text is compared.
 */
#include "common/pathutil.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(PathUtilTest, CleanAndJoinFollowGoFilepath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},      {"a/b/", "a/b"},       {"a//b", "a/b"},        {"./a/./b", "a/b"},
      {"a/../..", ".."}, {"/../a", "/a"}, {"/a/b/../c", "/a/c"}, {"../../x", "../../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/v", ".qel"), "/v/.qel");
  EXPECT_EQ(JoinPath("/v/", "personal/"), "/v/personal");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
}

TEST(PathUtilTest, AbsPathJoinsTheWorkingDirectory) {
  Result<std::string> abs = AbsPath("x/../y");
  ASSERT_TRUE(abs.ok());
  EXPECT_TRUE(IsAbsPath(*abs));
  // The working directory depends on where the test runs, so only the last element is compared:
  // ".." has cancelled x, leaving y.
  EXPECT_EQ(BaseName(*abs), "y");
  EXPECT_EQ(*AbsPath("/a/./b/"), "/a/b");
}

}  // namespace
}  // namespace qel
