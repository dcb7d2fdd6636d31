/*
 * Cuts and measures text for the features built on the language model: it counts scripts to pick a
 * language, slices a JSON object out of a reply and swaps out patch blocks. GenerateConvTopics
 * runs the patch replacement before anything else, so code in such blocks neither fills the length
 * limit nor counts as content.
 */
#include "service/ai/aitext.h"

#include "common/locale.h"
#include "common/utf8.h"
#include "service/ai/llm.h"

namespace qel {

namespace {

constexpr size_t kTopicTextChars = 8000;

constexpr char kTopicsPrompt[] =
    "你是一个跨领域知识库助手。阅读一段 AI 助手的回复后，提炼 3-5 个能代表这段对话主旨的知识主题。"
    "要求：只要名词性主题，不要动词/寒暄/口语/无意义缩写；主题使用对话本身的语言；"
    "只返回逗号分隔的主题词，不要输出任何其它文字或标点。";

}  // namespace

std::string contentLanguage(std::string_view text) {
  size_t han = 0, letters = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(text.substr(i), &len);
    // A well-formed U+FFFD in the text is three bytes long, so length 1 marks a byte that could
    // not be decoded.
    const bool invalid = r == utf8::kRuneError && len == 1;
    if (!invalid) {
      if (utf8::IsHan(r))
        ++han;
      else if ((r >= U'A' && r <= U'Z') || (r >= U'a' && r <= U'z'))
        ++letters;
    }
    i += len;
  }
  // Doubling keeps the ratio in integers: 3 Han and 6 letters give 6 >= 6, so Chinese; a seventh
  // letter makes it English. han > 0 keeps a text with neither from passing as 0 >= 0.
  if (han > 0 && 2 * han >= letters) return std::string(kLocaleZh);
  if (letters > 0) return std::string(kLocaleEn);
  return InterfaceLocale();
}

std::string extractJSON(std::string_view reply) {
  const std::string_view t = utf8::TrimSpace(reply);
  const size_t open = t.find('{');
  const size_t close = t.rfind('}');
  // With the braces in reverse order the unsigned length below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(t);
  return std::string(t.substr(open, close - open + 1));
}

std::string ReplacePatchBlocks(std::string_view text, std::string_view with) {
  static constexpr std::string_view kOpen = "```qel-patch";
  std::string out;
  size_t done = 0;
  size_t from = 0;
  while (true) {
    const size_t open = text.find(kOpen, from);
    if (open == std::string_view::npos) break;
    // Optional white space after the tag, ending with a line break; the
    // block's body starts after the last line break of that run.
    size_t p = open + kOpen.size();
    size_t body = std::string_view::npos;
    while (p < text.size()) {
      size_t len = 0;
      const char32_t r = utf8::DecodeRune(text.substr(p), &len);
      if (!utf8::IsSpace(r)) break;
      if (r == U'\n') body = p + 1;
      p += len;
    }
    const size_t close = body == std::string_view::npos ? std::string_view::npos : text.find("```", body);
    if (close == std::string_view::npos) {
      // done stays where it is, so the text passed over here is still copied later.
      from = open + 1;
      continue;
    }
    out.append(text.substr(done, open - done));
    out.append(with);
    done = from = close + 3;
  }
  out.append(text.substr(done));
  return out;
}

Result<std::string> GenerateConvTopics(const Context& ctx, std::string_view title, std::string_view text) {
  // Cutting first could remove a closing fence and leave half a patch in the prompt.
  const std::string body = utf8::TruncateRunes(ReplacePatchBlocks(text, " "), kTopicTextChars);
  if (utf8::TrimSpace(body).empty()) return std::string();
  const std::string user = "标题：" + std::string(title) + "\n\n对话内容：\n" + body;
  Result<std::string> reply = ChatModel(ctx, "conv-topics", "", kTopicsPrompt, user);
  if (!reply.ok()) return reply.error();
  return std::string(utf8::TrimSpace(*reply));
}

}  // namespace qel
