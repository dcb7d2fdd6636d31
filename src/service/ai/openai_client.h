// Client of the OpenAI-compatible chat-completions and embeddings API over
// libcurl. A client is cheap: it holds a base URL, a key and the transport
// settings; each call uses its own easy handle on the process-wide
// connection cache, ends at once when its context is cancelled and never
// outlives the context's deadline.
#ifndef QEL_SERVICE_AI_OPENAI_CLIENT_H_
#define QEL_SERVICE_AI_OPENAI_CLIENT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "models/token_usage.h"

namespace qel {

// Any failure to reach the provider or to read its reply (not a
// cancellation, not an expired deadline, not an HTTP status).
const Error& ErrAINetwork();

// The HTTP status a provider reported in an error reply, or 0 when err (and
// every error it wraps) carries none.
int ProviderErrorStatus(const Error& err);

// One tool-call fragment of a streamed delta, or a whole call of a plain
// answer. A fragment without "index" has no index.
struct ToolCallPart {
  std::optional<int64_t> index;
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
  // The arguments grew past what a call may hold while they streamed and
  // were dropped (toolcalls.h); the call is answered with a refusal.
  bool arguments_cut = false;
};

struct ChatDelta {
  int64_t choice = 0;
  std::string content;
  std::string reasoning;  // reasoning_content
  std::vector<ToolCallPart> tool_calls;
  std::string finish_reason;
};

// One decoded event of a streamed answer.
struct ChatChunk {
  std::vector<ChatDelta> choices;
  std::optional<TokenUsage> usage;  // prompt_tokens and completion_tokens; sent in the last chunk only
  std::string model;
};

// The first choice of a plain answer.
struct ChatCompletion {
  bool has_choice = false;  // false: the answer held no choice at all
  std::string content;
  std::string reasoning;
  std::vector<ToolCallPart> tool_calls;
  std::string finish_reason;
  std::optional<TokenUsage> usage;
  std::string model;
};

// Rewrites the bytes of a request body for a URL before it is sent; a chain
// of them runs in order. A filter that has nothing to change returns the
// bytes unchanged.
using BodyFilter = std::function<Result<std::string>(std::string_view url, std::string body)>;

// What a round-tripper under a client sees of one request.
struct OutgoingRequest {
  std::string_view url;
  std::string_view authorization;  // the Authorization header's value; empty when none is sent
};

// A round-tripper placed under a client, for what a body filter cannot do:
// a rewrite that needs the call's context, watching a streamed reply and
// mending error bodies. Each member may be empty.
struct RoundTripHooks {
  // Rewrites the request body after the filters; an error ends the call
  // before anything is sent.
  std::function<Result<std::string>(const Context&, const OutgoingRequest&, std::string body)> request;
  // Given the body as sent, an observer of the bytes of a streamed
  // (text/event-stream) reply, or an empty function.
  std::function<std::function<void(std::string_view)>(const Context&, const OutgoingRequest&, std::string_view body)>
      stream;
  // Rewrites the whole body of a reply with status >= 400 before it is decoded.
  std::function<std::string(std::string body)> error_body;
};

// Transport settings. `connect_to` and `ca_file` exist for tests: they send
// the real host names to a local server that presents a test certificate.
struct ClientTransport {
  std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries
  std::string ca_file;                  // extra trust anchor (CURLOPT_CAINFO)
};

struct OpenAIClient {
  std::string base_url;  // up to and without "/chat/completions"
  std::string api_key;   // bearer key; empty sends no Authorization header
  std::vector<BodyFilter> filters;
  std::vector<RoundTripHooks> hooks;
  ClientTransport transport;
};

// Handler of each streamed chunk; an error ends the call with that error.
using ChunkHandler = std::function<Error(const ChatChunk&)>;

// POST {base}/chat/completions with `request` (model, messages, tools, ...)
// as given; returns the first choice.
Result<ChatCompletion> CreateChatCompletion(const Context& ctx, const OpenAIClient& client,
                                            const nlohmann::json& request);

// The same streamed: "stream": true and "stream_options": {"include_usage":
// true} are set, and each event is decoded and handed to on_chunk in order.
Error CreateChatCompletionStream(const Context& ctx, const OpenAIClient& client, const nlohmann::json& request,
                                 const ChunkHandler& on_chunk);

// An embeddings reply as the provider sent it.
struct EmbeddingList {
  std::vector<std::vector<float>> vectors;  // in the order of the reply's data list
  int64_t prompt_tokens = 0;                // of its usage, 0 when absent
};

// POST {base}/embeddings; the vectors in the order the reply lists them
// (the entries' "index" members are not read) however many there are: the
// caller compares the count with its inputs.
Result<EmbeddingList> CreateEmbeddingList(const Context& ctx, const OpenAIClient& client, std::string_view model,
                                          const std::vector<std::string>& inputs);

// How a raw POST failed to reach its provider, as far as libcurl tells.
enum class NetFailure { kNone, kTimeout, kResolve, kConnect };

struct RawReply {
  int status = 0;    // 0 when no status line arrived
  std::string body;  // at most the cap; the rest is dropped without error
  Error err;         // of the exchange (context, network), also after a status
  NetFailure failure = NetFailure::kNone;
};

// POST of `request` to client.base_url itself (no path added) with the
// client's key and transport, whatever the status of the reply: nothing is
// decoded. For the connection tests of the settings page.
RawReply PostJSONRaw(const Context& ctx, const OpenAIClient& client, const nlohmann::json& request, size_t max_body);

// Deepest nesting accepted in a provider's reply; a deeper one is refused
// rather than walked (the JSON library serialises and copies recursively).
inline constexpr int kMaxProviderJSONDepth = 128;

// A provider's JSON text decoded; a discarded value when it is not one JSON
// value or nests deeper than kMaxProviderJSONDepth.
nlohmann::json ParseProviderJSON(std::string_view text);

// Decodes the JSON of one streamed event (the text after "data:").
Result<ChatChunk> DecodeChatChunk(std::string_view data);

// The error of a reply with status >= 400: the provider's own message when
// the body holds one, else the body text; ProviderErrorStatus gives `status`.
Error DecodeProviderError(int status, std::string_view body);

}  // namespace qel

#endif  // QEL_SERVICE_AI_OPENAI_CLIENT_H_
