/*
 * Tries to turn a chat suggestion into revised text by the cheapest route first.
 * ApplyDocSuggestion patches the text it read, hands the result and the failed blocks to the edit
 * loop, and accepts the outcome once at least one edit has landed without an error. Otherwise the
 * cause decides: an ended context or a retryable error goes back to the caller, anything else
 * leads to runEditModel on the unpatched source. That answer is unfenced and measured against the
 * source before it is returned.
 */
#include "service/assistant/doc_suggestion.h"

#include <vector>

#include "common/locale.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/ai/aitext.h"
#include "service/ai/llm.h"
#include "service/ai/llm_retry.h"
#include "service/assistant/edit_loop.h"
#include "service/assistant/patch_blocks.h"
#include "service/documents/document.h"

namespace qel {

namespace {

constexpr char kRewriteLabel[] = "apply full-rewrite";

constexpr char kFullRewritePrompt[] =
    "你是本知识库的 Markdown 编辑助手。请根据用户的修改要求和 AI 此前给出的修改建议，输出修改后的完整文档。\n"
    "规则：\n"
    "1. 只输出修改后的 Markdown 正文，不要任何解释、开场白或结束语；\n"
    "2. 不要用代码块（```）包裹整篇文档；\n"
    "3. 与本次修改无关的部分逐字保留，包括标题、图片引用、链接和排版；\n"
    "4. 风格铁律：修改建议来自聊天回复，带有聊天排版（### 小标题前的 emoji、不编号的标题、每条要点加粗的标签）。"
    "只把它的内容融入文档，不要照搬它的格式，一律服从文档自身的语言与排版：文档的标题有编号时（如「## 1. 家长注意」），"
    "新增的同级或下级标题接着用同样的格式编号（如「## 4. …」或「### 1.1 …」）；文档的标题没有 emoji 时，"
    "新标题也绝不加 emoji；列表和加粗跟随文档；禁止在有编号的文档里出现不编号、带 emoji 的聊天式标题。";

constexpr char kFullRewriteEnglishRule[] =
    "\nLanguage rule: this source document is in English. Write additions in natural English. Keep unaffected text, "
    "headings, links and layout exactly as they were; follow the source document's style, not the chat reply's "
    "style.";

}  // namespace

std::string fullRewriteSystemPrompt(std::string_view doc) {
  std::string prompt = kFullRewritePrompt;
  // The rule is appended, so the style rules of the Chinese prompt hold for English documents too.
  if (contentLanguage(doc) == kLocaleEn) prompt += kFullRewriteEnglishRule;
  return prompt;
}

Result<std::string> runEditModel(const Context& ctx, std::string_view system, std::string_view doc,
                                 std::string_view instruction, std::string_view suggestion) {
  std::string user = "【原文档全文】\n" + std::string(doc);
  // A blank instruction drops its whole section, heading included.
  if (!utf8::TrimSpace(instruction).empty()) user += "\n\n【用户的修改要求】\n" + std::string(instruction);
  user += "\n\n【修改建议（请将其内容合理地融入文档）】\n" + std::string(suggestion);
  const std::vector<ModelMessage> messages = {{"system", std::string(system), {}, "", {}, ""},
                                              {"user", std::move(user), {}, "", {}, ""}};
  std::string text;
  Error err = WithAIRetry(ctx, kRewriteLabel, [&]() -> Error {
    // A failed attempt may already have streamed some pieces; without the clear, the retry's
    // answer would be appended to that fragment.
    text.clear();
    Result<StreamedAnswer> answer =
        ChatStreamTools(ctx, kRewriteLabel, messages, false, false, "", {}, [&](std::string_view piece) {
          text.append(piece);
          return Error();
        });
    return answer.error();
  });
  if (err) return err;
  // Checked even after a stream without an error, so that text gathered up to a cancellation is
  // not passed on as a complete answer.
  if (Error done = ctx.Err()) return done;
  return text;
}

Result<std::string> ApplyDocSuggestion(const Context& ctx, const VaultSession& session, std::string_view path,
                                       std::string_view instruction, std::string_view suggestion,
                                       std::string_view patch) {
  Result<DocContent> doc = GetDoc(session, path);
  if (!doc.ok()) return catalog::Errorf("service.error.failed_to_read_document_w_49478f", doc.error());
  const std::string& source = doc->content;

  std::string current = source;
  int pre_applied = 0;
  std::vector<patchFailure> failures;
  if (!utf8::TrimSpace(patch).empty()) {
    // A patch that parses to no blocks leaves `current` equal to `source` and the count at 0, as
    // if there had been no patch.
    if (std::vector<patchBlock> blocks = parsePatchBlocks(patch); !blocks.empty()) {
      PatchOutcome applied = applyPatchBlocks(source, blocks);
      current = std::move(applied.text);
      pre_applied = applied.applied;
      failures = std::move(applied.failures);
      QLOG("[apply] pre-applied chat patch (path=%s): %d hit, %d failed", path, pre_applied, failures.size());
    }
  }

  EditLoopResult loop = runEditLoop(ctx, current, instruction, suggestion, pre_applied, failures);
  // Both stages count together: 2 blocks and 0 loop edits are accepted, while 0 + 0 goes on as a
  // failure although the loop reported none.
  if (!loop.err && pre_applied + loop.edits > 0) {
    QLOG("[apply] edit loop done (path=%s): %d pre-applied + %d loop edits", path, pre_applied, loop.edits);
    return std::move(loop.text);
  }
  const Error cause = loop.err ? loop.err : catalog::NewError("service.error.no_changes_made_to_the_model_402435");
  if (Error done = ctx.Err()) return done;
  // Returning here also drops blocks that were already applied: the caller gets the error and no
  // text.
  if (IsRetryableAIError(cause)) {
    QLOG("[apply] edit loop failed on transient upstream error, skipping full rewrite (path=%s): %v", path, cause);
    return cause;
  }
  QLOG("[apply] edit loop incomplete, falling back to full rewrite (path=%s): %v", path, cause);

  // The rewrite starts again from the document as read: what the blocks
  // and the loop did reaches it only through the suggestion.
  const size_t source_runes = utf8::RuneCount(source);
  if (source_runes > kFullRewriteMaxRunes) {
    return catalog::NewError("service.error.could_not_apply_the_edits_and_the_document_is_to_e0a0b3");
  }
  Result<std::string> answer = runEditModel(ctx, fullRewriteSystemPrompt(source), source, instruction, suggestion);
  if (!answer.ok()) return answer.error();
  // The trim comes first so that a fence stands at the very start of what stripDocFence sees. It
  // also removes the document's final newline.
  std::string result = stripDocFence(utf8::TrimSpace(*answer));
  if (result.empty()) return catalog::NewError("service.error.model_does_not_return_any_content_5be07c");
  // An answer much shorter than the document is most likely cut off.
  if (3 * utf8::RuneCount(result) < source_runes) {
    return catalog::NewError("service.error.the_full_rewrite_appeared_truncated_and_was_disc_80cc30");
  }
  return result;
}

}  // namespace qel
