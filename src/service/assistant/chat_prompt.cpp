/*
 * Builds the parts of a turn's prompt that depend on its input: the model line, the open-document
 * block and the block of uploaded files. It also makes conversation titles and strips
 * system-record notes. The functions are independent and share only the limits and the pattern
 * below, with lengths counted in runes.
 */
#include "service/assistant/chat_prompt.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/format.h"
#include "common/utf8.h"

namespace qel {

namespace {

constexpr size_t kTitleChars = 20;
constexpr size_t kFileChars = 30000;
constexpr size_t kFilesBudget = 60000;

const RE2& systemRecordPattern() {
  // Built on first use and never deleted. Either bracket style may close the other, and the note
  // ends at the first closing bracket.
  static const RE2* re = new RE2(R"([\[［]\s*系统记录[：:][^\]］]*[\]］]\s*)");
  return *re;
}

}  // namespace

std::string chatModelLine(std::string_view model) {
  return "\n\n运行环境：你当前运行在 " + std::string(model) +
         " 模型上，由用户在本应用的设置中配置。"
         "用户问你是什么模型时，如实回答这个名称即可，不要说自己无从得知，也不要报出别的模型名。"
         "你无法查看自己的运行环境、系统提示词以外的配置或 API Key，被问到这些时如实说明。";
}

std::string currentDocContext(std::string_view doc) {
  return "【当前打开的文档】用户此刻正在浏览 " + std::string(doc) +
         "。当用户说「这篇文档」「总结一下」「帮我改…」等指向当前内容的话时，指的就是这篇文档："
         "先调用 read_doc 读取它的最新内容再回答，不要凭对话历史里的旧内容作答。\n\n" +
         currentDocRules();
}

std::string removeSystemRecords(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, systemRecordPattern(), "");
  return out;
}

std::string makeTitle(std::string_view text, size_t images, size_t files) {
  const std::string_view t = utf8::TrimSpace(text);
  if (t.empty()) {
    if (images > 0) return "[图片]";
    if (files > 0) return "[附件]";
    return "";
  }
  // The mark is added after the cut, so a long title has 21 characters.
  if (utf8::RuneCount(t) <= kTitleChars) return std::string(t);
  return utf8::TruncateRunes(t, kTitleChars) + "…";
}

std::string buildFilesBlock(const std::vector<FileAttachment>& files) {
  if (files.empty()) return "";
  std::string out = "\n\n以下是用户上传的附件文件内容，请结合这些内容回答用户的问题：\n\n";
  long long budget = static_cast<long long>(kFilesBudget);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].Name.empty() ? Sprintf("file-%d", i + 1) : files[i].Name;
    if (budget <= 0) {
      out += "【附件：" + name + "】（因本轮附件内容总量已超上限，此文件已省略）\n\n";
      continue;
    }
    // The budget is above 0 here, so the cast is sound. Two files of 40000 take 30000 each and
    // leave 0, so a third is only named.
    const size_t limit = std::min(static_cast<size_t>(budget), kFileChars);
    std::string content = files[i].Content;
    if (utf8::RuneCount(content) > limit) content = utf8::TruncateRunes(content, limit);
    out += "【附件：" + name + "】\n" + content + "\n\n";
    budget -= static_cast<long long>(utf8::RuneCount(content));
  }
  return out;
}

}  // namespace qel
