// The clients of the model calls, built afresh for each call from the AI
// configuration file: the plain client, the DeepSeek thinking switch, the
// web-search body patch and the Qwen thinking switch, plus the small text
// helpers the model calls use in their log lines.
#ifndef QEL_SERVICE_AI_AICLIENT_H_
#define QEL_SERVICE_AI_AICLIENT_H_

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "models/aiconfig.h"
#include "service/ai/openai_client.h"

namespace qel {

// The path of ai_config.yml that every reader of the AI configuration in the
// service layer asks for on each use. Set to AIConfigPath at start; tests
// point it at a file of their own before any call runs.
extern std::function<std::string()> aiConfigPath;

// The transport settings every client built here starts from. Empty in the
// shipped program; tests fill it (connect-to entries and a trust anchor) so
// the providers' real host names reach a local fake. Changed only by tests,
// before any call runs.
ClientTransport& AIClientTransport();

// The host of a URL with its port when one is given; the text itself when it
// does not parse or has no host.
std::string hostOf(std::string_view url);

// Plain client; the Gemini endpoint gets its replay of tool-call extras.
OpenAIClient clientWith(std::string_view base, std::string_view key);
// Client whose requests carry "thinking": {"type": mode}.
OpenAIClient deepseekClient(std::string_view base, std::string_view key, std::string_view mode);
// Client whose requests get the patch's members set at the top level.
OpenAIClient clientWithPatch(std::string_view base, std::string_view key, const nlohmann::json& patch);

struct ConfiguredClient {
  OpenAIClient client;
  AIConfig config;  // as loaded for this call
};

// The chat slot's client (DeepSeek models on the DeepSeek preset with
// thinking off) and the configuration it came from. ErrAINotConfigured when
// the chat slot is not usable; a read error of the file unchanged.
Result<ConfiguredClient> newClient();
// True when the chat slot is usable (newClient would give a client).
bool ChatModelConfigured();

struct SearchClient {
  OpenAIClient client;
  std::string model;
  std::string base;
};

// The web-search binding's client with its preset's body patch. Without one:
// the web-search-unsupported error while a chat key is set, else
// ErrAINotConfigured.
Result<SearchClient> newSearchClient();

// ErrWebSearchUnsupported, wrapped with the labels of the presets that can
// search.
Error webSearchUnsupported();

// Unless deep thinking is asked for, a "qwen..." model (any case) gets
// "chat_template_kwargs": {"enable_thinking": false}.
void applyQwenThinking(nlohmann::json& request, std::string_view model, bool deep_thinking);
// The lower-cased model starts with "deepseek" (no trimming).
bool isDeepSeekModel(std::string_view model);
// The trimmed, lower-cased model starts with "deepseek" or "qwen".
bool modelSupportsThinking(std::string_view model);

// The body filters under the clients above, exposed for tests: a body that
// is not a JSON object passes byte for byte, as does any body when the patch
// has no member.
BodyFilter ThinkingFilter(std::string mode);
BodyFilter BodyPatchFilter(nlohmann::json patch);

}  // namespace qel

#endif  // QEL_SERVICE_AI_AICLIENT_H_
