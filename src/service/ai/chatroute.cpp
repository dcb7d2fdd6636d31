/*
 * Decides which endpoint and model serve a chat round, and which models the picker offers, from
 * the same configuration bindings. resolveChatRoute tries the vision endpoint when images or a
 * vision pin call for it and otherwise falls through to the text endpoint; chatClientFor turns the
 * route into a client. ResolveChatModelChoice checks a choice against ChatModelOptions, and its
 * result is meant to be handed on as the pin.
 */
#include "service/ai/chatroute.h"

#include <algorithm>
#include <set>

#include "common/logger.h"
#include "common/utf8.h"
#include "models/aipreset.h"
#include "service/ai/aiclient.h"
#include "service/ai/llm.h"

namespace qel {

namespace {

constexpr std::string_view kTagVision = "看图";
constexpr std::string_view kTagReasoning = "深度推理";

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The vision binding's model, and under an endpoint of its own any model the
// user may pick on that platform, counts as a pin for the vision endpoint.
bool IsVisionPin(const AIConfig& cfg, std::string_view pin) {
  // The chat slot's model stays a text pin even when the vision slot names the same model; only
  // images then move the round.
  if (pin.empty() || pin == cfg.Model) return false;
  Binding vision = cfg.Bind("vision");
  if (!vision.Usable) return false;
  return pin == vision.Model || (!vision.Inherited && Contains(cfg.ChatPickableModels(vision.Base), pin));
}

}  // namespace

Result<chatRoute> resolveChatRoute(bool has_images, std::string_view pinned) {
  Result<AIConfig> loaded = LoadAIConfig(aiConfigPath());
  if (!loaded.ok()) return loaded.error();
  chatRoute route;
  route.config = std::move(loaded).value();
  const AIConfig& cfg = route.config;
  const std::string pin(pinned);
  const bool vision_pin = IsVisionPin(cfg, pin);
  if (has_images || vision_pin) {
    std::string base, key, model;
    // Without vision credentials the round falls through to the text route, even when it carries
    // images.
    if (cfg.VisionCreds(&base, &key, &model)) {
      route.base = base;
      route.key = key;
      route.vision = true;
      route.model = model;
      if (vision_pin) {
        const ProviderPreset* preset = PresetByBase(base);
        // Without images any vision pin will do. With images the pin gives way to the bound model
        // only when a known preset says it cannot see: on DashScope, qwen3.7-max is exchanged for
        // qwen3.7-plus. A base without a preset leaves the pin in force.
        if (!has_images || pin == model || preset == nullptr || preset->ServesVision(pin)) {
          route.model = pin;
        } else {
          QLOG("[llm] image model selection: requested=%s, using_vision_binding=%s, endpoint=%s", pin, model,
               hostOf(base));
        }
      }
      return route;
    }
  }
  if (cfg.APIKey.empty()) return ErrAINotConfigured();
  route.base = cfg.APIBase;
  route.key = cfg.APIKey;
  route.model = pin.empty() ? cfg.Model : pin;
  // A key without a model would ask for model "": not configured either.
  if (route.model.empty()) return ErrAINotConfigured();
  return route;
}

Result<RoutedClient> chatClientFor(bool has_images, bool deep_thinking, std::string_view pinned) {
  Result<chatRoute> route = resolveChatRoute(has_images, pinned);
  if (!route.ok()) return route.error();
  RoutedClient out;
  out.model = route->model;
  const std::string host = hostOf(route->base);
  if (route->vision) {
    QLOG("[llm] route: group=vision, model=%s, endpoint=%s", route->model, host);
    out.client = clientWith(route->base, route->key);
  } else if (isDeepSeekModel(route->model) &&
             providerFor(route->config.APIBase, route->config.Provider) == "deepseek") {
    // The provider is checked as well as the model name, so a DeepSeek model served by another
    // platform gets the plain client. The mode is passed on for both settings, not just when
    // thinking is on.
    const char* mode = deep_thinking ? "enabled" : "disabled";
    QLOG("[llm] route: group=text, model=%s, endpoint=%s, thinking=%s", route->model, host, mode);
    out.client = deepseekClient(route->base, route->key, mode);
  } else {
    QLOG("[llm] route: group=text, model=%s, endpoint=%s", route->model, host);
    out.client = clientWith(route->base, route->key);
  }
  return out;
}

Result<std::vector<ChatModelOption>> ChatModelOptions() {
  Result<AIConfig> loaded = LoadAIConfig(aiConfigPath());
  if (!loaded.ok()) return loaded.error();
  const AIConfig& cfg = *loaded;
  std::vector<ChatModelOption> list;
  std::set<std::string> seen;
  const Binding vision = cfg.Bind("vision");
  const Binding chat = cfg.Bind("chat");

  auto add = [&](const std::string& id, std::string tag, const std::string& base) {
    // The first entry wins: a model under both slots keeps the platform, domain and key mark of
    // the chat slot, which is added first.
    if (id.empty() || !seen.insert(id).second) return;
    const ProviderPreset* preset = PresetByBase(base);
    // The second test covers a bound vision model that no preset knows; comparing domains keeps a
    // model of the same name on another platform from counting as able to see.
    bool reads_images =
        (preset != nullptr && preset->ServesVision(id)) ||
        (vision.Usable && id == vision.Model && CredentialDomain(base) == CredentialDomain(vision.Base));
    // The bound vision model arrives with this tag already and must not get it twice. A reasoning
    // model that also sees becomes "深度推理·看图".
    if (reads_images && tag != kTagVision)
      tag = tag.empty() ? std::string(kTagVision) : tag + "·" + std::string(kTagVision);
    ChatModelOption o;
    o.id = id;
    o.label = tag.empty() ? id : id + "（" + tag + "）";
    o.thinking = modelSupportsThinking(id);
    if (!base.empty()) o.platform = preset != nullptr ? preset->Label : hostOf(base);
    o.domain = CredentialDomain(base);
    o.key_fp = MaskKey(cfg.KeyFor(base));  // as the configuration view shows it
    list.push_back(std::move(o));
  };
  auto starting_tag = [](const std::string& id) { return id == "deepseek-v4-pro" ? std::string(kTagReasoning) : ""; };

  if (!chat.Key.empty()) {
    // The slot's model goes in first to head its group; if the pickable list repeats it, add drops
    // the repeat.
    add(chat.Model, starting_tag(chat.Model), chat.Base);
    for (const std::string& id : cfg.ChatPickableModels(chat.Base)) add(id, starting_tag(id), chat.Base);
  }
  if (vision.Usable) {
    add(vision.Model, std::string(kTagVision), vision.Base);
    for (const std::string& id : cfg.ChatPickableModels(vision.Base)) add(id, starting_tag(id), vision.Base);
  }
  return list;
}

std::string ResolveChatModelChoice(std::string_view choice) {
  const std::string want(utf8::TrimSpace(choice));
  if (want.empty() || want == "auto") return "";
  Result<std::vector<ChatModelOption>> options = ChatModelOptions();
  if (!options.ok()) return "";
  for (const ChatModelOption& o : *options) {
    if (o.id == want) return want;
  }
  QLOG("[llm] pinned model %q not among configured options; falling back to auto routing", want);
  return "";
}

Error EnsureVisionCapable() {
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok()) return cfg.error();
  std::string base, key, model;
  // The same check that resolveChatRoute makes for images, so both agree as long as the
  // configuration does not change in between.
  if (!cfg->VisionCreds(&base, &key, &model)) return ErrVisionUnsupported();
  return Error();
}

}  // namespace qel
