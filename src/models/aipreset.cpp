/*
 * Holds the table of preset platforms and decides which addresses belong to one and which saved
 * key may serve which address. The table is built on first use and then just read; id and host
 * lookups give an index into its rows. An address is reduced to its lower-case host to find a
 * preset, and CredentialDomain turns that into a shared name for the platform. Key matching is
 * stricter and does not use the presets: it compares scheme, host, port and path.
 */
#include "models/aipreset.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/utf8.h"
#include "localize/catalog.h"

namespace qel {

namespace {

// The host a base names, as a URL with a scheme; empty when it does not
// parse as one or has no host.
std::string URLHost(std::string_view base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return "";
  const std::string text(base);
  // Accepts schemes libcurl cannot transfer. Without scheme guessing, "box/v1" fails here and
  // hostOfBase falls back to BareHost.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  // Copied first, because the string from curl_url_get must be released with curl_free.
  std::string out(host);
  curl_free(host);
  // libcurl gives an IPv6 host in brackets: "[::1]" becomes "::1".
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

// Where a base sends a request, as a key's scope: scheme, host and port
// (lower case), and the path as written without trailing "/".
struct KeyScope {
  std::string origin;
  std::string path;
};

// An address without a scheme gets libcurl's guess, normally http, so "api.openai.com/v1" does not
// share an origin with its https form. Gives nullopt when the text is blank or does not parse.
std::optional<KeyScope> ScopeOf(std::string_view base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const std::string text(utf8::TrimSpace(base));
  if (!url || text.empty() || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags, std::string* out) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return false;
    *out = value;
    curl_free(value);
    return true;
  };
  std::string scheme, host, port, path;
  if (!part(CURLUPART_SCHEME, 0, &scheme) || !part(CURLUPART_HOST, 0, &host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &port)) {
    return std::nullopt;
  }
  // A failure leaves the path empty. A bare host yields "/", which the trimming below also makes
  // empty, meaning the whole origin.
  part(CURLUPART_PATH, 0, &path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Just the origin is lower-cased; paths stay case-sensitive.
  return KeyScope{utf8::AsciiLower(scheme + "://" + host + ":" + port), path};
}

// Keeps letter case, unlike NormalizeBase; KeyServes compares such texts exactly.
std::string TrimmedBase(std::string_view base) {
  std::string_view s = utf8::TrimSpace(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The host of an address typed without a scheme: "//host:port/path",
// "user@host/path", "host".
std::string BareHost(std::string_view s) {
  if (s.starts_with("//")) s.remove_prefix(2);
  s = s.substr(0, s.find_first_of("/?#"));
  // Drops user info, so "user@host/path" yields "host"; the path was cut off before, so an "@" in
  // it does no harm.
  if (size_t at = s.find('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // Cuts at the last colon: "box:11434" gives "box". A leading colon is left alone.
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos && colon != 0) {
    s = s.substr(0, colon);
  }
  return std::string(s);
}

// The maps hold indexes into `rows`, so rows must not be reordered or removed once they are
// filled. std::less<> allows lookups by string_view without building a string.
struct PresetTables {
  std::vector<ProviderPreset> rows;
  std::map<std::string, size_t, std::less<>> by_id;
  std::map<std::string, size_t, std::less<>> by_host;
};

// `label_id` and `note_id` are message ids; the row keeps their zh-CN texts.
ProviderPreset Row(std::string id, std::string label_id, std::string_view base, std::string key_url,
                   std::string note_id, Capability caps, std::vector<std::string> chat, std::vector<std::string> vision,
                   std::string embed, int batch, std::string rerank, SearchStyle style) {
  ProviderPreset p;
  p.ID = std::move(id);
  p.LabelID = std::move(label_id);
  p.Label = catalog::Value(p.LabelID, "zh-CN");
  p.Base = std::string(base);
  // The custom row has no base and so no host: PresetByBase cannot return it, PresetByID can.
  if (!base.empty()) p.MatchHosts = {hostOfBase(base)};
  p.KeyURL = std::move(key_url);
  p.NoteID = std::move(note_id);
  p.Note = catalog::Value(p.NoteID, "zh-CN");
  p.Caps = caps;
  p.ChatModels = std::move(chat);
  p.VisionModels = std::move(vision);
  p.EmbedModel = std::move(embed);
  p.EmbedBatchMax = batch;
  p.RerankModel = std::move(rerank);
  p.Search.Style = std::move(style);
  return p;
}

// The static initialiser runs once, even with several threads calling. The tables are not freed
// before the process ends, so pointers and spans handed out stay valid.
const PresetTables& Tables() {
  static const PresetTables* tables = [] {
    namespace b = preset_base;
    auto* t = new PresetTables;
    t->rows = {
        Row("dashscope", "model.aipreset.dashscope.label", b::kDashScope,
            "https://bailian.console.aliyun.com/?tab=model#/api-key", "model.aipreset.dashscope.note",
            {true, true, true, true, true}, {"qwen3.7-plus", "qwen3.7-max"}, {"qwen3.7-plus"}, "text-embedding-v4", 10,
            "gte-rerank-v2", "inject"),
        Row("dashscope-intl", "model.aipreset.dashscope_intl.label", b::kDashScopeIntl,
            "https://bailian.console.alibabacloud.com/?tab=model#/api-key", "model.aipreset.dashscope_intl.note",
            {true, true, true, true, false}, {"qwen3.7-plus", "qwen3.7-max"}, {"qwen3.7-plus"}, "text-embedding-v4", 10,
            "", "inject"),
        Row("zhipu", "model.aipreset.zhipu.label", b::kZhipu, "https://open.bigmodel.cn/usercenter/apikeys",
            "model.aipreset.zhipu.note", {true, true, true, true, false}, {"glm-4.6"}, {"glm-4.6v"}, "embedding-3", 0,
            "", "tool"),
        Row("openai", "model.aipreset.openai.label", b::kOpenAI, "https://platform.openai.com/api-keys",
            "model.aipreset.openai.note", {true, true, true, true, false}, {"gpt-4o", "gpt-4o-mini"}, {"gpt-4o"},
            "text-embedding-3-small", 100, "", "model"),
        Row("gemini", "model.aipreset.gemini.label", b::kGemini, "https://aistudio.google.com/apikey",
            "model.aipreset.gemini.note", {true, true, false, true, false}, {"gemini-3.5-flash-lite"},
            {"gemini-3.5-flash-lite"}, "gemini-embedding-001", 0, "", ""),
        Row("volcengine", "model.aipreset.volcengine.label", b::kVolcengine,
            "https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey", "model.aipreset.volcengine.note",
            {true, true, false, false, false}, {"doubao-seed-evolving"}, {"doubao-seed-evolving"}, "", 0, "", ""),
        Row("deepseek", "model.aipreset.deepseek.label", b::kDeepSeek, "https://platform.deepseek.com/api_keys",
            "model.aipreset.deepseek.note", {true, true, false, false, false}, {"deepseek-flash", "deepseek-v4-pro"},
            {"deepseek-flash"}, "", 0, "", ""),
        Row("custom", "model.aipreset.custom.label", "", "", "model.aipreset.custom.note", {}, {}, {}, "", 0, "", ""),
    };
    // The web-search body patches, the dedicated search model and the
    // DeepSeek alias map, attached before the lookups are filled.
    const nlohmann::json dashscope_search = {{"enable_search", true}, {"search_options", {{"forced_search", true}}}};
    // The patches go in by id before the tables are published; afterwards callers see the rows as
    // const.
    for (ProviderPreset& p : t->rows) {
      if (p.ID == "dashscope" || p.ID == "dashscope-intl") p.Search.BodyPatch = dashscope_search;
      if (p.ID == "zhipu") {
        p.Search.BodyPatch = {
            {"tools",
             nlohmann::json::array(
                 {{{"type", "web_search"},
                   {"web_search", {{"enable", true}, {"search_engine", "search_pro"}, {"search_result", true}}}}})}};
      }
      if (p.ID == "openai") {
        p.Search.Model = "gpt-5-search-api";
        p.Search.BodyPatch = {{"web_search_options", nlohmann::json::object()}};
      }
      if (p.ID == "deepseek") p.ModelAliases = {{"deepseek-v4-flash", "deepseek-flash"}};
    }
    // Keys must be lower case here because hostOfBase returns lower case. If two rows shared a
    // host, the later one would win.
    for (size_t i = 0; i < t->rows.size(); ++i) {
      t->by_id[t->rows[i].ID] = i;
      for (const std::string& host : t->rows[i].MatchHosts) t->by_host[utf8::AsciiLower(host)] = i;
    }
    return t;
  }();
  return *tables;
}

}  // namespace

std::string ProviderPreset::LabelIn(std::string_view locale) const { return catalog::Value(LabelID, locale); }
std::string ProviderPreset::NoteIn(std::string_view locale) const { return catalog::Value(NoteID, locale); }

std::string ProviderPreset::DefaultChatModel() const { return ChatModels.empty() ? "" : ChatModels.front(); }

std::string ProviderPreset::DefaultVisionModel() const { return VisionModels.empty() ? "" : VisionModels.front(); }

// Follows one alias step, and an unknown name comes back unchanged.
std::string ProviderPreset::CanonicalModel(const std::string& model) const {
  auto it = ModelAliases.find(model);
  return it == ModelAliases.end() ? model : it->second;
}

// Resolves the alias first, so deepseek-v4-flash passes as deepseek-flash, which is in the vision
// list, while deepseek-v4-pro does not.
bool ProviderPreset::ServesVision(const std::string& model) const {
  const std::string canonical = CanonicalModel(model);
  return std::find(VisionModels.begin(), VisionModels.end(), canonical) != VisionModels.end();
}

std::string ProviderPreset::DedicatedSearchModel() const { return Search.Style == "model" ? Search.Model : ""; }

// Search prefers the dedicated model and otherwise uses the first chat model: gpt-5-search-api for
// openai, glm-4.6 for zhipu. An unknown slot, or one the preset has no model for, gives a blank
// name.
std::string ProviderPreset::DefaultModelFor(std::string_view slot) const {
  if (slot == "chat") return DefaultChatModel();
  if (slot == "vision") return DefaultVisionModel();
  if (slot == "search") {
    std::string dedicated = DedicatedSearchModel();
    return dedicated.empty() ? DefaultChatModel() : dedicated;
  }
  if (slot == "embed") return EmbedModel;
  if (slot == "rerank") return RerankModel;
  return "";
}

std::span<const ProviderPreset> ProviderPresets() { return Tables().rows; }

const ProviderPreset* PresetByID(std::string_view id) {
  const PresetTables& t = Tables();
  auto it = t.by_id.find(id);
  return it == t.by_id.end() ? nullptr : &t.rows[it->second];
}

// Looks at the host alone, so scheme, port and path make no difference; a subdomain not in the
// table does not match.
const ProviderPreset* PresetByBase(std::string_view base) {
  const std::string host = hostOfBase(base);
  if (host.empty()) return nullptr;
  const PresetTables& t = Tables();
  auto it = t.by_host.find(host);
  return it == t.by_host.end() ? nullptr : &t.rows[it->second];
}

// Tries a real URL parse before the plain text split, which handles addresses typed without a
// scheme. The result is lower case, as the host lookup needs.
std::string hostOfBase(std::string_view base) {
  const std::string_view s = utf8::TrimSpace(base);
  if (s.empty()) return "";
  std::string host = URLHost(s);
  if (host.empty()) host = BareHost(s);
  return utf8::AsciiLower(host);
}

std::string NormalizeBase(std::string_view base) {
  std::string_view s = utf8::TrimSpace(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return utf8::AsciiLower(s);
}

// Groups settings by platform: every address on a preset's host yields "preset:" and its id, any
// other address its normalised text. A blank base gives a blank domain, which callers treat as
// none. It says nothing about whether a key may be used; KeyServes decides that.
std::string CredentialDomain(std::string_view base) {
  const ProviderPreset* p = PresetByBase(base);
  if (p != nullptr && p->ID != "custom") return "preset:" + p->ID;
  return NormalizeBase(base);
}

bool KeyServes(std::string_view saved, std::string_view target) {
  const std::optional<KeyScope> from = ScopeOf(saved);
  const std::optional<KeyScope> to = ScopeOf(target);
  // When neither address parses, the texts must be equal and not blank; when just one parses, the
  // key is refused.
  if (!from || !to) return !from && !to && !TrimmedBase(saved).empty() && TrimmedBase(saved) == TrimmedBase(target);
  if (from->origin != to->origin) return false;
  // The slash check stops a key for /v1 from serving /v10. Equal paths are settled first, so the
  // index lies inside the longer path. An empty saved path covers the whole origin, since any
  // remaining path starts with "/".
  return to->path == from->path || (to->path.starts_with(from->path) && to->path[from->path.size()] == '/');
}

// Serving both ways means the same origin and equal paths, or equal text where neither address
// parses.
bool SameKeyScope(std::string_view a, std::string_view b) { return KeyServes(a, b) && KeyServes(b, a); }

}  // namespace qel
