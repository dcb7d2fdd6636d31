/*
 * Sends one chat request to the configured model and returns the reply text, and holds the errors
 * for missing pieces of AI configuration. ChatModel gets the client first, so a configuration
 * error returns before any request is built; it then assembles the JSON body, sends it and logs
 * the start, the outcome and a preview of the reply. The error objects are built on first use and
 * not destroyed, so the references handed out stay valid until the process ends.
 */
#include "service/llm.h"

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/aiclient.h"

namespace qel {

const Error& ErrAINotConfigured() {
  static const Error* e =
      new Error(catalog::NewError("service.error.no_ai_large_model_configured_yet_please_fill_in_9aa417"));
  return *e;
}

const Error& ErrVisionUnsupported() {
  static const Error* e =
      new Error(catalog::NewError("service.error.the_current_text_model_does_not_support_pictures_0e78d7"));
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

const std::vector<Error>& AIConfigErrors() {
  static const std::vector<Error>* list = new std::vector<Error>{
      ErrAINotConfigured(), ErrVisionUnsupported(), ErrWebSearchUnsupported(), ErrEmbeddingNotConfigured()};
  return *list;
}

std::string previewText(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(text.substr(i), &len);
    if (utf8::IsSpace(r)) {
      // White space is only remembered, and only once text has been written. Leading blanks
      // therefore vanish, and a blank still pending at the end is not written either.
      blank = !out.empty();
    } else {
      if (blank) {
        out += ' ';
        // The blank counts towards the limit: "alpha beta" has 10 characters.
        ++runes;
        blank = false;
      }
      out.append(text.substr(i, len));
      ++runes;
    }
    i += len;
  }
  if (runes <= n) return out;
  // The ellipsis comes on top of the n characters, so a cut result is n + 1 characters long.
  return utf8::TruncateRunes(out, n) + "\xE2\x80\xA6";
}

namespace {

std::string Elapsed(Context::Clock::time_point start) { return FormatDurationMillis(Context::Clock::now() - start); }

int64_t PromptTokens(const std::optional<TokenUsage>& u) { return u ? u->prompt_tokens : 0; }
int64_t CompletionTokens(const std::optional<TokenUsage>& u) { return u ? u->completion_tokens : 0; }

}  // namespace

Result<std::string> ChatModel(const Context& ctx, std::string_view purpose, std::string_view model,
                              std::string_view system_prompt, std::string_view prompt) {
  Result<ConfiguredClient> client = newClient();
  if (!client.ok()) return client.error();
  // Trimming only decides whether the name is blank; " other " is sent with its spaces.
  std::string use_model = utf8::TrimSpace(model).empty() ? client->config.Model : std::string(model);
  nlohmann::json messages = nlohmann::json::array();
  if (!system_prompt.empty()) messages.push_back({{"role", "system"}, {"content", system_prompt}});
  messages.push_back({{"role", "user"}, {"content", prompt}});
  nlohmann::json request = {{"model", use_model}, {"messages", std::move(messages)}};
  // Goes by the model really sent, so a configured Qwen model is treated like one named by the
  // caller.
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
  // A call can succeed with an empty list of choices, so this is checked before the content is
  // used.
  if (!answer->has_choice) return catalog::NewError("service.error.the_model_did_not_return_any_results_ecb0a9");
  QLOG("[llm] %s: reply preview=%q", purpose, previewText(answer->content, 256));
  return std::move(answer->content);
}

}  // namespace qel
