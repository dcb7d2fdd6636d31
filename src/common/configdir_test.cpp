/*
 * Tests the folder lookups, mostly through a made-up ConfigEnv, so that variables, home folder,
 * project root and uid are all chosen by the test. A table covers the order of the candidates
 * without touching the disk. The tests on the temporary fallback need real folders, links and
 * owners, so they work inside a scratch folder passed in as TMPDIR. The last test alone goes
 * through the real process environment and puts the changed variable back.
 */
#include "common/configdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A ConfigEnv backed by a map; passwd_home answers `pw` (nullopt = lookup
// fails).
ConfigEnv FakeEnv(std::map<std::string, std::string> vars, std::optional<std::string> pw = std::nullopt,
                  uid_t uid = 1234) {
  ConfigEnv env;
  // The map is captured by value, since the lambda outlives the parameters of FakeEnv.
  env.getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.passwd_home = [pw] { return pw; };
  env.project_root = [] { return std::string("/proj"); };
  env.uid = uid;
  return env;
}

class ConfigDirTempTest : public ::testing::Test {
 protected:
  // Declared before dir_ because members are initialised in that order and dir_ reads its path.
  ScopedTempDir tmp_{"configdir_test"};
  const std::string dir_ = tmp_.path();
};

TEST(ConfigDirTest, FoldersFromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> pw;
    std::string config;
    std::string logs;
  };
  // Each row lists the variables, the password database's answer and the two folders expected.
  // Rows that leave a candidate out or make it relative check that the next one is taken, and the
  // configuration and log folders can come from different sources in one row.
  const Case cases[] = {
      {"qel home wins over everything",
       {{"QEL_CONFIG_HOME", "/q"}, {"XDG_CONFIG_HOME", "/x"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}},
       "/pw",
       "/q/qel",
       "/q/qel/logs"},
      {"qel home with trailing slash", {{"QEL_CONFIG_HOME", "/q/"}}, "/pw", "/q/qel", "/q/qel/logs"},
      {"relative qel home ignored",
       {{"QEL_CONFIG_HOME", "rel/dir"}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.config/qel",
       "/h/.cache/qel/logs"},
      {"xdg folders",
       {{"XDG_CONFIG_HOME", "/x"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}},
       std::nullopt,
       "/x/qel",
       "/c/qel/logs"},
      {"relative xdg ignored",
       {{"XDG_CONFIG_HOME", "x"}, {"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.config/qel",
       "/h/.cache/qel/logs"},
      {"home only", {{"HOME", "/h"}}, std::nullopt, "/h/.config/qel", "/h/.cache/qel/logs"},
      {"no HOME: password database", {}, "/pw", "/pw/.config/qel", "/pw/.cache/qel/logs"},
      {"empty HOME: password database", {{"HOME", ""}}, "/pw", "/pw/.config/qel", "/pw/.cache/qel/logs"},
      {"xdg config without home", {{"XDG_CONFIG_HOME", "/x"}}, std::nullopt, "/x/qel", "/proj/logs"},
      {"xdg cache without home",
       {{"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/x"}},
       std::nullopt,
       "/x/qel",
       "/c/qel/logs"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    ConfigEnv env = FakeEnv(c.vars, c.pw);
    Result<std::string> config = GlobalConfigDirFor(env);
    // Must stop the test on failure, because the next line reads the value.
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(*config, c.config);
    EXPECT_EQ(LogDirFor(env), c.logs);
  }
}

TEST_F(ConfigDirTempTest, NoHomeFallsBackToPrivateTempFolder) {
  // No HOME and no password entry leave only the fallback. The uid must be the real one, since the
  // folder made on disk is compared with it.
  ConfigEnv env = FakeEnv({{"TMPDIR", dir_}}, std::nullopt, ::getuid());
  const std::string tmp = dir_ + "/qel-" + std::to_string(::getuid());

  Result<std::string> config = GlobalConfigDirFor(env);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(*config, tmp + "/qel");
  struct stat st;
  // lstat rather than stat, so that a symlink at this path would not pass for the folder.
  ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The cache lookup has no such fallback: it uses the project root.
  EXPECT_EQ(LogDirFor(env), "/proj/logs");

  // An existing folder of ours that someone loosened is tightened again.
  ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
  // The second lookup finds the folder already there, so this takes the path for an existing name
  // and its chmod.
  ASSERT_TRUE(GlobalConfigDirFor(env).ok());
  ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ConfigDirTempTest, TempFallbackRefusesWhatIsNotOurFolder) {
  const uid_t uid = ::getuid();
  const std::string tmp = dir_ + "/qel-" + std::to_string(uid);
  ConfigEnv env = FakeEnv({{"TMPDIR", dir_}}, std::nullopt, uid);

  // A symlink planted by someone else, pointing at a folder we could use.
  const std::string target = dir_ + "/elsewhere";
  // The target is ours and already 0700, so following the link would succeed; only the refusal of
  // symlinks can make this lookup fail.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
  Result<std::string> config = GlobalConfigDirFor(env);
  EXPECT_FALSE(config.ok());
  // Checks the reason as well, since a failure for another cause would also give an error.
  EXPECT_NE(config.error().message().find("symlink"), std::string::npos) << config.error().message();
  ASSERT_EQ(::unlink(tmp.c_str()), 0);

  // A plain file in its place.
  {
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // Here mkdir reports that the name exists and opening it as a folder fails, so the refusal comes
  // from the open step.
  EXPECT_FALSE(GlobalConfigDirFor(env).ok());
  ASSERT_EQ(::unlink(tmp.c_str()), 0);

  // A folder owned by another user (simulated by claiming another uid).
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  // Claiming uid + 1 changes both the owner expected and the folder name looked for, so the folder
  // is renamed to match below. Without the rename the lookup would create a new folder instead of
  // meeting this one.
  ConfigEnv other = FakeEnv({{"TMPDIR", dir_}}, std::nullopt, uid + 1);
  const std::string other_tmp = dir_ + "/qel-" + std::to_string(uid + 1);
  ASSERT_EQ(::rename(tmp.c_str(), other_tmp.c_str()), 0);
  config = GlobalConfigDirFor(other);
  EXPECT_FALSE(config.ok());
  // The folder really belongs to the current user, so against the claimed uid the owner check is
  // the one that refuses it.
  EXPECT_NE(config.error().message().find("owned by"), std::string::npos) << config.error().message();
}

TEST(ConfigDirTest, ProjectRootSkipsSrcFolder) {
  EXPECT_EQ(ProjectRootFor("/home/u/qel"), "/home/u/qel");
  EXPECT_EQ(ProjectRootFor("/home/u/qel/src"), "/home/u/qel");
  EXPECT_EQ(ProjectRootFor("/home/u/qel/src/"), "/home/u/qel");
  // The parent of "/src" is the root, which must not come out as an empty string.
  EXPECT_EQ(ProjectRootFor("/src"), "/");
  EXPECT_EQ(ProjectRootFor("/home/u/mysrc"), "/home/u/mysrc");
  // Only the last component counts; a "src" higher up changes nothing.
  EXPECT_EQ(ProjectRootFor("/home/src/qel"), "/home/src/qel");
  EXPECT_EQ(ProjectRootFor("."), ".");
}

TEST(ConfigDirTest, ProcessLookupsReadTheRealEnvironment) {
  const char* saved = std::getenv("QEL_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QEL_CONFIG_HOME", "/some/where", 1);
  EXPECT_EQ(GlobalConfigDir(), "/some/where/qel");
  EXPECT_EQ(LogDir(), "/some/where/qel/logs");
  // Not cached: a change is seen on the next call.
  ::setenv("QEL_CONFIG_HOME", "/else", 1);
  EXPECT_EQ(GlobalConfigDir(), "/else/qel");
  // Unset and empty are different states, so a variable that was not there is removed rather than
  // set to an empty value.
  if (restore) {
    ::setenv("QEL_CONFIG_HOME", restore->c_str(), 1);
  } else {
    ::unsetenv("QEL_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace qel
