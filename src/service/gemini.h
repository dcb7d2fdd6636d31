// Gemini's OpenAI-compatible endpoint: recognising it, and merging the
// extra_content of its streamed tool calls.
#ifndef QEL_SERVICE_GEMINI_H_
#define QEL_SERVICE_GEMINI_H_

#include <string>
#include <string_view>

#include "service/openai_client.h"

namespace qel {

// The base is the Gemini endpoint: https, the Gemini API host exactly, no
// port or 443, no user information, no query, path "/v1beta/openai" with
// any trailing "/".
bool IsGeminiBase(std::string_view base);

// Merges two raw JSON values: objects member by member at every depth, any
// other value replaced by the newer one.
std::string MergeGeminiExtra(std::string_view older, std::string_view newer);

// Installs the Gemini replay under a client: tool-call extras recorded and
// echoed within a turn, one-element error arrays unwrapped.
void AddGeminiReplay(OpenAIClient& client);

}  // namespace qel

#endif  // QEL_SERVICE_GEMINI_H_
