#include "localize/translate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qel {
namespace {

TEST(TranslateTest, EnglishRequestsWithTheShippedTable) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // The whole text is a row.
      {"便签已被修改", "The sticky note has changed"},
      // Head, then the tail translated by all steps.
      {"保存便签失败: 便签不存在", "Could not save the sticky note: Sticky note does not exist"},
      // The head row wins over the template of "移动失败: %w".
      {"移动失败: 源条目不存在", "Moving failed: Source entry does not exist"},
      // No head row: the longer template "删除文件失败: %w" is tried before
      // "%s不存在", and its %w capture is translated again.
      {"删除文件失败: 源条目不存在", "Could not delete file: Source entry does not exist"},
      // A %s capture is copied as it is.
      {"非法路径: /tmp/文件 a.md", "Illegal path: /tmp/文件 a.md"},
      // A head row with an untranslatable tail.
      {"文件不存在: notes/a.md", "File does not exist: notes/a.md"},
      // Heads chain; a found head keeps a Chinese tail it cannot translate.
      {"恢复: 保存便签失败: 未知原因", "Restore: Could not save the sticky note: 未知原因"},
      // A template on its own.
      {"报告.md不存在", "报告.md does not exist"},
      {"调用失败: 便签不存在", "Call failed: Sticky note does not exist"},
      // The full-width colon is not a split point.
      {"打开资料库失败：磁盘已满", "打开资料库失败：磁盘已满"},
      // Nothing matches.
      {"完全陌生的错误", "完全陌生的错误"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Translate("en-US", c.text), c.want) << c.text;
}

TEST(TranslateTest, ChineseRequestsAreUnchanged) {
  for (const char* text : {"便签已被修改", "移动失败: 源条目不存在", "非法路径: /x"}) {
    EXPECT_EQ(Translate("zh-CN", text), text);
  }
}

TEST(TranslateTest, TemplatesFromRows) {
  TranslationTable table({
      {"甲%s乙", "A %s B"},
      {"数量不符%s%d", "count mismatch %s"},  // 2 verbs vs 1: exact row only
      {"占%d%%", "%d%% used"},                // %% counts as a verb on both sides
      {"%s和%s", "%s and %s"},
      {"外层包装: %w", "wrapped: %w"},
      {"内层", "inner"},
      {"重复", "first"},
      {"重复", "second"},
  });
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"甲x乙", "A x B"},
      {"甲乙", "A  B"},        // an empty capture
      {"甲x\n乙", "甲x\n乙"},  // a capture never spans a newline
      {"数量不符a1", "数量不符a1"},
      {"占50%", "50% used"},
      {"一和二和三", "一 and 二和三"},       // lazy: the first group is shortest
      {"外层包装: 内层", "wrapped: inner"},  // %w captures are translated
      {"外层包装: 外层包装: 内层", "wrapped: wrapped: inner"},
      {"重复", "first"},
      // The longest pattern goes first: "外层包装: %w" beats "%s和%s".
      {"外层包装: 甲和乙", "wrapped: 甲 and 乙"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.ToEnglish(c.text), c.want) << c.text;
}

TEST(TranslateTest, DeepTextsDoNotExhaustTheStack) {
  std::string heads;
  std::string nested;
  for (int i = 0; i < 100000; ++i) {
    heads += "恢复: ";
    nested += "调用失败: ";
  }
  const std::string h = Translate("en-US", heads + "x");
  EXPECT_TRUE(h.starts_with("Restore: Restore: ")) << h.substr(0, 40);
  EXPECT_TRUE(h.ends_with(": x"));
  const std::string n = Translate("en-US", nested + "x");
  EXPECT_TRUE(n.starts_with("Call failed: Call failed: ")) << n.substr(0, 40);
}

TEST(TranslateTest, LocalizeErrorBody) {
  const std::string json = "application/json; charset=utf-8";
  // A Chinese error becomes English; other members stay; keys come out sorted.
  std::optional<std::string> out =
      LocalizeErrorBody("en-US", 409, json, R"({"version":3,"error":"便签已被修改","code":"conflict"})");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"code":"conflict","error":"The sticky note has changed","version":3})");

  struct Case {
    const char* name;
    const char* locale;
    int status;
    std::string content_type;
    const char* body;
  } unchanged[] = {
      {"chinese request", "zh-CN", 409, json, R"({"error":"便签已被修改"})"},
      {"success with a Chinese message", "en-US", 200, json, R"({"error":"便签已被修改","message":"保存成功"})"},
      {"not JSON", "en-US", 500, "text/plain", "便签已被修改"},
      {"body not JSON", "en-US", 500, json, "便签已被修改"},
      {"error is an object", "en-US", 500, json, R"({"error":{"text":"便签已被修改"}})"},
      {"no error member", "en-US", 400, json, R"({"message":"便签已被修改"})"},
      {"not an object", "en-US", 400, json, R"(["便签已被修改"])"},
      {"already English", "en-US", 400, json, R"({"error":"Invalid request"})"},
      {"untranslatable", "en-US", 400, json, R"({"error":"完全陌生的错误"})"},
  };
  for (const auto& c : unchanged) {
    EXPECT_FALSE(LocalizeErrorBody(c.locale, c.status, c.content_type, c.body).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace qel
