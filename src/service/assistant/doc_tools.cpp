/*
 * Gives the chat model its lookups in the vault and on the web. A tool call parses its JSON
 * arguments, runs one lookup and returns text for the model, with an event and a retrieved
 * document where there is one. Bad arguments and failed lookups also come back as text, so the
 * model can correct itself within the turn. Name lookups and the folder snapshot walk the tree
 * through walkPostTree, while list_docs asks the database. read_doc and web_search also change the
 * turn's state, namely the paths already read and the usage total.
 */
#include "service/assistant/doc_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/fileio.h"
#include "common/html_text.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/tree_walk.h"
#include "common/utf8.h"
#include "models/db.h"
#include "models/doc_listing.h"
#include "models/document.h"
#include "service/ai/llm.h"
#include "service/documents/document.h"
#include "service/search/search.h"
#include "service/search/textsearch.h"

namespace qel {

using json = nlohmann::json;

namespace {

// The post folder as paths shown to the model begin, relative to the vault; PostDir is the same
// folder's place on disk.
constexpr std::string_view kPostRel = "personal/post";

// A result without event or document: for a refused call the caller gets nothing but the text.
ChatToolResult toolText(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }

ToolEvent toolEvent(std::string kind, std::string path) {
  ToolEvent ev;
  ev.Kind = std::move(kind);
  ev.Path = std::move(path);
  return ev;
}

// Removes one suffix at most and minds the case: "a.md.md" gives "a.md", "A.MD" stays as it is.
std::string withoutMdSuffix(std::string_view name) {
  return std::string(name.ends_with(".md") ? name.substr(0, name.size() - 3) : name);
}

std::string withoutMarks(std::string text) {
  utf8::EraseAll(text, "<mark>");
  utf8::EraseAll(text, "</mark>");
  return text;
}

std::string joinPaths(const std::vector<std::string>& paths, std::string_view sep) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Stops the walk at the match that fills the limit, so the result is the first matches in walk
// order and not the best ones. `match` is given the bare file name with its suffix, and is asked
// about .md files only.
std::vector<std::string> collectDocs(const VaultSession& session, size_t limit,
                                     const std::function<bool(std::string_view name)>& match) {
  std::vector<std::string> out;
  // The limit is tested after a push, so without this line a limit of 0 would still return one
  // document.
  if (limit == 0) return out;
  walkPostTree(session, [&](const std::string& rel, bool is_dir) {
    if (is_dir) return true;
    // Paths from walkPostTree contain at least the slashes of their prefix. Without a slash, npos
    // + 1 would wrap to 0 and the whole string would be the name.
    std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
    if (!name.ends_with(".md") || !match(name)) return true;
    out.push_back(rel);
    return out.size() < limit;
  });
  return out;
}

}  // namespace

// Backslashes are replaced before CleanPath, so that it sees them as separators. The result can
// still be empty, absolute or lead upwards; execListDocs and execReadDoc each deal with that in
// their own way.
std::string cleanToolPath(std::string_view path) {
  std::string p(utf8::TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  return CleanPath(p);
}

// Calls `visit` for folders and regular files below the post folder, with paths such as
// "personal/post/work/a.md". A false from `visit` ends the whole walk; it does not just skip a
// folder. Without a vault or a readable folder `visit` is not called at all, so callers see an
// empty tree and no error.
void walkPostTree(const VaultSession& session, const std::function<bool(const std::string& rel, bool is_dir)>& visit) {
  if (!session.vault || session.vault->paths.PostDir.empty()) return;
  const std::string& root = session.vault->paths.PostDir;
  // A link in the place of the folder is not walked.
  struct stat st;
  // lstat describes the link itself, where stat would describe its target and let a linked folder
  // pass.
  if (CurrentFileSystem().lstat(root, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  WalkOptions options;
  options.strict = false;
  const std::string prefix = std::string(kPostRel) + "/";
  (void)WalkTree(root, options, [&](const WalkEntry& e) {
    // Links and special files are passed over, but the walk goes on.
    if (e.type != DT_DIR && e.type != DT_REG) return WalkNext::kGoOn;
    return visit(prefix + e.rel, e.type == DT_DIR) ? WalkNext::kGoOn : WalkNext::kStop;
  });
}

// Compares bytes, so upper and lower case differ, and the suffix takes part: the fragment "md"
// matches every document.
std::vector<std::string> findDocsByName(const VaultSession& session, std::string_view fragment, size_t limit) {
  fragment = utf8::TrimSpace(fragment);
  // An empty fragment is found in any name, so it would return arbitrary documents up to the
  // limit.
  if (fragment.empty()) return {};
  return collectDocs(session, limit, [&](std::string_view name) { return name.find(fragment) != std::string::npos; });
}

// `file_name` needs its .md suffix, since collectDocs offers no other names. Several folders may
// hold the same name, hence a list.
std::vector<std::string> findDocsNamed(const VaultSession& session, std::string_view file_name, size_t limit) {
  if (file_name.empty()) return {};
  return collectDocs(session, limit, [&](std::string_view name) { return name == file_name; });
}

// The text begins with a blank line so that it can be added to the end of a prompt. The post
// folder itself is the first entry, so the list has a line even when there are no subfolders.
std::string buildDirSnapshot(const VaultSession& session) {
  std::vector<std::string> entries{std::string(kPostRel) + "/"};
  bool cut = false;
  walkPostTree(session, [&](const std::string& rel, bool is_dir) {
    if (!is_dir) return true;
    // The post folder counts towards the limit. Testing before the push means the note about
    // omitted folders appears only when a further one exists: a tree that fills the limit exactly
    // gets no note.
    if (entries.size() >= kDirSnapshotEntries) {
      cut = true;
      return false;
    }
    entries.push_back(rel + "/");
    return true;
  });
  if (cut) entries.emplace_back("…（目录过多，其余省略）");
  return "\n\n【知识库当前目录结构】（每轮实时读取，以此为准）\n" + joinPaths(entries, "\n") +
         "\n注意：目录可能随时被用户移动或重命名，历史消息里出现过的文档路径可能已经过期。"
         "创建新文档时必须对照上面的最新目录结构选择存放位置，优先放入含义匹配的现有目录；"
         "仅当用户明确要求、或确实没有合适的现有目录时，才新建目录。";
}

// --- list_docs ----------------------------------------------------------------

ChatToolResult execListDocs(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("list_docs", args_text, {{"dir", ToolArgKind::kString}}, true);
  if (!args.ok()) return toolText(args.error().message());
  std::string dir = cleanToolPath(args->Str("dir"));
  while (dir.starts_with('/')) dir.erase(0, 1);
  while (dir.ends_with('/')) dir.pop_back();
  std::string folder, shown;
  // What names no folder below the root widens to the whole vault instead of failing: "", "/", "."
  // and "../x" all end here.
  if (dir.empty() || dir == "." || dir.starts_with("..")) {
    folder = kPostRel;
    shown = "全库文档清单";
  } else {
    // The prefix is optional: "work" and "personal/post/work" both give "personal/post/work". The
    // slash in the test matters, as "personal/postcards" must not pass for a path inside the post
    // folder.
    folder = dir == kPostRel || dir.starts_with("personal/post/") ? dir : std::string(kPostRel) + "/" + dir;
    shown = folder;
  }
  // Only the listed columns, already in path order: the whole vault is
  // listed within its time bound.
  Result<std::vector<DocListing>> listed = session.db ? ListDocListings(*session.db, folder)
                                                      : Result<std::vector<DocListing>>(ErrVaultNotOpen());
  // A database that is not open arrives here as an error like a failed query, so the model gets a
  // reason in both cases.
  if (!listed.ok()) {
    QLOG("[chat] list_docs failed (scope=%q): %v", folder, listed.error());
    return toolText("获取文档清单失败: " + listed.error().message());
  }
  const std::vector<DocListing>& docs = *listed;
  ToolEvent ev = toolEvent("docs_searched", shown);
  // An empty folder is an answer and not a failure: the event goes out with it, and the text names
  // the next things to try.
  if (docs.empty()) {
    return {Sprintf("目录 %s 下没有已索引的文档。可尝试不带 dir 参数列出全库，或用 search_docs 检索。", folder), ev,
            std::nullopt};
  }
  std::string text = Sprintf("共 %d 篇文档，按目录分组（格式：文件名｜标题｜知识点标签）：\n", docs.size());
  // Points into the strings of `docs`, which stay unchanged while the loop runs.
  std::string_view last_folder;
  size_t shown_docs = 0;
  for (const DocListing& d : docs) {
    const size_t slash = d.RelPath.rfind('/');
    // A path without a slash gives an empty folder here and the whole path as the name below.
    std::string_view doc_folder = std::string_view(d.RelPath).substr(0, slash == std::string::npos ? 0 : slash);
    std::string_view name = std::string_view(d.RelPath).substr(slash == std::string::npos ? 0 : slash + 1);
    std::string header;
    // The first row is recognised by the count, because an empty folder would equal the initial
    // `last_folder`. A header is written whenever the folder differs from the row before, so a
    // folder whose rows are interrupted by those of a subfolder gets its header again.
    if (shown_docs == 0 || doc_folder != last_folder) header = "\n【" + std::string(doc_folder) + "/】\n";
    std::string line = "- " + std::string(name);
    std::string_view title = utf8::TrimSpace(d.Title);
    // A title that only repeats the file name is left out: "计划.md" titled "计划" shows the name
    // alone.
    if (!title.empty() && title != withoutMdSuffix(name)) line += "｜" + std::string(title);
    if (std::string_view tags = utf8::TrimSpace(d.Tags); !tags.empty()) line += "｜" + std::string(tags);
    line += "\n";
    // Header and line are measured together before either is added, so the list cannot end in a
    // header without a document. The note and the closing hint come on top of the limit.
    if (text.size() + header.size() + line.size() > kListDocsMaxBytes) {
      // The current row is not shown yet and counts as omitted: with 50 rows and 30 written, the
      // note says 20.
      text += Sprintf("\n…（清单过长，其余 %d 篇省略；可用 dir 参数分目录查看）\n", docs.size() - shown_docs);
      break;
    }
    text += header;
    text += line;
    last_folder = doc_folder;
    ++shown_docs;
  }
  text += "\n如需某篇的具体内容，用 read_doc 读取「目录/文件名」拼出的完整 rel_path。";
  QLOG("[chat] list_docs scope=%q returned %d/%d doc(s), %d bytes", folder, shown_docs, docs.size(), text.size());
  return {std::move(text), std::move(ev), std::nullopt};
}

// --- search_docs --------------------------------------------------------------

ChatToolResult execSearchDocs(const Context& ctx, const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("search_docs", args_text, {{"query", ToolArgKind::kString}});
  if (!args.ok()) return toolText(args.error().message());
  const std::string query = args->Str("query");
  // The reply names the parameter, so the model can repeat the call with a proper query.
  if (query.empty()) return toolText("检索失败: query 为空，请提供检索关键词");
  Result<std::vector<SearchResult>> found = Search(session, query, ctx);
  if (!found.ok()) {
    QLOG("[chat] search_docs failed (%q): %v", query, found.error());
    return toolText("检索失败: " + found.error().message());
  }
  ToolEvent ev = toolEvent("docs_searched", query);
  // One bound serves the event's hits and the text's lines, so the caller is told of exactly the
  // documents the model sees.
  const size_t n = std::min(found->size(), kSearchDocsShown);
  for (size_t i = 0; i < n; ++i) ev.Hits.push_back((*found)[i].RelPath);
  if (n == 0) {
    QLOG("[chat] search_docs %q hit %d doc(s)", query, 0);
    return {"未找到匹配文档。可以更换关键词重试；若多次搜索仍无结果，请如实告知用户知识库中没有相关内容。", ev,
            std::nullopt};
  }
  std::string text = Sprintf("找到 %d 篇匹配文档：\n", n);
  for (size_t i = 0; i < n; ++i) {
    const SearchResult& r = (*found)[i];
    text += "- " + r.RelPath;
    if (!r.Title.empty()) text += "｜" + r.Title;
    // The marks go before the trim: a snippet of blanks inside marks shows itself as empty only
    // then, and adds no separator.
    const std::string snippet(utf8::TrimSpace(withoutMarks(r.Snippet)));
    if (!snippet.empty()) text += "｜" + snippet;
    text += "\n";
  }
  text += "如需完整内容，请用 read_doc 读取对应 rel_path。";
  QLOG("[chat] search_docs %q hit %d doc(s)", query, n);
  return {std::move(text), std::move(ev), std::nullopt};
}

// --- grep_docs ----------------------------------------------------------------

ChatToolResult execGrepDocs(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("grep_docs", args_text,
                                       {{"query", ToolArgKind::kString},
                                        {"regex", ToolArgKind::kBool},
                                        {"case_sensitive", ToolArgKind::kBool}});
  if (!args.ok()) return toolText(args.error().message());
  const std::string query = args->Str("query");
  const bool regex = args->Flag("regex");
  if (query.empty()) return toolText("精确匹配失败: query 为空，请提供要匹配的文本或正则");
  Result<TextSearchResult> found = TextSearch(session, query, args->Flag("case_sensitive"), false, regex);
  if (!found.ok()) {
    QLOG("[chat] grep_docs failed (%q, regex=%v): %v", query, regex, found.error());
    // The hint about the syntax is added for literal searches too, which is why it is worded as a
    // condition.
    return toolText("精确匹配失败: " + found.error().message() + "（若 regex 为 true，请检查正则语法）");
  }
  const std::vector<TextFileMatch>& files = found->Files;
  ToolEvent ev = toolEvent("docs_searched", query);
  if (files.empty()) {
    QLOG("[chat] grep_docs %q (regex=%v) hit %d file(s), %d line(s)", query, regex, 0, 0);
    return {Sprintf("知识库中没有任何文档的正文字面包含 %q。", query) +
                "这是确定性匹配的结论（不是相似度检索），可据此判断该字面内容确实未被记录；"
                "若只是想找相关主题，请改用 search_docs 语义检索。",
            ev, std::nullopt};
  }
  std::string text = Sprintf("grep 命中 %d 篇文档（共 %d 行匹配）：\n", files.size(), found->Total);
  // Two bounds end the list: the number of files, and the size tested at the end of each round.
  // Hits are added along with the text, so the event names no file that the model was not shown.
  for (size_t i = 0; i < files.size() && i < kGrepFilesShown; ++i) {
    const TextFileMatch& f = files[i];
    ev.Hits.push_back(f.RelPath);
    text += "【" + f.RelPath;
    if (!f.Title.empty() && f.Title != withoutMdSuffix(BaseName(f.RelPath))) text += "｜" + f.Title;
    text += "】\n";
    const size_t lines = std::min(f.Matches.size(), kGrepLinesShown);
    for (size_t j = 0; j < lines; ++j) {
      // The order matters. While the text is still escaped, only the highlight tags read "<mark>";
      // a document that itself contains that tag has it as "&lt;mark&gt;" and keeps it. Unescaping
      // first would make the two alike and delete both.
      const std::string line(utf8::TrimSpace(UnescapeHTML(withoutMarks(f.Matches[j].HTML))));
      text += Sprintf("  L%d: %s\n", f.Matches[j].Line, line);
    }
    // `Count` can exceed the lines printed: with a count of 12 and 5 lines shown, the note says 7.
    // The cast keeps the comparison signed.
    if (f.Count > static_cast<int64_t>(lines)) text += Sprintf("  …（该文档另有 %d 行匹配）\n", f.Count - lines);
    // Tested after a file is complete, so the text may pass the limit by that file's block, but no
    // block is cut in the middle.
    if (text.size() > kGrepMaxBytes) {
      text += "…（结果过多，其余省略；可缩小匹配范围）\n";
      break;
    }
  }
  if (files.size() > kGrepFilesShown) {
    text += Sprintf("…（另有 %d 篇文档命中，未全部列出）\n", files.size() - kGrepFilesShown);
  }
  text += "如需完整内容，请用 read_doc 读取对应 rel_path。";
  QLOG("[chat] grep_docs %q (regex=%v) hit %d file(s), %d line(s)", query, regex, files.size(), found->Total);
  return {std::move(text), std::move(ev), std::nullopt};
}

// --- find_by_name -------------------------------------------------------------

ChatToolResult execFindByName(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("find_by_name", args_text, {{"name", ToolArgKind::kString}});
  if (!args.ok()) return toolText(args.error().message());
  // Names in the tree are matched as substrings, so without the suffix "周报.md" also finds
  // "周报-1.md". An argument of just ".md" leaves nothing and is refused below.
  const std::string fragment = withoutMdSuffix(args->Str("name"));
  if (fragment.empty()) return toolText("按名查找失败: name 为空，请提供文件名或其片段");
  std::vector<std::string> found = findDocsByName(session, fragment, kFindByNameLimit);
  ToolEvent ev = toolEvent("docs_searched", fragment);
  ev.Hits = found;
  QLOG("[chat] find_by_name %q matched %d doc(s)", fragment, found.size());
  if (found.empty()) {
    return {Sprintf("没有文件名包含 %q 的文档。可换一个名字片段重试，或改用 search_docs 按内容检索。", fragment),
            std::move(ev), std::nullopt};
  }
  std::string text = Sprintf("文件名包含 %q 的文档共 %d 篇：\n", fragment, found.size());
  for (const std::string& p : found) text += "- " + p + "\n";
  text += "用 read_doc 读取目标文档的完整 rel_path。";
  return {std::move(text), std::move(ev), std::nullopt};
}

// --- read_doc -----------------------------------------------------------------

ChatToolResult execReadDoc(chatTurnState& state, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("read_doc", args_text, {{"rel_path", ToolArgKind::kString}});
  if (!args.ok()) return toolText(args.error().message());
  // The checks, the set of read paths and the read itself all use this cleaned form, so two
  // spellings that clean to the same path count as one document.
  const std::string path = cleanToolPath(args->Str("rel_path"));
  // Hidden elements (the database, the trash, the versions) are no
  // documents to read, as they are none to save.
  const bool hidden = path.starts_with('.') || path.find("/.") != std::string::npos;
  // The test for a leading dot and the one for "/." also catch ".." at the start or further in.
  if (path.empty() || path == "." || path.starts_with('/') || path.starts_with("..") || hidden) {
    QLOG("[chat] read_doc refused path %q", args->Raw("rel_path"));
    // Shows the argument as it was sent, so the model can recognise its own input.
    return toolText(Sprintf("读取失败: 路径 %q 非法", args->Raw("rel_path")));
  }
  if (!path.ends_with(".md")) {
    return toolText(
        "读取失败: read_doc 只能读取具体的 .md 文档，不能读取目录。要查看某目录下有哪些文档，请改用 list_docs 并传 dir "
        "参数");
  }
  // A second read would put the same text into the conversation again. Only successful reads are
  // recorded, so a path that failed may be tried again.
  if (state.readPaths.count(path) > 0) {
    QLOG("[chat] read_doc %s already read in this turn", path);
    return toolText("本轮已完整读取过 " + path + "，其内容就在上文的读取结果中，无需重复读取——请直接据此作答。");
  }
  Result<DocContent> doc = GetDoc(state.session, path);
  if (!doc.ok()) {
    QLOG("[chat] read_doc %s failed: %v", path, doc.error());
    // Searches the whole tree for the file name without its folder and suffix, so a document asked
    // for under a wrong or outdated folder still turns up: "old/计划.md" can suggest "new/计划-2.md".
    std::vector<std::string> near =
        findDocsByName(state.session, withoutMdSuffix(BaseName(path)), kSimilarNamesLimit);
    if (!near.empty()) {
      return toolText(Sprintf("未找到文档 %s。名称相近的文档：%s。也可先用 search_docs 检索。", path,
                              joinPaths(near, "、")));
    }
    return toolText(Sprintf("未找到文档 %s，请先用 search_docs 检索确认路径。", path));
  }
  // Without a record, or with an empty title in it, the file name stands in.
  const std::string title = doc->doc && !doc->doc->Title.empty() ? doc->doc->Title : BaseName(path);
  // Taken before the move and the cut, so the log has the document's real size.
  const size_t full_bytes = doc->content.size();
  std::string text = std::move(doc->content);
  // The limit counts characters and not bytes, so the cut does not split one. The note is added
  // beyond the limit.
  if (utf8::RuneCount(text) > kReadDocMaxChars) text = utf8::TruncateRunes(text, kReadDocMaxChars) + "\n（文档过长，已截断）";
  // A shortened document counts as read as well, since another read would give the same first
  // part.
  state.readPaths.insert(path);
  QLOG("[chat] read_doc %s (%d bytes)", path, full_bytes);
  return {"【文档｜" + path + "】\n" + text, toolEvent("doc_read", path), RetrievedDoc{path, title}};
}

// --- web_search ---------------------------------------------------------------

ChatToolResult execWebSearch(const Context& ctx, chatTurnState& state, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("web_search", args_text, {{"query", ToolArgKind::kString}});
  if (!args.ok()) return toolText(args.error().message());
  const std::string query = args->Str("query");
  if (query.empty()) return toolText("联网搜索失败: query 为空，请把要查询的完整问题写进 query 参数");
  ToolEvent ev = toolEvent("web_searched", query);
  // Derived from `ctx`, so the search ends with the turn or after 90 seconds, whichever comes
  // first.
  auto [search_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(90));
  Result<WebSearchReply> reply = WebSearchAnswer(search_ctx, query);
  cancel();
  if (!reply.ok()) {
    QLOG("[chat] web_search failed (%q): %v", query, reply.error());
    // Here the event is returned with the failure, unlike in search_docs and grep_docs, so the
    // caller still learns that a web search was tried.
    return {"联网搜索失败: " + reply.error().message(), std::move(ev), std::nullopt};
  }
  // The search has a usage of its own, which is added to the turn's total. A failed search adds
  // nothing.
  Add(state.usage, reply->usage);
  QLOG("[chat] web_search %q returned %d bytes", query, reply->answer.size());
  // The heading marks the text as coming from the web, so the model does not present it as the
  // user's own notes.
  return {"【网络搜索结果】以下内容来自互联网搜索（不是用户的知识库）。转述时用自然语言说明来自网络搜索，"
          "禁止在正文中插入「[web_search]」或「[1]」这类角标标注：\n" +
              reply->answer,
          std::move(ev), std::nullopt};
}

// --- Definitions --------------------------------------------------------------

namespace {

json stringParam(std::string_view description) { return {{"type", "string"}, {"description", description}}; }
json boolParam(std::string_view description) { return {{"type", "boolean"}, {"description", description}}; }

// "required" is left out when empty, as for list_docs, whose one parameter is optional.
json objectParams(json properties, std::vector<std::string> required) {
  json p = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) p["required"] = std::move(required);
  return p;
}

// Fits a function that needs only the session into the common call signature. `run` is a plain
// function pointer held by value, so the tool can outlive this call, and the session is taken from
// the turn state at each call.
ChatTool sessionTool(json def, ChatToolResult (*run)(const VaultSession&, std::string_view)) {
  return {std::move(def),
          [run](const Context&, chatTurnState& state, const ToolCallPart& call) { return run(state.session, call.arguments); }};
}

}  // namespace

std::vector<ChatTool> docReadTools() {
  // search_docs needs the context and read_doc the turn state, so these two have lambdas of their
  // own; the other three go through sessionTool.
  std::vector<ChatTool> tools;
  // The parameter names in a definition must match those its function passes to readToolArgs: the
  // model fills in the former, the code reads the latter.
  tools.push_back(sessionTool(
      chatToolDef("list_docs",
                  "一次性列出知识库文档清单（按目录分组，含标题与知识点标签，不含正文）。适用于「总结知识库」「都有哪些内容/分类」"
                  "这类全局概览问题：先用它获得全貌，再挑最多 2-3 篇代表性文档用 read_doc 精读；也可用 dir 参数浏览某个目录下有哪些文档。",
                  objectParams({{"dir", stringParam("可选：只列出该目录下的文档（如 personal/post/博客），留空列出全库")}}, {})),
      execListDocs));
  tools.push_back(
      {chatToolDef(
           "search_docs",
           "Full-text search over the user's knowledge base. Returns matching documents as rel_path, title and a "
           "snippet. Call this before answering any question about the knowledge base's content, then use "
           "read_doc to read the promising hits in full.",
           objectParams({{"query", stringParam("Search keywords or a short natural-language query, in the same "
                                               "language as the documents")}},
                        {"query"})),
       [](const Context& ctx, chatTurnState& state, const ToolCallPart& call) {
         return execSearchDocs(ctx, state.session, call.arguments);
       }});
  tools.push_back(sessionTool(
      chatToolDef("grep_docs",
                  "在知识库全文中按字面量或正则逐行精确匹配（类似命令行 grep），返回命中的文档、行号与匹配行内容。与 search_docs "
                  "互补：search_docs 是相似度检索、会因排序截断而漏掉文档；grep_docs 是确定性匹配，只要正文里字面出现就一定命中。"
                  "适用于查找错误信息、命令、代码片段、专有名词、特定短语等「要精确定位字面出现」的场景，以及确认某段文字究竟记在哪几篇"
                  "文档里。命中后用 read_doc 读取完整内容。",
                  objectParams({{"query", stringParam("要匹配的文本：regex 为 true 时按正则表达式（RE2 语法）解释，否则按字面量匹配")},
                                {"regex", boolParam("可选，默认 false。为 true 时把 query 当作正则表达式")},
                                {"case_sensitive", boolParam("可选，默认 false（不区分大小写）")}},
                               {"query"})),
      execGrepDocs));
  tools.push_back(sessionTool(
      chatToolDef("find_by_name",
                  "按文件名（可以只给文件名的一部分）精确查找知识库中的文档，返回匹配文档的完整 rel_path 列表。当用户点名某篇文档、"
                  "或你只知道大概的文件名却不确定完整路径时使用它——用户常省略中间目录层级，search_docs 又可能因排序漏掉目标，"
                  "此工具直接按文件名定位、不会漏。拿到 rel_path 后用 read_doc 读取。",
                  objectParams({{"name", stringParam("文件名或其中一段，如「周报」「2024-03」「读书笔记」；不必带 .md 后缀，也不必带目录")}},
                               {"name"})),
      execFindByName));
  tools.push_back(
      {chatToolDef("read_doc",
                   "Read the full content of one knowledge-base document by its rel_path (as returned by search_docs, or "
                   "the currently open document mentioned in the system prompt). Extremely long documents are truncated.",
                   objectParams({{"rel_path", stringParam("Document path relative to the knowledge-base root, e.g. "
                                                          "personal/post/work/计划.md")}},
                                {"rel_path"})),
       [](const Context&, chatTurnState& state, const ToolCallPart& call) { return execReadDoc(state, call.arguments); }});
  return tools;
}

// Separate from docReadTools, so a caller can offer the vault tools without the web. The
// description insists on a complete question because execWebSearch passes on the query alone,
// without the conversation.
ChatTool webSearchTool() {
  return {chatToolDef("web_search",
                      "联网搜索互联网上的实时信息（新闻、版本发布、行情、天气等），返回对搜索结果的归纳。仅用于用户明确要求联网、"
                      "或答案取决于时效性信息且知识库查不到的问题；写作润色、翻译、原理性问题、知识库内容问答一律不要调用。"
                      "涉及用户个人记录的问题优先使用 search_docs。",
                      objectParams({{"query", stringParam("要查询的完整问题，必须自带主题与关键词（如「2026年7月发布的 Claude "
                                                          "模型」），不要只写「查一下」这类指代——搜索器看不到对话历史")}},
                                   {"query"})),
          [](const Context& ctx, chatTurnState& state, const ToolCallPart& call) {
            return execWebSearch(ctx, state, call.arguments);
          }};
}

}  // namespace qel
