/*
 * Turns a stored conversation into a Markdown note under the personal/post folder.
 * DistillConversation drives the steps: it builds a transcript from the messages, shortens it if
 * needed, picks Chinese or English, and asks the model for a note. The answer is then unwrapped,
 * given a title if it lacks one, and followed by the documents the assistant read and a dated
 * footer. Saving comes last, after a free file name is found, so a failure in an earlier step
 * returns an error with no note saved.
 */
#include "service/assistant/distill.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "common/fileio.h"
#include "common/format.h"
#include "common/locale.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/document.h"
#include "service/ai/aitext.h"
#include "service/ai/llm.h"
#include "service/assistant/chat_prompt.h"
#include "service/documents/attachment.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"

namespace qel {

namespace {

// Head and tail add up to the limit (12000 + 18000 = 30000). Keep their sum within it, or the two
// parts would overlap and repeat text just above the limit.
constexpr size_t kTranscriptRunes = 30000;
constexpr size_t kTranscriptHead = 12000;
constexpr size_t kTranscriptTail = 18000;
constexpr int kDistillMaxNumbered = 10000;
constexpr std::chrono::seconds kDistillModelLimit{120};
// Both the default folder and the boundary: a requested folder must be this one or lie below it.
constexpr std::string_view kDistillRoot = "personal/post";
// Also serves as a signal: DistillConversation compares a title with it to know that no user text
// was found.
constexpr char kDistillDefaultTitle[] = "对话笔记";

// The code depends on two of these demands: the heading on the first line becomes the title and
// file name, and the sources section is left out because it is appended later. Keep the English
// prompt in step.
constexpr char kDistillSystemZh[] =
    "你是一名知识整理助手。请把下面这段「用户 ↔ AI 助手」的对话整理成一篇结构清晰、可长期保存的 Markdown "
    "笔记，收入用户的个人知识库。\n"
    "要求：\n"
    "- 只保留有价值的知识、结论、方法、要点和示例，省略寒暄、澄清来回和纯过程性的内容；\n"
    "- 以知识条目的方式书写，不要留下问答的痕迹（不要出现“你问”“我答”“根据你的问题”之类的说法）；\n"
    "- 第一行必须是一个以 # 开头的一级标题，简洁准确地概括主题；正文用 ## 小标题、列表和代码块组织；\n"
    "- 忠于对话内容，不要编造，对话中没有依据的内容一律不写；\n"
    "- 不要输出“来源 / 参考”之类的章节，系统会自动附上；\n"
    "- 直接输出 Markdown 正文，不要用代码块包裹，也不要任何前言或解释。";

constexpr char kDistillSystemEn[] =
    "Turn this user–assistant conversation into a clear, lasting English Markdown note for the user's vault.\n"
    "Keep useful knowledge, conclusions, methods, examples and practical steps. Remove greetings, clarification "
    "turns and process chatter. Write as a standalone knowledge note, not a transcript.\n"
    "The first line must be a concise # heading. Organize the body with ## headings, lists or code blocks where "
    "useful. Stay faithful to the conversation and omit anything unsupported.\n"
    "Do not add a Sources or References section; the application appends verified sources. Return only Markdown, "
    "without a wrapper code fence or preface.";

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// lstat does not follow links, so a link whose target is gone still counts as taken, as does a
// folder of that name.
bool distillPathTaken(const VaultSession& session, const std::string& rel) {
  struct stat st;
  return CurrentFileSystem().lstat(GetDocFullPath(session, rel), &st) == 0;
}

}  // namespace

// Any role other than assistant is labelled as the user. The result is empty when no message has
// usable text.
std::string buildDistillTranscript(const std::vector<ChatMessage>& msgs) {
  std::string out;
  for (const ChatMessage& m : msgs) {
    std::string text(utf8::TrimSpace(m.Content));
    // Trimmed again after the patch blocks are removed, so a reply made only of patches becomes
    // empty and is skipped below.
    if (m.Role == "assistant") text = std::string(utf8::TrimSpace(ReplacePatchBlocks(text, "")));
    // The placeholders are dropped only when they are the whole message; one followed by a
    // question stays.
    if (text.empty() || text == "[图片]" || text == "[附件]") continue;
    out += (m.Role == "assistant" ? "助手" : "用户") + std::string("：") + text + "\n\n";
  }
  return std::string(utf8::TrimSpace(out));
}

std::vector<convSource> collectConvSources(const VaultSession& session, const std::vector<ChatMessage>& msgs) {
  std::vector<convSource> out;
  std::set<std::string> seen;
  for (const ChatMessage& m : msgs) {
    if (m.Role != "assistant") continue;
    for (const ToolEvent& ev : m.ToolEvents) {
      // The insert is tested last, so only paths of real document reads enter the set. A document
      // read several times is listed once, at its first position.
      if (ev.Kind != "doc_read" || ev.Path.empty() || !seen.insert(ev.Path).second) continue;
      convSource src{ev.Path, ""};
      if (Result<Document> doc = FindDocByPath(*session.db, ev.Path); doc.ok() && !doc->Title.empty()) {
        src.Title = doc->Title;
      } else {
        // With no titled row for the path, the file name stands in: "personal/post/a.md" gives
        // "a".
        std::string_view name = ev.Path;
        if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (name.ends_with(".md")) name.remove_suffix(3);
        src.Title = std::string(name);
      }
      out.push_back(std::move(src));
    }
  }
  return out;
}

// An empty list gives an empty string, which tells the caller to add no section.
std::string renderSourcesSectionForLocale(const std::vector<convSource>& sources, std::string_view locale) {
  if (sources.empty()) return "";
  std::string out = locale == kLocaleEn ? "## Sources\n\n" : "## 来源\n\n";
  for (const convSource& s : sources) out += Sprintf("- [%s](%s)\n", s.Title, s.RelPath);
  return trimTrailingNewlines(std::move(out));
}

// Finds the first level-one heading on any line, not just the first. Lines are trimmed before the
// test, so a bare "# " shrinks to "#" and does not match, and "## x" does not match either.
std::string firstHeading(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utf8::TrimSpace(text.substr(start, end - start));
    if (line.starts_with("# ")) return std::string(utf8::TrimSpace(line.substr(2)));
    start = end + 1;
  }
  return "";
}

std::string fallbackTitle(const std::vector<ChatMessage>& msgs) {
  for (const ChatMessage& m : msgs) {
    if (m.Role == "user" && !utf8::TrimSpace(m.Content).empty()) return makeTitle(m.Content, 0, 0);
  }
  return kDistillDefaultTitle;
}

// Unwraps an answer that begins with a code fence, dropping the whole first line with its language
// tag: "```markdown\n# T\nx\n```" gives "# T\nx". Without a closing fence, everything after the
// first line is kept.
std::string stripWholeCodeFence(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with("```")) return std::string(text);
  const size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(newline + 1);
  // Searching from the end keeps code blocks inside the note, whose fences come earlier.
  if (size_t close = rest.rfind("```"); close != std::string_view::npos) rest = rest.substr(0, close);
  return std::string(utf8::TrimSpace(rest));
}

Result<std::string> uniqueDistillPath(const VaultSession& session, std::string_view folder, std::string_view title) {
  std::string_view dir = utf8::TrimSpace(folder);
  while (dir.starts_with('/')) dir.remove_prefix(1);
  while (dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.empty()) dir = kDistillRoot;
  Result<std::string> clean = SafeRelPath(dir);
  if (!clean.ok()) return clean.error();
  // The added slash matters: without it "personal/posts" would pass as a folder below
  // "personal/post".
  if (*clean != kDistillRoot && !clean->starts_with(std::string(kDistillRoot) + "/")) {
    return catalog::Errorf("service.error.target_directory_must_be_located_s_down_9aec0a", kDistillRoot);
  }
  std::string name(utf8::TrimSpace(title));
  // A true result means the name was refused. Cleaning it may leave nothing, hence the default
  // that follows.
  if (ValidateNewEntryName(name, ".md")) name = SanitizeBaseName(name);
  if (name.empty()) name = kDistillDefaultTitle;
  std::string rel = *clean + "/" + name + ".md";
  if (!distillPathTaken(session, rel)) return rel;
  // Tries "T (1).md", "T (2).md" and so on after plain "T.md", and gives up with an error at the
  // bound.
  for (int n = 1; n <= kDistillMaxNumbered; ++n) {
    rel = Sprintf("%s/%s (%d).md", *clean, name, n);
    if (!distillPathTaken(session, rel)) return rel;
  }
  return catalog::Errorf("service.error.too_many_files_with_the_same_name_in_the_target_f85146", name);
}

Result<DistilledNote> DistillConversation(const Context& ctx, const VaultSession& session, uint64_t conversation_id,
                                          std::string_view folder) {
  if (conversation_id == 0) return catalog::NewError("service.error.please_provide_a_session_id_c6838e");
  Result<std::vector<ChatMessage>> msgs = GetMessages(*session.db, conversation_id);
  if (!msgs.ok()) return msgs.error();
  std::string text = buildDistillTranscript(*msgs);
  if (utf8::RuneCount(text) > kTranscriptRunes) {
    // Works in runes so that no UTF-8 character is split. With 50000 runes the tail starts at rune
    // 32000, and the 20000 after the head are replaced by the marker. The subtraction cannot wrap,
    // as the count is above 30000 here.
    const size_t tail = utf8::RuneOffset(text, utf8::RuneCount(text) - kTranscriptTail);
    text = utf8::TruncateRunes(text, kTranscriptHead) + "\n\n（……中间内容略……）\n\n" + text.substr(tail);
  }
  if (utf8::TrimSpace(text).empty()) {
    return catalog::NewError("service.error.the_conversation_was_empty_and_could_not_be_extr_0dcce1");
  }
  // Uses the full message list, so documents read in the part that was cut are still cited.
  const std::vector<convSource> sources = collectConvSources(session, *msgs);
  // Anything not recognised as English is treated as Chinese; this choice sets the prompt, the
  // sources heading and the footer.
  const std::string locale = contentLanguage(text) == kLocaleEn ? std::string(kLocaleEn) : std::string(kLocaleZh);
  const bool english = locale == kLocaleEn;

  // The lambda keeps the time limit to the model call alone and cancels its context on success and
  // failure alike.
  Result<std::string> answer = [&] {
    auto [call_ctx, cancel] = Context::WithTimeout(ctx, kDistillModelLimit);
    Result<std::string> r = ChatModel(call_ctx, "distill", "", english ? kDistillSystemEn : kDistillSystemZh, text);
    cancel();
    return r;
  }();
  if (!answer.ok()) return answer.error();
  // Trimmed first, because the fence is recognised only at the very start of the text.
  std::string note = stripWholeCodeFence(utf8::TrimSpace(*answer));
  if (note.empty()) return catalog::NewError("service.error.the_extraction_is_empty_please_try_again_later_1ffb42");

  std::string title = firstHeading(note);
  if (title.empty()) {
    title = fallbackTitle(*msgs);
    if (title == kDistillDefaultTitle && english) title = "Conversation note";
    // Puts the substitute title into the note too, so that its heading agrees with the title used
    // for the file.
    note = "# " + title + "\n\n" + note;
  }
  if (std::string section = renderSourcesSectionForLocale(sources, locale); !section.empty()) {
    note += "\n\n" + section;
  }
  // The first ten characters are the date, as in 2026-01-01.
  const std::string date = FormatDBTime(NowLocal()).substr(0, 10);
  note += english ? Sprintf("\n\n---\n\n*Distilled from a conversation by AI on %s.*\n", date)
                  : Sprintf("\n\n---\n\n*本笔记由 AI 于 %s 从一次对话中提炼。*\n", date);

  Result<std::string> path = uniqueDistillPath(session, folder, title);
  if (!path.ok()) return path.error();
  if (Error err = SaveDoc(session, *path, note)) return err;
  // The title is returned as found, so it can differ from the file name, which may be cleaned or
  // numbered.
  return DistilledNote{*path, title};
}

}  // namespace qel
