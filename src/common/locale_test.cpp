#include "common/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qel {
namespace {

TEST(LocaleTest, Normalize) {
  for (const char* en : {"en", "EN", "en_GB", "english", "en-US"}) EXPECT_EQ(NormalizeLocale(en), "en-US") << en;
  for (const char* zh : {"", "e", "zh", "zh_TW", "fr-FR"}) EXPECT_EQ(NormalizeLocale(zh), "zh-CN") << zh;
}

TEST(LocaleTest, SystemLocaleTakesTheFirstMeaningfulVariable) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  } cases[] = {
      {"", "C.UTF-8", "en_US.UTF-8", "en-US"},
      {nullptr, nullptr, "POSIX", "zh-CN"},
      {"C", nullptr, "en_US.UTF-8", "en-US"},
      {"zh_CN.UTF-8", nullptr, "en_US.UTF-8", "zh-CN"},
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

}  // namespace
}  // namespace qel
