// Calls of the configured language model.
#ifndef QEL_SERVICE_LLM_H_
#define QEL_SERVICE_LLM_H_

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

// "No AI large model configured yet": the chat slot has no usable model.
const Error& ErrAINotConfigured();

// One non-streamed chat completion through the configured provider; returns
// the text of the first choice. An empty model means the configured text
// model, an empty system prompt means none. `purpose` labels the log lines.
Result<std::string> ChatModel(const Context& ctx, std::string_view purpose, std::string_view model,
                              std::string_view system_prompt, std::string_view prompt);

}  // namespace qel

#endif  // QEL_SERVICE_LLM_H_
