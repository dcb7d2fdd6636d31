/*
 * Turns a model's wish to create or delete a document into an event for the user to confirm, or
 * into a text that tells the model why not. Both tools take the same path: the arguments are
 * parsed, the path is cleaned and tested as text, the vault checks it on disk, and only then is
 * the event built. A refusal is an ordinary tool result without an event, so the model can read
 * the reason and try again. The schemas at the end hand the raw arguments of a call to these
 * functions.
 */
#include "service/assistant/doc_proposals.h"

#include <sys/stat.h>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/assistant/doc_tools.h"
#include "service/documents/docpath.h"

namespace qel {

using json = nlohmann::json;

namespace {

// Without a closing slash, as the vault check and the messages use it. The prefix tests below
// spell the slash out, so that personal/postx does not pass as part of the area.
constexpr std::string_view kProposalArea = "personal/post";

// The path cleaned as the tools read paths; refused when it is nothing or
// climbs out of the vault.
Result<std::string> cleanProposalPath(std::string_view given) {
  std::string p = cleanToolPath(given);
  // Cleaning has already resolved inner dot-dot parts, so one that is left stands at the front:
  // personal/post/../../../x.md arrives here as ../x.md.
  if (p.empty() || p == "." || p.starts_with('/') || p.starts_with("..")) {
    return catalog::Errorf("service.error.path_q_illegal_e00ed0", std::string(given));
  }
  return p;
}

// The vault's own check of a cleaned proposal path under personal/post (no
// hidden element, no link that leads out of the area). Its refusals, and
// a path the system cannot look at (a name too long, say), read as the
// illegal path the model gave: the model never learns what lies outside.
Result<VaultPath> checkProposalPath(const VaultSession& session, std::string_view cleaned, std::string_view given) {
  Result<VaultPath> checked = CheckVaultPath(session, cleaned, kProposalArea);
  // A vault that is not open says nothing about the path, so that error passes through unchanged.
  if (!checked.ok() && !IsError(checked.error(), ErrVaultNotOpen())) {
    return catalog::Errorf("service.error.path_q_illegal_e00ed0", std::string(given));
  }
  return checked;
}

// Without an event there is no card for the user to confirm.
ChatToolResult proposalText(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }

}  // namespace

Result<std::string> validateNewDocPath(const VaultSession& session, std::string_view path) {
  Result<std::string> cleaned = cleanProposalPath(path);
  if (!cleaned.ok()) return cleaned;
  const std::string& p = *cleaned;
  if (!p.starts_with("personal/post/")) {
    return catalog::Errorf("service.error.the_path_must_be_located_s_under_directory_amend_83dbc8", kProposalArea);
  }
  // The second test refuses a name that is only the extension, as in personal/post/.md.
  if (!p.ends_with(".md") || BaseName(p) == ".md") return catalog::NewError("service.error.filename_must_end_with_md_e6d443");
  Result<VaultPath> checked = checkProposalPath(session, p, path);
  if (!checked.ok()) return checked.error();
  // A mode of zero means that nothing is there. Any kind of entry blocks the name, a folder called
  // folder.md included.
  if (checked->st.st_mode != 0) {
    return catalog::Errorf("service.error.a_document_named_s_already_exists_choose_another_fe5477", p);
  }
  return cleaned;
}

Result<std::string> validateExistingDocPath(const VaultSession& session, std::string_view path) {
  Result<std::string> cleaned = cleanProposalPath(path);
  if (!cleaned.ok()) return cleaned;
  const std::string& p = *cleaned;
  if (!p.starts_with("personal/post/")) {
    return catalog::Errorf("service.error.only_documents_under_s_can_be_deleted_baf4e3", kProposalArea);
  }
  if (!p.ends_with(".md")) return catalog::NewError("service.error.only_md_documents_can_be_deleted_de0b38");
  Result<VaultPath> checked = checkProposalPath(session, p, path);
  if (!checked.ok()) return checked.error();
  struct stat st;
  // stat follows links, so a link that stays inside the area counts as the file it leads to. A
  // folder with a .md name is no regular file and goes on to the search by name, like a missing
  // path.
  if (checked->st.st_mode != 0 && CurrentFileSystem().stat(checked->full, &st) == 0 && S_ISREG(st.st_mode))
    return cleaned;
  // Only a document of the very same file name stands in for a missing
  // path: a similar name may well be another document.
  std::vector<std::string> same = findDocsNamed(session, BaseName(p), kSimilarNamesLimit);
  // The result can differ from the path asked for: personal/post/wrong/plan.md becomes
  // personal/post/work/plan.md when that is the only plan.md. Callers must go on with the returned
  // path.
  if (same.size() == 1) return same.front();
  if (same.size() > 1) {
    std::string list;
    // Lists the candidates so that the model can ask the user which one is meant and call again
    // with an exact path.
    for (const std::string& s : same) list += (list.empty() ? "" : "、") + s;
    return catalog::Errorf("service.error.no_document_found_s_and_multiple_documents_with_395e44", p, list);
  }
  return catalog::Errorf("service.error.no_document_found_s_there_are_no_documents_with_fcddc6", p);
}

ChatToolResult execCreateDoc(const VaultSession& session, std::string_view args_text) {
  // A value of the wrong type, such as a number for path, ends here with a text that names the
  // argument.
  Result<ToolArgs> args = readToolArgs("create_doc", args_text,
                                       {{"path", ToolArgKind::kString}, {"content", ToolArgKind::kString}});
  if (!args.ok()) return proposalText(args.error().message());
  Result<std::string> path = validateNewDocPath(session, args->Str("path"));
  if (!path.ok()) {
    QLOG("[chat] create_doc refused (%q): %v", args->Str("path"), path.error());
    return proposalText("创建失败: " + path.error().message());
  }
  std::string content = args->Raw("content");
  // Trimming serves only this test; the event keeps the content as sent, leading blank lines
  // included.
  if (utf8::TrimSpace(content).empty()) return proposalText("创建失败: content 为空，请提供文档内容");
  // Must stay above the move into the event, after which the size of content can no longer be
  // relied on.
  QLOG("[chat] create_doc staged: %s (%d bytes)", *path, content.size());
  ToolEvent ev;
  ev.Kind = "doc_pending";
  ev.Path = *path;
  ev.Content = std::move(content);
  // The wording keeps the model from telling the user that the document exists or from linking to
  // it: nothing is saved yet, and the user may choose another folder.
  return {"文档 " + *path + " 的内容已生成并受理。" +
              "请告知用户：在回复下方的文档卡片中选择保存目录并确认后才会真正存入知识库；你无法也不应代替用户选择。"
              "最终保存路径以用户的选择为准，因此不要在回复中断言文档已创建或给出确定的路径链接。",
          std::move(ev), std::nullopt};
}

ChatToolResult execDeleteDoc(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("delete_doc", args_text, {{"path", ToolArgKind::kString}});
  if (!args.ok()) return proposalText(args.error().message());
  Result<std::string> path = validateExistingDocPath(session, args->Str("path"));
  if (!path.ok()) {
    QLOG("[chat] delete_doc validation failed (%q): %v", args->Str("path"), path.error());
    return proposalText("删除请求失败: " + path.error().message());
  }
  QLOG("[chat] delete_doc raised delete confirmation: %s", *path);
  ToolEvent ev;
  ev.Kind = "doc_delete_request";
  // The resolved path, not the model's, so the card names the file that would really be deleted.
  ev.Path = *path;
  return {"已在界面上生成 " + *path + " 的删除确认请求。" +
              "请告知用户：点击回复下方的「确认删除」按钮后才会真正删除；你无法也不应代替用户确认。",
          std::move(ev), std::nullopt};
}

std::vector<ChatTool> docProposalTools() {
  // Builds the schema entry of one string parameter.
  auto str = [](std::string_view d) { return json{{"type", "string"}, {"description", d}}; };
  std::vector<ChatTool> tools;
  tools.push_back(
      {chatToolDef("create_doc",
                   "在知识库中创建一篇新的 Markdown 文档并写入内容。文档不会立即落盘：用户会在界面上选择保存目录并确认后才真正保存",
                   {{"type", "object"},
                    {"properties",
                     {{"path", str("新文档的相对路径，必须位于 personal/post/ 下且以 .md 结尾，例如 personal/post/work/计划.md；"
                                   "中间目录不存在时会自动创建")},
                      {"content", str("文档的完整 Markdown 内容")}}},
                    {"required", {"path", "content"}}}),
       [](const Context&, chatTurnState& state, const ToolCallPart& call) {
         // Passed on unparsed; bad JSON or wrong types are answered by the function itself.
         return execCreateDoc(state.session, call.arguments);
       }});
  tools.push_back(
      {chatToolDef("delete_doc",
                   "请求删除知识库中的一篇既有文档。该工具不会立即删除：它在界面上生成一个「确认删除」按钮，由用户亲自点击后才真正删除",
                   {{"type", "object"},
                    {"properties", {{"path", str("要删除的文档的相对路径，必须是 personal/post/ 下已存在的 .md 文件")}}},
                    {"required", {"path"}}}),
       [](const Context&, chatTurnState& state, const ToolCallPart& call) {
         return execDeleteDoc(state.session, call.arguments);
       }});
  return tools;
}

}  // namespace qel
