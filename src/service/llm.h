// Calls of the configured language model.
#ifndef QEL_SERVICE_LLM_H_
#define QEL_SERVICE_LLM_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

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

}  // namespace qel

#endif  // QEL_SERVICE_LLM_H_
