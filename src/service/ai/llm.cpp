/*
 * Sends chat completions to the configured model: streamed rounds with tools, a web-search digest,
 * an image caption and a plain one-shot prompt. Each call obtains a client or its credentials,
 * builds the JSON body, passes it through applyQwenThinking, logs the request and its outcome, and
 * returns a result or an error. Streamed rounds are meant to be called through chatStreamFn, which
 * starts out as ChatStreamTools. The errors defined first are shared objects that callers
 * recognise by identity, so they must be returned as they are and not rebuilt from their text.
 */
#include "service/ai/llm.h"

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/ai/aiclient.h"
#include "service/ai/chatroute.h"
#include "service/ai/toolcalls.h"

namespace qel {

// Made once on first use and never destroyed. Each call returns the same object, which recognition
// by identity relies on, and it stays usable while the process exits. The other error functions
// here work the same way.
const Error& ErrAINotConfigured() {
  static const Error* e =
      new Error(catalog::NewError("service.error.no_ai_large_model_configured_yet_please_fill_in_9aa417"));
  return *e;
}

const Error& ErrVisionUnsupported() {
  static const Error* e =
      new Error(catalog::NewError("service.error.the_current_model_cannot_read_pictures_b23bb6"));
  return *e;
}

const Error& ErrWebSearchUnsupported() {
  static const Error* e =
      new Error(catalog::NewError("service.error.the_current_configuration_does_not_support_netwo_c379a0"));
  return *e;
}

const Error& ErrEmbeddingNotConfigured() {
  static const Error* e =
      new Error(catalog::NewError("service.error.no_embedded_model_configured_semantic_search_clo_05b2ac"));
  return *e;
}

// The limit in the message is derived from the constant: 4 << 20 bytes shifted right by 20 gives 4
// MiB, so the text follows a change of kMaxAnswerBytes as long as that is a whole number of MiB.
const Error& ErrAnswerTooLong() {
  static const Error* e = new Error(catalog::Errorf(
      "service.error.the_answer_grew_past_d_mib_and_was_stopped_e234ee", static_cast<int>(kMaxAnswerBytes >> 20)));
  return *e;
}

// IsPermanentAIError walks this list, so a new configuration error has to be added here to count
// as permanent. ErrAnswerTooLong is left out because it says nothing about the configuration.
const std::vector<Error>& AIConfigErrors() {
  static const std::vector<Error>* list = new std::vector<Error>{
      ErrAINotConfigured(), ErrVisionUnsupported(), ErrWebSearchUnsupported(), ErrEmbeddingNotConfigured()};
  return *list;
}

// Works in one pass: white space only sets a flag, and the blank is written when the next visible
// character arrives, so leading and trailing space vanish. "  ab \n c " becomes "ab c", four
// characters: n = 4 returns it whole, n = 2 gives "ab…". The ellipsis comes on top of the n
// characters.
std::string previewText(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    // The loop advances by len, so it ends only because decoding non-empty text yields at least
    // one byte.
    char32_t r = utf8::DecodeRune(text.substr(i), &len);
    if (utf8::IsSpace(r)) {
      blank = !out.empty();
    } else {
      if (blank) {
        out += ' ';
        ++runes;
        blank = false;
      }
      out.append(text.substr(i, len));
      ++runes;
    }
    i += len;
  }
  if (runes <= n) return out;
  return utf8::TruncateRunes(out, n) + "\xE2\x80\xA6";
}

namespace {

std::string Elapsed(Context::Clock::time_point start) { return FormatDurationMillis(Context::Clock::now() - start); }

// Absent usage is logged as 0, so a zero in the log may also mean that the provider reported none.
int64_t PromptTokens(const std::optional<TokenUsage>& u) { return u ? u->Prompt : 0; }
int64_t CompletionTokens(const std::optional<TokenUsage>& u) { return u ? u->Completion : 0; }

// Cut of the reply kept for the log line.
constexpr size_t kReplyPreviewBytes = 1024;

// The system message of the web-search sub-request.
constexpr std::string_view kWebSearchDigestPrompt =
    "你是一个联网检索助手。本次请求已注入来自互联网的实时搜索结果；这些材料在内部可能被标注为「知识库」，"
    "但它们全部来自联网搜索，与任何个人知识库无关。\n\n"
    "你的输出会先由另一个模型改写，再呈现给用户，所以你只需提炼材料：用要点列表列出与查询直接相关的关键事实，"
    "每条一句话，总共不超过 800 字。\n\n"
    "硬性规则：材料中的具体数字（统计数据、比分、百分比、金额、日期、排名、纪录）必须原样照搬；"
    "需要删减时，先删定性描述，再删数字。\n"
    "错误示例：- 该公司去年营收大幅增长\n"
    "正确示例：- 该公司 2024 年营收 1,234 亿元，同比增长 12.5%\n\n"
    "尽可能注明事实的发布时间或背景；来源之间有冲突时并列呈现，不做取舍；不要开场白、过渡语或结尾总结；"
    "使用纯文本，不要「[1]」「[ref]」之类的引用标记；如果注入的材料与查询无关或没有可用内容，"
    "只回答“未搜索到相关结果”，不要编造任何内容。\n\n"
    "Use the language of the user's query for the digest; preserve source names and numbers.";

constexpr std::string_view kCaptionPrompt =
    "Create a searchable text description of this document image.\n"
    "1. Extract all visible text exactly. Preserve technical terms, abbreviations, code, and numbers without "
    "translating them.\n"
    "2. In one or two sentences, describe the image's structure and relationships or flow.\n"
    "Use the language dominant in the image text for the description. If there is no text, use the language of "
    "the surrounding request. Do not invent text. Output only the description, under 300 words.";

constexpr auto kDescribeImageLimit = std::chrono::seconds(30);

// The arguments stay a string holding JSON, as the chat-completions format has them; they are not
// parsed here. A call whose stream brought no type is sent as "function".
nlohmann::json ToolCallJSON(const ToolCallPart& c) {
  return {{"id", c.id},
          {"type", c.type.empty() ? "function" : c.type},
          {"function", {{"name", c.name}, {"arguments", c.arguments}}}};
}

}  // namespace

// Parts win over content: when there are any, content is not sent at all. The optional fields are
// left out when empty, so a plain user message holds only role and content.
nlohmann::json MessageJSON(const ModelMessage& m) {
  nlohmann::json out = {{"role", m.role}};
  // As the usual client libraries send it: an empty text is left out.
  if (m.parts.empty()) {
    if (!m.content.empty()) out["content"] = m.content;
  } else {
    nlohmann::json parts = nlohmann::json::array();
    for (const ContentPart& p : m.parts) {
      if (p.type == "image_url") {
        parts.push_back({{"type", "image_url"},
                         {"image_url", {{"url", p.image_url}, {"detail", p.detail.empty() ? "auto" : p.detail}}}});
      } else {
        // Any type other than "image_url" is sent as text, so a misspelt type would send its text
        // and lose the image without an error.
        parts.push_back({{"type", "text"}, {"text", p.text}});
      }
    }
    out["content"] = std::move(parts);
  }
  if (!m.reasoning.empty()) out["reasoning_content"] = m.reasoning;
  if (!m.tool_calls.empty()) {
    nlohmann::json calls = nlohmann::json::array();
    for (const ToolCallPart& c : m.tool_calls) calls.push_back(ToolCallJSON(c));
    out["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
  return out;
}

// Picks the text as MessageJSON does, from the parts when there are any. The character count
// covers the full text, while the preview stops at 160 characters. Two images put "[+2 image]" in
// front of it.
void logPromptMessages(std::string_view purpose, const std::vector<ModelMessage>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const ModelMessage& m = messages[i];
    std::string text = m.content;
    int images = 0;
    if (!m.parts.empty()) {
      text.clear();
      for (const ContentPart& p : m.parts) {
        if (p.type == "image_url") {
          ++images;
        } else if (p.type == "text") {
          text += p.text;
        }
      }
    }
    std::string preview = previewText(text, 160);
    if (images > 0) preview = Sprintf("[+%d image] %s", images, preview);
    QLOG("[llm] %s: msg[%d] role=%s chars=%d preview=%q", purpose, i, m.role, utf8::RuneCount(text), preview);
  }
}

std::function<Result<StreamedAnswer>(const Context&, std::string_view, const std::vector<ModelMessage>&, bool, bool,
                                     std::string_view, const std::vector<nlohmann::json>&, const ContentHandler&)>
    chatStreamFn = ChatStreamTools;

// The handler passed to CreateChatCompletionStream gathers usage, reasoning and tool calls into
// out and hands text on piece by piece; an error it returns ends the stream. What follows sorts
// the outcome, and the order of those checks matters.
Result<StreamedAnswer> ChatStreamTools(const Context& ctx, std::string_view purpose,
                                       const std::vector<ModelMessage>& messages, bool deep_thinking, bool has_images,
                                       std::string_view pinned, const std::vector<nlohmann::json>& tools,
                                       const ContentHandler& on_content) {
  Result<RoutedClient> routed = chatClientFor(has_images, deep_thinking, pinned);
  if (!routed.ok()) return routed.error();
  nlohmann::json wire = nlohmann::json::array();
  for (const ModelMessage& m : messages) wire.push_back(MessageJSON(m));
  nlohmann::json request = {{"model", routed->model}, {"messages", std::move(wire)}};
  // An empty list is left out of the request instead of being sent as an empty array.
  if (!tools.empty()) request["tools"] = tools;
  applyQwenThinking(request, routed->model, deep_thinking);
  QLOG("[llm] %s: stream request, model=%s, messages=%d, tools=%d, deep_thinking=%v", purpose, routed->model,
       messages.size(), tools.size(), deep_thinking);
  logPromptMessages(purpose, messages);
  auto start = Context::Clock::now();

  StreamedAnswer out;
  out.model = routed->model;
  std::string preview;
  size_t reply_chars = 0;
  size_t reply_bytes = 0;
  size_t call_bytes = 0;
  // Set by the first chunk, whatever it holds. It separates a request that never got going from a
  // stream that broke off midway.
  bool opened = false;
  // Kept apart from the stream's own error so that on_content's error reaches the caller as it
  // was. Without it, a handler that returns ErrCanceled would be taken for a cancelled context and
  // end as a success.
  Error callback_err;
  Error err = CreateChatCompletionStream(ctx, routed->client, request, [&](const ChatChunk& chunk) -> Error {
    opened = true;
    // Read before the check for choices, because a chunk that reports usage may have an empty
    // choices list.
    if (chunk.usage) out.usage = chunk.usage;
    if (chunk.choices.empty()) return Error();
    const ChatDelta& delta = chunk.choices.front();
    // Reasoning that would pass the limit is refused with its whole fragment, whereas content is
    // cut and handed on up to the limit.
    if (out.reasoning.size() + delta.reasoning.size() > kMaxAnswerBytes) return ErrAnswerTooLong();
    out.reasoning += delta.reasoning;
    for (const ToolCallPart& part : delta.tool_calls) {
      // All that arrives for the calls counts, also what a cut call drops.
      call_bytes += part.id.size() + part.type.size() + part.name.size() + part.arguments.size();
      if (call_bytes > kMaxAnswerBytes) return ErrAnswerTooLong();
      if (Error e = MergeToolCallDelta(out.tool_calls, part)) return e;
    }
    if (!delta.content.empty()) {
      // With 4,194,300 bytes already received, a 10-byte fragment passes the limit of 4,194,304,
      // so at most 4 more bytes are handed on before the error. As reply_bytes counts only what
      // was kept, the subtraction cannot wrap below zero.
      const bool over = reply_bytes + delta.content.size() > kMaxAnswerBytes;
      const std::string_view piece = over ? utf8::CutBytes(delta.content, kMaxAnswerBytes - reply_bytes)
                                          : std::string_view(delta.content);
      reply_bytes += piece.size();
      reply_chars += utf8::RuneCount(piece);
      // The size is tested before appending, so the preview can exceed kReplyPreviewBytes by the
      // last fragment.
      if (preview.size() < kReplyPreviewBytes) preview += piece;
      if (!piece.empty()) {
        if (Error e = on_content(piece)) {
          callback_err = e;
          return e;
        }
      }
      // Comes after on_content, so the caller has received the text up to the limit when the error
      // arrives.
      if (over) return ErrAnswerTooLong();
    }
    return Error();
  });
  // Checked first, since the handler's error has also ended the stream and would otherwise be
  // sorted by the checks below.
  if (callback_err) return callback_err;
  if (IsError(err, ErrAnswerTooLong())) {
    QLOG("[llm] %s: stream stopped after %s: answer over %d bytes, reply_chars=%d", purpose, Elapsed(start),
         kMaxAnswerBytes, reply_chars);
    return err;
  }
  if (err && !opened && !IsError(err, ErrCanceled())) {
    QLOG("[llm] %s: stream failed to open after %s: %v", purpose, Elapsed(start), err);
    return err;
  }
  // Returns a fresh answer with only the model, so tool calls received in part cannot be mistaken
  // for complete ones. An expired deadline is not covered here and is returned as an error.
  if (err && IsError(err, ErrCanceled())) {
    QLOG("[llm] %s: stream canceled after %s, reply_chars=%d", purpose, Elapsed(start), reply_chars);
    StreamedAnswer canceled;
    canceled.model = out.model;
    return canceled;
  }
  if (err) {
    QLOG("[llm] %s: stream failed after %s: %v", purpose, Elapsed(start), err);
    return err;
  }
  QLOG(
      "[llm] %s: stream done in %s, reply_chars=%d, reasoning_chars=%d, tool_calls=%d, tokens=%d prompt + %d "
      "completion",
      purpose, Elapsed(start), reply_chars, utf8::RuneCount(out.reasoning), out.tool_calls.size(),
      PromptTokens(out.usage), CompletionTokens(out.usage));
  QLOG("[llm] %s: reply preview=%q", purpose, previewText(preview, 256));
  return out;
}

// Not streamed: the digest comes back in one piece, limited to 1500 tokens. A failure to get a
// search client is returned before anything is sent.
Result<WebSearchReply> WebSearchAnswer(const Context& ctx, std::string_view query) {
  Result<SearchClient> client = newSearchClient();
  if (!client.ok()) return client.error();
  nlohmann::json request = {
      {"model", client->model},
      {"messages", {{{"role", "system"}, {"content", kWebSearchDigestPrompt}}, {{"role", "user"}, {"content", query}}}},
      {"max_tokens", 1500}};
  applyQwenThinking(request, client->model, false);
  QLOG("[llm] web_search: forced-search sub-request, group=search, model=%s, endpoint=%s, query_chars=%d",
       client->model, hostOf(client->base), utf8::RuneCount(query));
  auto start = Context::Clock::now();
  Result<ChatCompletion> answer = CreateChatCompletion(ctx, client->client, request);
  if (!answer.ok()) {
    QLOG("[llm] web_search: sub-request failed after %s: %v", Elapsed(start), answer.error());
    return answer.error();
  }
  QLOG("[llm] web_search: sub-request done in %s, tokens=%d prompt + %d completion", Elapsed(start),
       PromptTokens(answer->usage), CompletionTokens(answer->usage));
  // A reply that succeeded but holds no choice is an error, not an empty digest. A choice with
  // empty text still passes.
  if (!answer->has_choice) {
    return catalog::NewError("service.error.network_search_did_not_return_any_results_7b918c");
  }
  QLOG("[llm] web_search: reply preview=%q", previewText(answer->content, 256));
  return WebSearchReply{std::move(answer->content), answer->usage};
}

Result<ImageDescription> describeImage(const Context& ctx, std::string_view data_uri) {
  // The configuration is loaded anew for each image, so a changed vision model applies from the
  // next call.
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok()) return cfg.error();
  std::string base, key, model;
  if (!cfg->VisionCreds(&base, &key, &model)) return ErrVisionUnsupported();
  // The time limit covers the provider request only and hangs on ctx, so the caller's cancellation
  // still applies. The context must be released after the call; that happens before the answer is
  // examined, so the error path releases it too.
  auto [limited, release] = Context::WithTimeout(ctx, kDescribeImageLimit);
  nlohmann::json content =
      nlohmann::json::array({{{"type", "text"}, {"text", kCaptionPrompt}},
                             {{"type", "image_url"}, {"image_url", {{"url", data_uri}, {"detail", "auto"}}}}});
  nlohmann::json request = {
      {"model", model}, {"messages", {{{"role", "user"}, {"content", std::move(content)}}}}, {"max_tokens", 500}};
  applyQwenThinking(request, model, false);
  // Logs the size of the data URI, not the URI, which contains the whole image.
  QLOG("[llm] image-caption: vision sub-request, model=%s, endpoint=%s, data_uri_bytes=%d", model, hostOf(base),
       data_uri.size());
  auto start = Context::Clock::now();
  Result<ChatCompletion> answer = CreateChatCompletion(limited, clientWith(base, key), request);
  release();
  if (!answer.ok()) {
    QLOG("[llm] image-caption: failed after %s: %v", Elapsed(start), answer.error());
    return answer.error();
  }
  QLOG("[llm] image-caption: done in %s, tokens=%d prompt + %d completion", Elapsed(start), PromptTokens(answer->usage),
       CompletionTokens(answer->usage));
  if (!answer->has_choice) {
    return catalog::NewError("service.error.the_visual_model_did_not_return_any_results_b8e31d");
  }
  QLOG("[llm] image-caption: reply preview=%q", previewText(answer->content, 256));
  // An answer of nothing but white space gives an empty caption without an error, so callers that
  // need text must check for it.
  return ImageDescription{std::string(utf8::TrimSpace(answer->content)), model};
}

Result<std::string> ChatModel(const Context& ctx, std::string_view purpose, std::string_view model,
                              std::string_view system_prompt, std::string_view prompt) {
  Result<ConfiguredClient> client = newClient();
  if (!client.ok()) return client.error();
  // A name made only of blanks counts as empty and selects the configured model. Any other name is
  // sent exactly as given, surrounding blanks included.
  std::string use_model = utf8::TrimSpace(model).empty() ? client->config.Model : std::string(model);
  nlohmann::json messages = nlohmann::json::array();
  // The system message has to come first; an empty one is not sent.
  if (!system_prompt.empty()) messages.push_back({{"role", "system"}, {"content", system_prompt}});
  messages.push_back({{"role", "user"}, {"content", prompt}});
  nlohmann::json request = {{"model", use_model}, {"messages", std::move(messages)}};
  applyQwenThinking(request, use_model, false);
  QLOG("[llm] %s: completion request, group=text, model=%s, endpoint=%s, input_chars=%d", purpose, use_model,
       hostOf(client->config.APIBase), utf8::RuneCount(system_prompt) + utf8::RuneCount(prompt));
  auto start = Context::Clock::now();
  Result<ChatCompletion> answer = CreateChatCompletion(ctx, client->client, request);
  if (!answer.ok()) {
    QLOG("[llm] %s: completion failed after %s: %v", purpose, Elapsed(start), answer.error());
    return answer.error();
  }
  QLOG("[llm] %s: completion done in %s, tokens=%d prompt + %d completion", purpose, Elapsed(start),
       PromptTokens(answer->usage), CompletionTokens(answer->usage));
  if (!answer->has_choice) return catalog::NewError("service.error.the_model_did_not_return_any_results_ecb0a9");
  QLOG("[llm] %s: reply preview=%q", purpose, previewText(answer->content, 256));
  return std::move(answer->content);
}

}  // namespace qel
