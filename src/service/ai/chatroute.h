// Chat routing: whether a chat round goes to the text endpoint (the chat
// slot) or the vision endpoint, from whether it carries images and from the
// model the user pinned; and the list of models the chat panel offers.
// Every call reads the AI configuration anew.
#ifndef QEL_SERVICE_AI_CHATROUTE_H_
#define QEL_SERVICE_AI_CHATROUTE_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/aiconfig.h"
#include "service/ai/openai_client.h"

namespace qel {

struct chatRoute {
  std::string base;
  std::string key;
  std::string model;
  bool vision = false;
  AIConfig config;  // as loaded for this decision
};

// The route of one round; ErrAINotConfigured when the text route has no
// chat key, or no model to ask.
Result<chatRoute> resolveChatRoute(bool has_images, std::string_view pinned);

struct RoutedClient {
  OpenAIClient client;
  std::string model;
};

// The client for the routed endpoint: DeepSeek models on the DeepSeek
// preset get thinking switched by deep_thinking.
Result<RoutedClient> chatClientFor(bool has_images, bool deep_thinking, std::string_view pinned);

// One entry of the chat panel's model picker.
struct ChatModelOption {
  std::string id;
  std::string label;
  bool thinking = false;
  std::string platform;  // omitted from JSON when empty, as are the two below
  std::string domain;
  std::string key_fp;  // MaskKey of the base's stored key, as the configuration view shows it
};

// The chat slot's models (only with a chat key), then the usable vision
// slot's, each listed once.
Result<std::vector<ChatModelOption>> ChatModelOptions();

// The model to pin for a requested choice; empty for automatic routing
// (blank, "auto", not among the options, or the configuration unreadable).
std::string ResolveChatModelChoice(std::string_view choice);

// No error when a usable vision binding exists; ErrVisionUnsupported when
// none does.
Error EnsureVisionCapable();

}  // namespace qel

#endif  // QEL_SERVICE_AI_CHATROUTE_H_
