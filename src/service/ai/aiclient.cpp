/*
 * Builds the client of a model call: a base client gets its address, key and transport settings,
 * and body filters added on top rewrite the JSON of its requests. newClient and newSearchClient
 * ask for the configuration's path and load it on each call, then choose the filters by binding,
 * model and provider. The filters hold their own copy of the mode or patch, since they outlive the
 * call that made them.
 */
#include "service/ai/aiclient.h"

#include <curl/curl.h>

#include <memory>

#include "common/jsonutil.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/aipreset.h"
#include "service/ai/gemini.h"
#include "service/ai/llm.h"

namespace qel {

std::function<std::string()> aiConfigPath = AIConfigPath;

ClientTransport& AIClientTransport() {
  // Never freed, so it stays usable while other static objects are destroyed at exit.
  static ClientTransport* t = new ClientTransport();
  return *t;
}

namespace {

// Parses body as a JSON object, lets edit change it and serialises it again;
// any other body passes unchanged.
std::string EditObject(std::string body, const std::function<void(nlohmann::json&)>& edit) {
  // With exceptions off, a failed parse gives a discarded value, which is no object either, so one
  // test covers broken JSON and arrays alike.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return body;
  edit(doc);
  return DumpJSON(doc);
}

OpenAIClient BaseClient(std::string_view base, std::string_view key) {
  OpenAIClient c;
  c.base_url = base.empty() ? std::string(preset_base::kOpenAI) : std::string(base);
  c.api_key = key;
  c.transport = AIClientTransport();
  return c;
}

}  // namespace

std::string hostOf(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flag accepts schemes this libcurl cannot speak; only the host is wanted here, no transfer.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::string(url);
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || host[0] == '\0') {
    curl_free(host);
    return std::string(url);
  }
  std::string out(host);
  curl_free(host);
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) out += ":" + std::string(port);
  curl_free(port);
  return out;
}

BodyFilter ThinkingFilter(std::string mode) {
  return [mode = std::move(mode)](std::string_view, std::string body) -> Result<std::string> {
    return EditObject(std::move(body), [&mode](nlohmann::json& doc) { doc["thinking"] = {{"type", mode}}; });
  };
}

BodyFilter BodyPatchFilter(nlohmann::json patch) {
  return [patch = std::move(patch)](std::string_view, std::string body) -> Result<std::string> {
    // Checked before any parsing, because parsing and writing again would already change the
    // spacing and order of the body.
    if (!patch.is_object() || patch.empty()) return body;
    return EditObject(std::move(body), [&patch](nlohmann::json& doc) {
      // Members are replaced whole, not merged: "tools":[a] under a patch with "tools":[b] goes
      // out as [b].
      for (auto it = patch.begin(); it != patch.end(); ++it) doc[it.key()] = it.value();
    });
  };
}

OpenAIClient clientWith(std::string_view base, std::string_view key) {
  OpenAIClient c = BaseClient(base, key);
  if (IsGeminiBase(base)) AddGeminiReplay(c);
  return c;
}

OpenAIClient deepseekClient(std::string_view base, std::string_view key, std::string_view mode) {
  OpenAIClient c = BaseClient(base, key);
  c.filters.push_back(ThinkingFilter(std::string(mode)));
  return c;
}

OpenAIClient clientWithPatch(std::string_view base, std::string_view key, const nlohmann::json& patch) {
  OpenAIClient c = BaseClient(base, key);
  c.filters.push_back(BodyPatchFilter(patch));
  return c;
}

Result<ConfiguredClient> newClient() {
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok()) return cfg.error();
  Binding b = cfg->Bind("chat");
  if (!b.Usable) return ErrAINotConfigured();
  ConfiguredClient out;
  // Both must hold: a DeepSeek model served by another provider takes the plain client, without
  // the "thinking" member.
  out.client = isDeepSeekModel(b.Model) && b.Provider == "deepseek" ? deepseekClient(b.Base, b.Key, "disabled")
                                                                    : clientWith(b.Base, b.Key);
  out.config = std::move(cfg).value();
  return out;
}

bool ChatModelConfigured() {
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  return cfg.ok() && cfg->Bind("chat").Usable;
}

Result<SearchClient> newSearchClient() {
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok()) return cfg.error();
  SearchClient out;
  std::string key;
  SearchSpec spec;
  bool usable = cfg->SearchCreds(&out.base, &key, &out.model, &spec);
  if (usable && !key.empty()) {
    out.client = clientWithPatch(out.base, key, spec.BodyPatch);
    return out;
  }
  // Only an unusable binding leads here; a usable one with an empty key falls through to the
  // not-configured error.
  if (!usable && !cfg->APIKey.empty()) return webSearchUnsupported();
  return ErrAINotConfigured();
}

Error webSearchUnsupported() {
  std::string labels;
  for (const ProviderPreset& p : ProviderPresets()) {
    if (!p.Caps.Search) continue;
    if (!labels.empty()) labels += "、";
    labels += p.Label;
  }
  if (labels.empty()) return ErrWebSearchUnsupported();
  // Wraps the plain error, so callers can still match ErrWebSearchUnsupported although the message
  // now carries the labels.
  return catalog::Errorf("service.error.w_providers_with_web_search_s_1b515b", ErrWebSearchUnsupported(), labels);
}

void applyQwenThinking(nlohmann::json& request, std::string_view model, bool deep_thinking) {
  if (deep_thinking || !utf8::AsciiLower(model).starts_with("qwen")) return;
  // Replaces the whole object, so other template arguments already in the request are dropped.
  request["chat_template_kwargs"] = {{"enable_thinking", false}};
}

bool isDeepSeekModel(std::string_view model) { return utf8::AsciiLower(model).starts_with("deepseek"); }

bool modelSupportsThinking(std::string_view model) {
  std::string m = utf8::AsciiLower(utf8::TrimSpace(model));
  return m.starts_with("deepseek") || m.starts_with("qwen");
}

}  // namespace qel
