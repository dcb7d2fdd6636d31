/*
 * Turns a document into a short summary and a comma-joined tag string with a single chat request.
 * An excerpt of the text, together with the title, decides the prompt language, and popular tags
 * from the session become the vocabulary in the system prompt. The reply is cut down to its JSON
 * and decoded strictly by type. A failed model call and an undecodable reply stay distinguishable:
 * only the latter gets the error id that the predicate at the end searches for.
 */
#include "service/documents/docsummary.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "common/locale.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/ai/aitext.h"
#include "service/ai/llm.h"
#include "service/documents/docmeta_excerpt.h"
#include "service/documents/document.h"
#include "service/documents/popular_tags.h"

namespace qel {

namespace {

using json = nlohmann::json;

constexpr int kExcerptChars = 12000;
// Set on decode failures and compared in IsUnparsableSummaryReply, so both must keep using the
// same id.
constexpr char kUnparsableSummaryId[] = "service.error.could_not_parse_summary_result_w_299819";
constexpr int kVocabularyMinDocs = 2;
constexpr int kVocabularySize = 80;

constexpr char kZhIntro[] =
    "你是一个中文知识库助手。阅读文档后，输出一句话摘要和 2-5 个关键词标签。\n\n"
    "标签必须遵守以下规则（硬性要求）：\n";
constexpr char kZhRuleTerms[] =
    "1. 术语归一：同一个概念只用一种写法；核心实体名使用最短的规范形式，"
    "「部署/调优/面试/并发」等修饰词单独拆成标签。例如用「Docker」而不是「Docker部署」，"
    "用「MySQL」而不是「MySQL调优」，编程语言只用一个简短名称（用「Go」而不是「Golang」或「Go语言」）。\n";
// Ends without a line break because the tags follow on the same line; SummarySystemPrompt adds the
// break after them.
constexpr char kZhRuleVocabulary[] =
    "2. 复用已有标签：当某个标签与词表中的词含义相同时，必须原样使用词表中的写法（大小写、中英文完全一致）；"
    "只有词表中没有的概念才新建标签。\n"
    "已有标签词表：";
constexpr char kZhRuleIdentifiers[] =
    "3. 标题中点名的具体技术标识（函数、宏、参数、协议字段、API 名）即使属于词表中更宽泛的标签，也要单独保留一个标签；"
    "规则 2 只合并同义的不同写法，绝不把一个具体机制并入它所属的类别；"
    "标签总数保持在 2-5 个，超出时去掉次要的通用词；只有本文标题或开头出现的标识才算，正文中提到的其它文章的标识不算。"
    "例如标题为「深入理解 epoll_wait 的 timeout 参数」时，错误：[\"Linux\",\"IO多路复用\"]；"
    "正确：[\"epoll_wait\",\"IO多路复用\",\"Linux\"]。\n";
constexpr char kZhClosing[] =
    "\n只返回 JSON，格式为 {\"summary\":\"一句话摘要\",\"tags\":[\"标签1\",\"标签2\"]}，不要输出任何其它文字。";
constexpr char kEnPrompt[] =
    "You are a knowledge-base metadata assistant. Summarize the source document in one English sentence and "
    "return 2\u20135 concise English tags. Preserve proper names, code identifiers and technical terms exactly. "
    "Reuse an existing tag only when it denotes the same concept; do not merge a concrete mechanism into a broad "
    "category. A mechanism explicitly named in the title must retain its own tag. Return only JSON: "
    "{\"summary\":\"...\",\"tags\":[\"...\"]}.";
// The leading space separates this from the full stop that ends kEnPrompt.
constexpr char kEnVocabulary[] = " Existing tags (reuse exact spelling only for the same concept): ";

// The separator is added only once out holds text, so an empty list gives an empty string, and
// {"", "a"} with "," gives "a".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Any language other than kLocaleEn gets the Chinese prompt. An empty vocabulary drops its rule
// entirely, and rule 3 keeps its number.
std::string SummarySystemPrompt(std::string_view lang, const std::vector<std::string>& vocabulary) {
  if (lang == kLocaleEn) {
    std::string p = kEnPrompt;
    if (!vocabulary.empty()) p += kEnVocabulary + Join(vocabulary, ", ");
    return p;
  }
  std::string p = std::string(kZhIntro) + kZhRuleTerms;
  if (!vocabulary.empty()) p += kZhRuleVocabulary + Join(vocabulary, "、") + "\n";
  p += kZhRuleIdentifiers;
  p += kZhClosing;
  return p;
}

// The reply object {"summary": text, "tags": [text]}, as a lenient decoder
// of a typed record reads it: missing or null members stay empty, other
// members are ignored, a member of another type is an error.
Error DecodeDocMeta(std::string_view reply, SummaryAndTags* out) {
  // With exceptions turned off, malformed text comes back as a discarded value, which must be
  // checked before any other use.
  json doc = json::parse(reply, nullptr, false);
  if (doc.is_discarded()) return Errorf("invalid JSON in the reply");
  if (!doc.is_object()) return Errorf("cannot decode %s into an object", doc.type_name());
  // Collected locally so that out->tags is set only when every element is a string. On a tags
  // error out->summary may already be filled, so callers must ignore out after a failure.
  std::vector<std::string> tags;
  if (auto s = doc.find("summary"); s != doc.end() && !s->is_null()) {
    if (!s->is_string()) return Errorf("summary: cannot decode %s into a string", s->type_name());
    out->summary = s->get<std::string>();
  }
  if (auto t = doc.find("tags"); t != doc.end() && !t->is_null()) {
    if (!t->is_array()) return Errorf("tags: cannot decode %s into a list of strings", t->type_name());
    for (const json& tag : *t) {
      if (!tag.is_string()) return Errorf("tags: cannot decode %s into a string", tag.type_name());
      tags.push_back(tag.get<std::string>());
    }
  }
  out->summary = std::string(utf8::TrimSpace(out->summary));
  // Tags are neither trimmed nor deduplicated here: ["Go"," x ","Go"] becomes "Go, x ,Go".
  // splitTags later trims them, and mergedTagList drops repeats regardless of case.
  out->tags = Join(tags, ",");
  return Error();
}

}  // namespace

Result<SummaryAndTags> GenerateSummaryAndTags(const Context& ctx, const VaultSession& session, std::string_view title,
                                              std::string_view text) {
  const std::string excerpt = buildSummaryExcerpt(text, kExcerptChars);
  const std::vector<std::string> vocabulary = popularTags(session, kVocabularyMinDocs, kVocabularySize);
  const std::string lang = contentLanguage(std::string(title) + "\n" + excerpt);
  const std::string system = SummarySystemPrompt(lang, vocabulary);
  const std::string user = "标题：" + std::string(title) + "\n\n内容：\n" + excerpt;
  Result<std::string> reply = ChatModel(ctx, "summary/tags", "", system, user);
  // Returned without wrapping, so callers can still read the provider's status from it.
  if (!reply.ok()) return reply.error();
  SummaryAndTags out;
  if (Error err = DecodeDocMeta(extractJSON(*reply), &out)) {
    return catalog::Errorf(kUnparsableSummaryId, err);
  }
  return out;
}

bool IsUnparsableSummaryReply(const Error& err) {
  // Starts at err itself and follows its causes, so added context does not hide the id. An empty
  // error skips the loop and gives false.
  for (Error e = err; e; e = e.cause()) {
    if (e.id() == kUnparsableSummaryId) return true;
  }
  return false;
}

}  // namespace qel
