/*
 * Checks how a locale is chosen from plain text, from the environment and from the saved
 * preferences file, and that repeated reads of that file notice changes. The tests that use the
 * file point QEL_CONFIG_HOME at a temporary folder and create its qel subfolder first, because an
 * ofstream does not create folders. The code under test reads the environment anew on every call,
 * so each case takes effect at once.
 */
#include "common/locale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/fileio.h"
#include "common/test_support.h"
#include "common/vault_paths.h"

namespace qel {
namespace {

TEST(LocaleTest, Normalize) {
  for (const char* en : {"en", "EN", "en_GB", "english", "en-US"}) EXPECT_EQ(NormalizeLocale(en), "en-US") << en;
  // Empty and one-character texts are too short for the two-letter test, so they fall to zh-CN
  // like any other language.
  for (const char* zh : {"", "e", "zh", "zh_TW", "fr-FR"}) EXPECT_EQ(NormalizeLocale(zh), "zh-CN") << zh;
}

TEST(LocaleTest, SystemLocaleTakesTheFirstMeaningfulVariable) {
  // A nullptr leaves the variable unset and "" sets it to nothing; both are passed over. In the
  // first row LC_ALL is empty and LC_MESSAGES begins with "C.", so LANG decides.
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  } cases[] = {
      {"", "C.UTF-8", "en_US.UTF-8", "en-US"}, {nullptr, nullptr, "POSIX", "zh-CN"},
      {"C", nullptr, "en_US.UTF-8", "en-US"},  {"zh_CN.UTF-8", nullptr, "en_US.UTF-8", "zh-CN"},
      {nullptr, nullptr, nullptr, "zh-CN"},
  };
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(SystemLocale(), c.want);
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
}

TEST(LocaleTest, RequestLocale) {
  ScopedTempDir home;
  ScopedEnv config("QEL_CONFIG_HOME", home.path());
  ScopedEnv lc_all("LC_ALL", std::nullopt);
  ScopedEnv lc_messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", "en_US.UTF-8");
  std::filesystem::create_directories(home.Sub("qel"));
  const std::string prefs = UIConfigPath();
  // Stops the test here unless the path lies in the temporary folder, since the loop below deletes
  // and rewrites that file.
  ASSERT_EQ(prefs, home.Sub("qel/ui_config.yml"));
  struct Case {
    const char* prefs;  // nullptr: no file
    const char* accept_language;
    const char* want;
  } cases[] = {
      {nullptr, "fr-FR,en;q=0.8", "zh-CN"},                           // only the first two characters count
      {nullptr, "en-GB,en;q=0.9", "en-US"},  {nullptr, "", "en-US"},  // the system locale (LANG)
      {"locale: zh-CN\n", "en-US", "zh-CN"},                          // the saved language wins
      {"locale: en_GB\n", "zh-CN", "en-US"}, {"locale: \"\"\n", "zh-CN", "zh-CN"},
      {"theme: dark\n", "en", "en-US"},      {"locale: [unclosed\n", "en", "en-US"},  // unparsable: no saved locale
      {"- a list\n", "zh", "zh-CN"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(prefs);
    // The unnamed stream closes at the end of this statement, so the text is on file before
    // RequestLocale reads it.
    if (c.prefs) std::ofstream(prefs) << c.prefs;
    EXPECT_EQ(RequestLocale(c.accept_language), c.want) << (c.prefs ? c.prefs : "(none)") << " / " << c.accept_language;
  }
}

TEST(LocaleTest, SavedLocaleFollowsEveryChangeOfASettledFile) {
  ScopedTempDir home;
  ScopedEnv config("QEL_CONFIG_HOME", home.path());
  std::filesystem::create_directories(home.Sub("qel"));
  const std::string prefs = UIConfigPath();
  std::ofstream(prefs) << "locale: en-US\n";
  // Long enough unchanged that a read of it may be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(SavedLocale(), "en-US");
  // The second call is answered from the cache, which the changes below must then get past.
  ASSERT_EQ(SavedLocale(), "en-US");
  // Rewritten in place with as many bytes, its modification time put back
  // (as a copy that keeps times leaves it).
  struct stat before;
  ASSERT_EQ(::stat(prefs.c_str(), &before), 0);
  // Both texts are 14 bytes and the inode stays the same, so once the modification time is put
  // back only the change time differs.
  std::ofstream(prefs) << "locale: zh-CN\n";
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, prefs.c_str(), times, 0), 0);
  EXPECT_EQ(SavedLocale(), "zh-CN");
  ASSERT_TRUE(WriteFileAtomic(prefs, "locale: en-GB\n").ok());
  // SavedLocale returns the text as written; turning en-GB into en-US is left to its callers.
  EXPECT_EQ(SavedLocale(), "en-GB");
  std::filesystem::remove(prefs);
  // A missing file is answered before the cache is consulted, so the kept locale does not outlive
  // it.
  EXPECT_EQ(SavedLocale(), "");
}

}  // namespace
}  // namespace qel
