/*
 * Lets a chat model edit a Markdown document by quoting passages and their replacements. The
 * working text and the edit count live in the loop's result, not in the conversation: each tool
 * call receives them and returns them updated. What the model gets wrong, such as bad arguments or
 * a passage that does not match, goes back to it as a tool message, so it can correct itself in
 * the next round. Failures of the client or the completion and exceeded limits end the loop as
 * errors instead.
 */
#include "service/assistant/edit_loop.h"

#include <optional>

#include "common/format.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/ai/aiclient.h"
#include "service/ai/aitext.h"
#include "service/ai/llm.h"
#include "service/ai/llm_retry.h"
#include "service/assistant/chat_tools.h"

namespace qel {

namespace {

using json = nlohmann::json;

constexpr size_t kFailedSearchRunes = 300;

// These rules describe what the code below acts on, so the two must change together. Rule 6
// matters most: an answer without a tool call is the only way runEditLoop ends without an error.
constexpr char kEditLoopPrompt[] =
    "你是本知识库的 Markdown 文档编辑助手，只能通过工具 edit_doc 修改当前文档：每次调用提交一批精确的字符串替换，"
    "系统逐条应用后把结果告诉你。\n"
    "\n"
    "工作规则：\n"
    "1. 每次调用 edit_doc 提交一批修改 edits，每一处是一对 old_string / new_string，按它们在文档中出现的顺序排列。\n"
    "2. old_string 必须与当前文档逐字一致（包括空格、标点、换行），并且在文档中唯一；尽量取完整的行，"
    "必要时多带几行上下文，确保它只出现一次。\n"
    "3. 插入新内容时，用插入点旁边的原文作 old_string，new_string 写成这段原文加上新内容；"
    "删除内容时 new_string 传空字符串。\n"
    "4. 某处修改失败时，对照工具返回的最新文档全文改正后再提交，不要原样重试。\n"
    "5. 修改建议中的每一处改动都必须落实到文档中，一次做不完就分多次调用。\n"
    "6. 全部完成后不再调用工具，只用一句话总结所做的修改。\n"
    "\n"
    "风格铁律：\n"
    "修改建议来自聊天回复，带有聊天的排版习惯（小标题前的 emoji、不编号的标题、每条要点都加粗的标签）。"
    "只把建议的内容融入文档，排版一律服从文档自身的语言和格式：\n"
    "- 文档的标题有编号时（如「## 1. 家长注意」），新增的同级或下级标题接着文档的编号写，格式保持一致"
    "（如「## 4. …」「### 1.1 …」）；\n"
    "- 文档的标题没有 emoji 时，新标题也不加 emoji；\n"
    "- 列表与加粗的用法跟随文档原有写法；\n"
    "- 禁止在有编号的文档里写出「### 📌 注意事项」这样不编号、带 emoji 的聊天式标题。";

// Starts with a newline because it is appended straight to the prompt above, which ends without
// one.
constexpr char kEditLoopEnglishRule[] =
    "\nLanguage rule: the source document is in English. Write added text in English, preserve all unchanged text "
    "exactly, and follow the document's existing heading and formatting style. The edit_doc exact-match rules above "
    "still apply.";

// A completion may come without usage figures; the log then shows 0.
int64_t promptTokensOf(const std::optional<TokenUsage>& u) { return u ? u->Prompt : 0; }
int64_t completionTokensOf(const std::optional<TokenUsage>& u) { return u ? u->Completion : 0; }

struct DocEdit {
  std::string old_text;
  std::string new_text;
};

// The edits of an edit_doc call, or the text that tells the model why its
// arguments were refused.
Result<std::vector<DocEdit>> readDocEdits(std::string_view arguments) {
  Result<ToolArgs> args = readToolArgs("edit_doc", arguments, {{"edits", ToolArgKind::kArray}});
  if (!args.ok()) return args.error();
  std::vector<DocEdit> out;
  const json* edits = args->Get("edits");
  // A missing list is not an error here. It gives an empty batch, which execEditToolCall answers
  // with its own message.
  if (edits == nullptr) return out;
  for (size_t i = 0; i < edits->size(); ++i) {
    const json& e = (*edits)[i];
    // Nothing is converted: a missing member, a null or a number counts as a bad edit.
    auto member = [&](const char* name, std::string& to) {
      if (!e.is_object()) return false;
      auto it = e.find(name);
      if (it == e.end() || !it->is_string()) return false;
      to = it->get<std::string>();
      return true;
    };
    DocEdit edit;
    // One malformed edit refuses the whole batch before any of it is applied. If the second of
    // three lacks new_string, the error names edit 2 and the document stays as it was.
    if (!member("old_string", edit.old_text) || !member("new_string", edit.new_text)) {
      return Error::New(Sprintf("edit_doc 参数解析失败: 第 %d 处修改应为含字符串 old_string 与 new_string 的对象", i + 1));
    }
    out.push_back(std::move(edit));
  }
  return out;
}

}  // namespace

// The names used here must match those readDocEdits looks up. The schema only tells the model what
// to send, so the arguments are still checked on arrival.
json editDocToolDef() {
  json edit = {
      {"type", "object"},
      {"properties",
       {{"old_string", {{"type", "string"}, {"description", "原文片段，必须与当前文档逐字一致且在文档中唯一"}}},
        {"new_string", {{"type", "string"}, {"description", "替换后的内容；删除该片段时传空字符串"}}}}},
      {"required", {"old_string", "new_string"}},
  };
  json params = {
      {"type", "object"},
      {"properties",
       {{"edits",
         {{"type", "array"}, {"description", "本批要应用的修改列表，按文档中出现的顺序排列"}, {"items", edit}}}}},
      {"required", {"edits"}},
  };
  return chatToolDef("edit_doc", "对当前文档应用一批精确字符串替换式的增量修改", std::move(params));
}

std::string editLoopSystemPrompt(std::string_view doc) {
  std::string prompt = kEditLoopPrompt;
  if (contentLanguage(doc) == kLocaleEn) prompt += kEditLoopEnglishRule;
  return prompt;
}

std::string buildEditLoopUserMsg(std::string_view doc, std::string_view instruction, std::string_view suggestion,
                                 int pre_applied, const std::vector<patchFailure>& failures) {
  // The text goes in whole, since the model has to copy each old_string from it exactly.
  std::string msg = "【当前文档全文】\n" + std::string(doc);
  if (!utf8::TrimSpace(instruction).empty()) msg += "\n\n【用户的修改要求】\n" + std::string(instruction);
  msg += "\n\n【修改建议（需要完整落实到文档中）】\n" + std::string(suggestion);
  // Failures alone are enough for this branch: with nothing applied and two failed blocks, the
  // message reports 0 applied and lists both.
  if (pre_applied > 0 || !failures.empty()) {
    msg += Sprintf("\n\n【说明】系统已按建议自动应用了 %d 处修改，上面的文档全文是应用后的最新状态。", pre_applied);
    if (!failures.empty()) {
      msg += "以下修改块未能自动定位，请对照最新文档内容，用 edit_doc 完成这些遗漏的修改：\n";
      for (const patchFailure& f : failures) {
        std::string search = f.Search;
        // A search text of 300 characters stays whole. One of 301 loses its last character and
        // gains a mark, so the model does not take the shortened text for the full passage.
        if (utf8::RuneCount(search) > kFailedSearchRunes) {
          search = utf8::TruncateRunes(search, kFailedSearchRunes) + "…（已截断）";
        }
        msg += Sprintf("- 第 %d 块（%s）：\n%s\n", f.Index, f.Reason, search);
      }
    }
    // The model may answer without a call here, as the blocks applied earlier may already cover
    // the suggestion.
    msg += "完成后请再核对建议中的每一处改动是否都已体现在文档中，补齐所有遗漏；若确认全部完成则直接说明，无需调用工具。";
  } else {
    msg += "\n\n请用 edit_doc 把上述修改建议完整落实到文档中，逐一核对不要遗漏。";
  }
  return msg;
}

EditToolOutcome execEditToolCall(std::string_view text, int edits, const ToolCallPart& call) {
  // Starts from the incoming text and count, so each early return below hands both back unchanged.
  EditToolOutcome out{"", std::string(text), edits};
  if (call.name != "edit_doc") {
    out.report = Sprintf("未知工具 %q，只能调用 edit_doc", call.name);
    return out;
  }
  Result<std::vector<DocEdit>> batch = readDocEdits(call.arguments);
  if (!batch.ok()) {
    out.report = batch.error().message();
    return out;
  }
  if (batch->empty()) {
    out.report = "edits 为空，未做任何修改";
    return out;
  }
  int ok = 0, failed = 0;
  for (size_t i = 0; i < batch->size(); ++i) {
    const DocEdit& e = (*batch)[i];
    // Text made only of whitespace is refused too, and the rest of the batch goes on.
    if (utf8::TrimSpace(e.old_text).empty()) {
      out.report += Sprintf("第 %d 处：失败——old_string 为空\n", i + 1);
      ++failed;
      continue;
    }
    // Each edit works on the result of those before it. With the text "a b", the edits a to b and
    // then b to c leave "b b" for the second, which fails because its passage is no longer unique.
    Result<std::string> replaced = replaceUnique(out.text, e.old_text, e.new_text);
    if (!replaced.ok()) {
      out.report += Sprintf("第 %d 处：失败——%s\n", i + 1, replaced.error().message());
      ++failed;
      continue;
    }
    out.text = std::move(*replaced);
    out.report += Sprintf("第 %d 处：已应用\n", i + 1);
    ++ok;
    // This count runs across the whole loop, while `ok` covers only this batch.
    ++out.edits;
  }
  out.report += Sprintf("（本批共 %d 处：成功 %d，失败 %d）\n", batch->size(), ok, failed);
  // After a failure the model's copy of the document may be out of date, so it gets the current
  // text to quote from. A batch without failures returns only the report lines.
  if (failed > 0) {
    out.report += "\n以下是应用成功修改后的文档最新全文，请对照它修正失败的修改后重新提交：\n【当前文档全文】\n" + out.text;
  }
  QLOG("[apply] edit loop: batch of %d, %d ok, %d failed", batch->size(), ok, failed);
  return out;
}

EditLoopResult runEditLoop(const Context& ctx, std::string_view doc, std::string_view instruction,
                           std::string_view suggestion, int pre_applied, const std::vector<patchFailure>& failures) {
  // Filled with the original document first, so an error before any edit still returns usable
  // text.
  EditLoopResult out{std::string(doc), 0, Error()};
  Result<ConfiguredClient> client = newClient();
  if (!client.ok()) {
    out.err = client.error();
    return out;
  }
  const std::string model = client->config.Model;
  const json tools = json::array({editDocToolDef()});
  std::vector<ModelMessage> messages;
  messages.push_back({"system", editLoopSystemPrompt(doc), {}, "", {}, ""});
  messages.push_back({"user", buildEditLoopUserMsg(doc, instruction, suggestion, pre_applied, failures), {}, "", {}, ""});

  for (int round = 1;; ++round) {
    // Rounds 1 to 8 each send a request, and the ninth pass stops here. Edits made in round 8 are
    // kept, but the result is still an error because the model never signalled that it was done.
    if (round > kEditLoopMaxRounds) {
      out.err = catalog::Errorf("service.error.edit_loop_over_d_the_wheel_is_still_open_cd51c0", kEditLoopMaxRounds);
      return out;
    }
    // The chat completion request carries the full history, so the array is rebuilt from
    // `messages` each round.
    json wire = json::array();
    for (const ModelMessage& m : messages) wire.push_back(MessageJSON(m));
    json request = {{"model", model}, {"messages", std::move(wire)}, {"tools", tools}};
    applyQwenThinking(request, model, false);
    QLOG("[llm] edit-loop round %d: completion request, model=%s, messages=%d", round, model, messages.size());
    const auto start = Context::Clock::now();
    std::optional<ChatCompletion> answer;
    // The callback may run more than once for the same request. It sets `answer` only on success,
    // so `answer` can be read once `err` has been ruled out.
    Error err = WithAIRetry(ctx, Sprintf("edit-loop round %d", round), [&]() -> Error {
      Result<ChatCompletion> r = CreateChatCompletion(ctx, client->client, request);
      if (!r.ok()) return r.error();
      answer = std::move(*r);
      return Error();
    });
    if (err) {
      QLOG("[llm] edit-loop round %d: completion failed after %s: %v", round,
           FormatDurationMillis(Context::Clock::now() - start), err);
      out.err = err;
      return out;
    }
    QLOG("[llm] edit-loop round %d: completion done in %s, tokens=%d prompt + %d completion", round,
         FormatDurationMillis(Context::Clock::now() - start), promptTokensOf(answer->usage),
         completionTokensOf(answer->usage));
    if (!answer->has_choice) {
      out.err = catalog::NewError("service.error.the_model_did_not_return_any_results_ecb0a9");
      return out;
    }
    // The assistant message with its calls must come before the tool messages that answer them by
    // id.
    messages.push_back({"assistant", answer->content, {}, answer->reasoning, answer->tool_calls, ""});
    if (answer->tool_calls.empty()) {
      QLOG("[apply] edit loop finished (round %d, %d edits applied)", round, out.edits);
      return out;
    }
    // Calls run in order, each on the text left by the one before. Refused calls get a reply as
    // well, because the API expects one for every call id.
    for (const ToolCallPart& call : answer->tool_calls) {
      EditToolOutcome step = execEditToolCall(out.text, out.edits, call);
      out.text = std::move(step.text);
      out.edits = step.edits;
      messages.push_back({"tool", std::move(step.report), {}, "", {}, call.id});
    }
    // Checked after all calls of the round, so 195 edits plus 10 more return an error together
    // with the text holding all 205. Exactly 200 carries on.
    if (out.edits > kEditLoopMaxEdits) {
      out.err = catalog::Errorf("service.error.too_many_edits_limit_d_751e5c", kEditLoopMaxEdits);
      return out;
    }
  }
}

}  // namespace qel
