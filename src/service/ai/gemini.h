// Gemini's OpenAI-compatible endpoint: recognising it, and merging the
// extra_content of its streamed tool calls.
#ifndef QEL_SERVICE_AI_GEMINI_H_
#define QEL_SERVICE_AI_GEMINI_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "service/ai/openai_client.h"

namespace qel {

// The base is the Gemini endpoint: https, the Gemini API host exactly, no
// port or 443, no user information, no query, path "/v1beta/openai" with
// any trailing "/".
bool IsGeminiBase(std::string_view base);

// Merges two raw JSON values: objects member by member at every depth, any
// other value replaced by the newer one.
std::string MergeGeminiExtra(std::string_view older, std::string_view newer);

// A URL of the Gemini endpoint once "/chat/completions", then
// "/embeddings", is taken off its end.
bool isGeminiRequest(std::string_view url);

// Opens the store of one chat turn: while the turn is open, the
// extra_content Gemini attaches to streamed tool calls is recorded (per
// endpoint, key and model) and written back into those calls when later
// requests of the turn carry them. The turn closes when the returned
// function is called or ctx ends; afterwards it records and echoes nothing.
std::pair<Context, std::function<void()>> withGeminiTurn(const Context& ctx);

// Installs the Gemini replay under a client: the turn's extras echoed and
// recorded on chat requests, and an error body that is a one-element array
// holding an error object unwrapped to that object (any Gemini request).
void AddGeminiReplay(OpenAIClient& client);

}  // namespace qel

#endif  // QEL_SERVICE_AI_GEMINI_H_
