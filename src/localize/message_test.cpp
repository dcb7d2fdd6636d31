/*
 * Checks placeholder filling through Message() on shipped catalogue texts and through
 * FillPlaceholders() on short made-up ones. The expected strings repeat the catalogue's wording,
 * so rewording one of those entries means changing it here as well.
 */
#include "localize/message.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "localize/message_test_util.h"

namespace qel {
namespace {

TEST(MessageTest, FillsTheTextOfTheLocale) {
  EXPECT_EQ(Message("en-US", "api.sticky.apply_failed", {{"detail", "x"}}), "Could not apply edit: x");
  EXPECT_EQ(Message("zh-CN", "api.sticky.apply_failed", {{"detail", "x"}}), "应用失败: x");
  // A value is inserted as it is, never filled in turn.
  EXPECT_EQ(Message("en-US", "api.sticky.apply_failed", {{"detail", "{{detail}}"}}),
            "Could not apply edit: {{detail}}");
  // Texts without placeholders need no args.
  EXPECT_EQ(Message("en-US", "api.error.invalid_request_3e64ed"), "Invalid request");
  EXPECT_EQ(Message("zh-CN", "api.vault.changed"), "资料库已切换，当前页面属于另一个仓库，请重新载入");
}

TEST(MessageTest, PlaceholderSyntax) {
  // The second name has a dot, an underscore and a digit, so the cases cover the name characters
  // that are not letters.
  const Args args = {{"a", "1"}, {"b.c_2", "2"}, {"detail", "D"}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{a}}", "1"},
      {"{{ a }}", "1"},
      {"{{\ta  }}", "1"},
      {"{{b.c_2}}-{{a}}", "2-1"},
      {"x{{a}}{{a}}y", "x11y"},
      {"{{{a}}}", "{1}"},      // leftmost placeholder is "{{a}}"
      {"{{a b}}", "{{a b}}"},  // a space inside the name: not a placeholder
      {"{{}}", "{{}}"},
      {"{{a}", "{{a}"},
      {"{ {a} }", "{ {a} }"},
      {"{{-a}}", "{{-a}}"},
      {"错误: {{ detail }}", "错误: D"},
  };
  for (const auto& c : cases) EXPECT_EQ(FillPlaceholders(c.text, args), c.want) << c.text;
}

TEST(MessageTest, MissingArgumentIsLoggedAndLeftInPlace) {
  // Captures from before the call, since the missing value is reported while the text is being
  // filled.
  ScopedLogCapture log;
  EXPECT_EQ(Message("en-US", "api.sticky.apply_failed"), "Could not apply edit: {{detail}}");
  ASSERT_EQ(log.Lines().size(), 1u);
  // The line must name the text by its id and also give the placeholder; "detail" does not occur
  // in the id, so the two checks are independent.
  EXPECT_NE(log.Lines()[0].find("api.sticky.apply_failed"), std::string::npos);
  EXPECT_NE(log.Lines()[0].find("detail"), std::string::npos);
}

}  // namespace
}  // namespace qel
