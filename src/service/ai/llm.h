// Calls of the configured language model.
#ifndef QEL_SERVICE_AI_LLM_H_
#define QEL_SERVICE_AI_LLM_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "service/ai/openai_client.h"

namespace qel {

// "No AI large model configured yet": the chat slot has no usable model.
const Error& ErrAINotConfigured();
// The chat model cannot read images and no vision model is configured.
const Error& ErrVisionUnsupported();
// No configured platform searches the web.
const Error& ErrWebSearchUnsupported();
// No embedding model: semantic search is off.
const Error& ErrEmbeddingNotConfigured();
// The four errors above: the AI configuration lacks what an action needs.
// Recognised by identity (IsError), also when wrapped.
const std::vector<Error>& AIConfigErrors();

// White space collapsed to single blanks and trimmed; cut to its first n
// characters (code points) plus "…" when longer. For log-line previews.
std::string previewText(std::string_view text, size_t n);

// One non-streamed chat completion through the configured provider; returns
// the text of the first choice. An empty model means the configured text
// model, an empty system prompt means none. `purpose` labels the log lines.
Result<std::string> ChatModel(const Context& ctx, std::string_view purpose, std::string_view model,
                              std::string_view system_prompt, std::string_view prompt);

// One part of a message's content: {"type": "text", "text"} or
// {"type": "image_url", "image_url": {"url", "detail"}}.
struct ContentPart {
  std::string type;  // "text" or "image_url"
  std::string text;
  std::string image_url;
  std::string detail;  // "auto" when empty
};

// A chat-completions message as the model layer sends it.
struct ModelMessage {
  std::string role;  // "system", "user", "assistant", "tool"
  std::string content;
  std::vector<ContentPart> parts;  // when not empty, sent in place of content
  std::string reasoning;           // reasoning_content of an assistant message
  std::vector<ToolCallPart> tool_calls;
  std::string tool_call_id;  // the call a "tool" message answers
};

nlohmann::json MessageJSON(const ModelMessage& m);

// What a streamed round gathered besides its text.
struct StreamedAnswer {
  std::vector<ToolCallPart> tool_calls;  // in index order
  std::string reasoning;
  std::string model;  // the routed model
  std::optional<TokenUsage> usage;
};

// Receives each non-empty content fragment; an error ends the call with it.
using ContentHandler = std::function<Error(std::string_view fragment)>;

// Most bytes of an answer: of one streamed answer's content, of its
// reasoning and of the fragments of its tool calls as they arrive, and of
// the reply of a whole chat turn. The text up to the limit is handed on;
// then the answer ends with ErrAnswerTooLong.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
// "The answer exceeded the 4 MiB limit and was stopped", by identity.
const Error& ErrAnswerTooLong();

// One streamed completion with tools on the routed endpoint (images and the
// pin decide it). The text reaches on_content only. A cancelled context
// ends the call at once and is not an error: the answer then holds only
// the model; the caller learns of the cancellation from its context. An
// answer past kMaxAnswerBytes (content, reasoning or tool calls) fails with
// ErrAnswerTooLong once the content up to the limit was handed on; one call
// is bounded as toolcalls.h says.
Result<StreamedAnswer> ChatStreamTools(const Context& ctx, std::string_view purpose,
                                       const std::vector<ModelMessage>& messages, bool deep_thinking, bool has_images,
                                       std::string_view pinned, const std::vector<nlohmann::json>& tools,
                                       const ContentHandler& on_content);

// The chat turn calls every model round through this; tests replace it.
extern std::function<Result<StreamedAnswer>(const Context&, std::string_view, const std::vector<ModelMessage>&, bool,
                                            bool, std::string_view, const std::vector<nlohmann::json>&,
                                            const ContentHandler&)>
    chatStreamFn;

struct WebSearchReply {
  std::string answer;
  std::optional<TokenUsage> usage;
};

// One forced web-search sub-request on the web-search binding: a digest of
// what the provider found for the query.
Result<WebSearchReply> WebSearchAnswer(const Context& ctx, std::string_view query);

struct ImageDescription {
  std::string caption;  // trimmed
  std::string model;
};

// Turns an image (a data URI) into searchable text with the vision binding,
// within 30 seconds.
Result<ImageDescription> describeImage(const Context& ctx, std::string_view data_uri);

// Logs one line per message: role, characters and a preview (with the
// number of images in front when it has image parts).
void logPromptMessages(std::string_view purpose, const std::vector<ModelMessage>& messages);

}  // namespace qel

#endif  // QEL_SERVICE_AI_LLM_H_
