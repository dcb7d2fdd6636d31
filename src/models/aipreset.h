// The provider presets: the OpenAI-compatible providers this system knows,
// what each offers, its built-in model names, how it searches the web and
// which host identifies it; plus the base-URL helpers that decide which
// preset (and which stored key) serves an endpoint.
//
// The table is built once, on first use, and only read afterwards; any
// thread may read it without a lock.
#ifndef QEL_MODELS_AIPRESET_H_
#define QEL_MODELS_AIPRESET_H_

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The addresses of the presets and of the DashScope rerank service.
namespace preset_base {
inline constexpr std::string_view kDashScope = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kDashScopeIntl = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kZhipu = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr std::string_view kOpenAI = "https://api.openai.com/v1";
inline constexpr std::string_view kGemini = "https://generativelanguage.googleapis.com/v1beta/openai";
inline constexpr std::string_view kVolcengine = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr std::string_view kDeepSeek = "https://api.deepseek.com/v1";
// The native text-rerank service of the DashScope China site.
inline constexpr std::string_view kDashScopeRerank =
    "https://dashscope.aliyuncs.com/api/v1/services/rerank/text-rerank/text-rerank";
}  // namespace preset_base

// JSON keys "chat", "vision", "search", "embed", "rerank".
struct Capability {
  bool Chat = false;
  bool Vision = false;
  bool Search = false;
  bool Embed = false;
  bool Rerank = false;
};

// "inject", "tool", "model" or empty (no web search). Only "model" changes
// behaviour: searches go to a dedicated model.
using SearchStyle = std::string;

struct SearchSpec {
  SearchStyle Style;
  std::string Model;  // the dedicated search model ("model" style)
  // Members merged into the body of every web-search request; an object,
  // or null when the provider has none.
  nlohmann::json BodyPatch;
};

struct ProviderPreset {
  std::string ID;
  std::string Label;  // zh-CN, as LabelIn("zh-CN")
  std::string Base;
  std::vector<std::string> MatchHosts;  // lower case
  std::string Note;                     // zh-CN, as NoteIn("zh-CN")
  std::string KeyURL;
  Capability Caps;
  std::vector<std::string> ChatModels;
  std::vector<std::string> VisionModels;
  std::string EmbedModel;
  int EmbedBatchMax = 0;  // 0: not stated, the caller's default applies
  std::string RerankModel;
  std::map<std::string, std::string> ModelAliases;  // model -> canonical name
  SearchSpec Search;
  // The message ids of the label and the note: what the page shows is the
  // text in the request's locale.
  std::string LabelID;
  std::string NoteID;

  std::string LabelIn(std::string_view locale) const;
  std::string NoteIn(std::string_view locale) const;
  std::string DefaultChatModel() const;
  std::string DefaultVisionModel() const;
  std::string CanonicalModel(const std::string& model) const;
  bool ServesVision(const std::string& model) const;
  std::string DedicatedSearchModel() const;
  // The preset's model for a slot id ("chat", "vision", "search", "embed",
  // "rerank"); empty for any other id.
  std::string DefaultModelFor(std::string_view slot) const;
};

// The eight presets in their fixed order, "custom" last.
std::span<const ProviderPreset> ProviderPresets();
// The preset with that id, or null.
const ProviderPreset* PresetByID(std::string_view id);
// The preset whose match host is the host of `base`, or null (blank base,
// no host, a host no preset lists).
const ProviderPreset* PresetByBase(std::string_view base);

// The lower-case host of a base URL without port or brackets; a base typed
// without a scheme ("host/path", "host:port/path") still yields its host.
std::string hostOfBase(std::string_view base);
// The base trimmed, lower-cased as a whole, without trailing "/".
std::string NormalizeBase(std::string_view base);
// "preset:<id>" for a base on a preset's host (not "custom"); else the
// normalised base. Model lists are shared per domain.
std::string CredentialDomain(std::string_view base);

// Whether a key saved for the base `saved` may be sent to the base
// `target`: the same scheme, host and port (a port left out is the
// scheme's own), and the saved path or one below it, compared as written
// (case included; trailing "/" aside). A base without a scheme counts as
// the request would go (curl's guess, "http" mostly). Texts that are no
// URL serve only a target written the same.
bool KeyServes(std::string_view saved, std::string_view target);
// Keys of the two bases serve the same addresses.
bool SameKeyScope(std::string_view a, std::string_view b);

}  // namespace qel

#endif  // QEL_MODELS_AIPRESET_H_
