/*
 * Sends one small request to a model endpoint and turns the reply into a ProbeResult that the
 * settings page can show. TestProviderConnection times the work and logs it. Inside it, probe
 * rejects a blank key or model, sets the deadline and picks the test for the target. Each test
 * builds its own body and posts it through probeHTTP. ExchangeFailed then words transport errors
 * and statuses other than 200, so the tests themselves only read 200 replies. ProbeSlot and
 * ProbeSlots run the same path with credentials bound from a configuration, and nothing is shared
 * between probes except read-only input.
 */
#include "service/ai/aiprobe.h"

#include <algorithm>
#include <chrono>

#include "common/executor.h"
#include "common/format.h"
#include "common/jsonutil.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/aipreset.h"
#include "service/ai/aiclient.h"
#include "service/ai/gemini.h"
#include "service/ai/llm.h"

namespace qel {

using json = nlohmann::json;

namespace {

// The limit covers a whole probe, so a chat test that sends a second request spends both from the
// same 30 seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(30);
// The same limit as a plain number for the timeout texts; it must change together with
// kProbeTimeout.
constexpr int kProbeTimeoutSeconds = 30;
// 1,048,576 bytes. A longer reply is cut there, so its JSON normally no longer parses and the test
// reports it as unreadable.
constexpr size_t kProbeBodyMax = 1u << 20;
// Probes of one slot test that run at once.
constexpr size_t kProbeParallel = 4;

// A 16 x 16 PNG, every pixel light grey (200, 200, 200).
constexpr char kProbeImage[] =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFElEQVR42mM4QSJgGNUwqmH4agAA+NpYH360+R8AAAAASUVORK5CYII=";

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// Keeps quoted replies short enough for one line of the page: a long body is cut to 200 characters
// plus an ellipsis.
std::string probeDetail(std::string_view text) { return previewText(text, 200); }

// A text of the tests in the request's language, its verbs filled.
template <typename... Args>
std::string ProbeText(std::string_view locale, std::string_view id, const Args&... args) {
  // The arguments must match the verbs of the catalog text in number and order, in every locale.
  return Sprintf(catalog::Value(id, locale), args...);
}

std::string TrimSlash(std::string_view base) {
  std::string s(base);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// POSTs body to url with the key; the reply is read up to 1 MiB. Gemini
// sends some error bodies as a one-element list: it is unwrapped.
RawReply probeHTTP(const Context& ctx, const std::string& url, std::string_view key, const json& body) {
  // The client of the endpoint (Gemini's with its replay), posting to the
  // probe's URL itself.
  OpenAIClient client = clientWith(url, key);
  client.base_url = url;
  RawReply reply = PostJSONRaw(ctx, client, body, kProbeBodyMax);
  // The reply may echo the key (an error that quotes the request): it is
  // masked before any part of the reply is shown or cut.
  const std::string sent[] = {std::string(utf8::TrimSpace(key))};
  // Masking comes before the unwrapping below and before any preview. A key cut in half by the
  // 200-character limit would no longer match and would stay visible in part.
  reply.body = MaskKeysIn(std::move(reply.body), sent);
  if (reply.status >= 400 && IsGeminiBase(url.substr(0, url.rfind('/')))) {
    // Parsing without exceptions: a body that is not JSON gives a discarded value, fails the array
    // test and is passed on as received.
    json doc = json::parse(reply.body, nullptr, false);
    if (doc.is_array() && doc.size() == 1 && doc[0].is_object()) reply.body = DumpJSON(doc[0]);
  }
  return reply;
}

// Tells a model the account has not enabled from one that does not exist, as both arrive as a 404.
// The body is lowered first, so "ModelNotOpen" matches "modelnotopen"; new phrases must be added
// in lower case.
bool modelNotActivated(std::string_view body) {
  const std::string lower = utf8::AsciiLower(body);
  for (std::string_view m : {"modelnotopen", "has not activated", "activate the model"}) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// Builds "HTTP <status> · <advice> · <start of the body>", for example "HTTP 503 · ... · busy
// now". The last part is left out when the body has no text.
std::string probeStatusDetail(int status, std::string_view body, std::string_view locale) {
  std::string_view id;
  if (status == 400) {
    id = "service.ai.probe.status_400";
  } else if (status == 401 || status == 403) {
    id = "service.ai.probe.status_auth";
  } else if (status == 404) {
    id = modelNotActivated(body) ? "service.ai.probe.status_not_activated" : "service.ai.probe.status_404";
  } else if (status == 429) {
    // The branches below depend on this order: "< 500" takes whatever the exact matches above left
    // over, including redirects and 2xx codes other than 200, and the rest are server errors.
    id = "service.ai.probe.status_429";
  } else if (status < 500) {
    id = "service.ai.probe.status_other";
  } else {
    id = "service.ai.probe.status_server";
  }
  std::string out = Sprintf("HTTP %d · %s", status, catalog::Value(id, locale));
  if (std::string d = probeDetail(body); !d.empty()) out += " · " + d;
  return out;
}

// Words a request that brought no complete reply. The checks run from the most specific cause to
// the least, and the last line takes whatever no other check claimed.
std::string probeTransportDetail(const Context& ctx, std::string_view base, const RawReply& r,
                                 std::string_view locale) {
  const std::string host = hostOf(base);
  // Timeouts are tested before ctx.Done(), so an expired deadline is reported as a timeout even if
  // the context counts as done by then.
  if (IsError(r.err, ErrDeadlineExceeded()) || r.failure == NetFailure::kTimeout) {
    // A status above zero means the headers arrived before the time ran out: address and network
    // work, and the model was merely too slow. That calls for other advice than a silent host.
    if (r.status > 0) {
      return ProbeText(locale, "service.ai.probe.accepted_silent", host, r.status, kProbeTimeoutSeconds);
    }
    return ProbeText(locale, "service.ai.probe.timeout", host, kProbeTimeoutSeconds);
  }
  // Cancellation is tested before the resolve and connect failures, so that a request the user
  // stopped is not blamed on the host.
  if (IsError(r.err, ErrCanceled()) || ctx.Done()) return catalog::Value("service.ai.probe.canceled", locale);
  if (r.failure == NetFailure::kResolve) return ProbeText(locale, "service.ai.probe.resolve", host);
  if (r.failure == NetFailure::kConnect) {
    return ProbeText(locale, "service.ai.probe.connect", host, probeDetail(r.err.message()));
  }
  return ProbeText(locale, "service.ai.probe.failed", probeDetail(r.err.message()));
}

// A failed exchange or a status other than 200 as the result's detail;
// false when the reply is a 200 to look into.
bool ExchangeFailed(const Context& ctx, std::string_view host_base, const RawReply& reply, std::string_view locale,
                    ProbeResult* r) {
  // The error is looked at before the status, because a reply that broke off may already carry a
  // 200.
  if (reply.err) {
    r->detail = probeTransportDetail(ctx, host_base, reply, locale);
  } else if (reply.status != 200) {
    r->detail = probeStatusDetail(reply.status, reply.body, locale);
  } else {
    return false;
  }
  return true;
}

// Switches thinking off where the request format for it is known, so the short answer is not
// preceded by reasoning. Names starting with "qwen" get the field on any platform; "deepseek"
// names get theirs only on the DeepSeek preset, since other hosts of these models may refuse an
// unknown field.
void probeThinkingFields(json& body, std::string_view base, std::string_view model) {
  const std::string m = utf8::AsciiLower(Trim(model));
  if (m.starts_with("qwen")) {
    body["chat_template_kwargs"] = {{"enable_thinking", false}};
    return;
  }
  const ProviderPreset* p = PresetByBase(base);
  if (m.starts_with("deepseek") && p != nullptr && p->ID == "deepseek") body["thinking"] = {{"type", "disabled"}};
}

// The body shared by the text, vision and search tests. Plain tests send the content as a string;
// the vision test sends a list of one text part and one inline image, so the endpoint has no image
// to download.
json chatProbePayload(std::string_view base, std::string_view model, bool vision) {
  json content = "hi";
  if (vision) {
    content = json::array({{{"type", "text"}, {"text", "这是什么颜色？只答两个字。"}},
                           {{"type", "image_url"}, {"image_url", {{"url", kProbeImage}}}}});
  }
  json body = {
      {"model", model}, {"messages", json::array({{{"role", "user"}, {"content", content}}})}, {"max_tokens", 64}};
  probeThinkingFields(body, base, model);
  return body;
}

// Some models refuse max_tokens or the value given for it. Only a 400 or 422 that mentions the
// limit counts, so other bad requests are not sent a second time.
bool isTokenCapRejection(int status, std::string_view body) {
  if (status != 400 && status != 422) return false;
  const std::string lower = utf8::AsciiLower(body);
  for (std::string_view m : {"max_tokens", "max_completion_tokens", "output limit"}) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// The number of choices of a chat reply; -1 when it does not parse.
int ChoiceCount(std::string_view body, std::string* parse_error) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *parse_error = doc.is_discarded() ? "invalid JSON" : "not a JSON object";
    return -1;
  }
  auto it = doc.find("choices");
  // A missing or null list counts as zero choices, not as a parse error: the endpoint answered
  // properly but returned nothing.
  if (it == doc.end() || it->is_null()) return 0;
  if (!it->is_array()) {
    *parse_error = "choices is not a list";
    return -1;
  }
  return static_cast<int>(it->size());
}

// Passes when the reply is a JSON object with a readable list of choices. An empty list still
// passes, with a warning, because address, key and model were all accepted.
ProbeResult probeChat(const Context& ctx, std::string_view base, std::string_view key, std::string_view model,
                      bool vision, std::string_view locale) {
  ProbeResult r;
  r.model = std::string(model);
  const std::string url = TrimSlash(base) + "/chat/completions";
  json body = chatProbePayload(base, model, vision);
  RawReply reply = probeHTTP(ctx, url, key, body);
  if (!reply.err && isTokenCapRejection(reply.status, reply.body)) {
    // The second request differs only in the missing cap and is the last one; whatever it returns
    // is the result.
    body.erase("max_tokens");
    reply = probeHTTP(ctx, url, key, body);
  }
  if (ExchangeFailed(ctx, base, reply, locale, &r)) return r;
  std::string parse_error;
  const int choices = ChoiceCount(reply.body, &parse_error);
  if (choices < 0) {
    r.detail = ProbeText(locale, "service.ai.probe.unreadable", probeDetail(reply.body));
  } else {
    r.ok = true;
    if (choices == 0) r.warning = catalog::Value("service.ai.probe.empty_reply", locale);
  }
  return r;
}

// Embeds one short text and reports the length of the vector as dims.
ProbeResult probeEmbed(const Context& ctx, std::string_view base, std::string_view key, std::string_view model,
                       std::string_view locale) {
  ProbeResult r;
  r.model = std::string(model);
  RawReply reply = probeHTTP(ctx, TrimSlash(base) + "/embeddings", key,
                             json{{"model", model}, {"input", json::array({"连接测试"})}});
  if (ExchangeFailed(ctx, base, reply, locale, &r)) return r;
  // The first vector's length; -1 when the reply holds no vector list.
  json doc = json::parse(reply.body, nullptr, false);
  // Three outcomes: -1 means no vector could be found, 0 an empty one, and above 0 its length. An
  // entry with no "embedding" member falls back to an empty list and so counts as 0, while one of
  // another type, such as a string, leaves -1.
  long dims = -1;
  if (doc.is_object() && doc.contains("data") && doc["data"].is_array() && !doc["data"].empty()) {
    const json& first = doc["data"][0];
    const json vec = first.is_object() ? first.value("embedding", json::array()) : json();
    if (vec.is_array()) dims = static_cast<long>(vec.size());
    if (vec.is_null()) dims = 0;
  }
  if (dims < 0) {
    r.detail = ProbeText(locale, "service.ai.probe.no_vectors", probeDetail(reply.body));
  } else if (dims == 0) {
    r.detail = catalog::Value("service.ai.probe.empty_vector", locale);
  } else {
    r.ok = true;
    r.dims = static_cast<int>(dims);
  }
  return r;
}

// Labels of the presets with a capability, in preset order, joined by "、"
// (", " in English).
std::string LabelsWith(bool Capability::*cap, std::string_view locale) {
  // Capability is chosen by member pointer, so the rerank and search tests share this list of
  // alternatives.
  std::string out;
  for (const ProviderPreset& p : ProviderPresets()) {
    if (!(p.Caps.*cap)) continue;
    if (!out.empty()) out += locale == kLocaleEn ? ", " : "、";
    out += p.LabelIn(locale);
  }
  return out;
}

// Falls back from the preset's label to the host of the address, then to a general phrase when the
// base holds no host.
std::string PlatformName(std::string_view base, std::string_view locale) {
  if (const ProviderPreset* p = PresetByBase(base)) return p->LabelIn(locale);
  std::string host = hostOfBase(base);
  return host.empty() ? catalog::Value("service.ai.probe.current_platform", locale) : host;
}

// Asks for the better of two documents and passes when at least one result comes back; scores are
// not looked at.
ProbeResult probeRerank(const Context& ctx, std::string_view base, std::string_view key, std::string_view model,
                        std::string_view locale) {
  ProbeResult r;
  r.model = std::string(model);
  const ProviderPreset* p = PresetByBase(base);
  // Only presets marked for rerank go further, because the request is sent to one fixed service
  // address and not to the base.
  if (p == nullptr || !p->Caps.Rerank) {
    r.detail = ProbeText(locale, "service.ai.probe.no_rerank", PlatformName(base, locale),
                         LabelsWith(&Capability::Rerank, locale));
    return r;
  }
  const std::string url = RerankServiceURL();
  json body = {
      {"model", model},
      {"input",
       {{"query", "连接测试"}, {"documents", json::array({"这是一段用于连接测试的文本。", "另一段无关文本。"})}}},
      {"parameters", {{"top_n", 1}, {"return_documents", false}}}};
  RawReply reply = probeHTTP(ctx, url, key, body);
  // The service URL is passed instead of the base, so an error names the host that was actually
  // contacted.
  if (ExchangeFailed(ctx, url, reply, locale, &r)) return r;
  json doc = json::parse(reply.body, nullptr, false);
  bool any = false;
  if (doc.is_object() && doc.contains("output") && doc["output"].is_object()) {
    // value() returns a new object, which the const reference keeps alive until the end of this
    // block.
    const json& results = doc["output"].value("results", json());
    any = results.is_array() && !results.empty();
  }
  if (any) {
    r.ok = true;
  } else {
    r.detail = ProbeText(locale, "service.ai.probe.no_rerank_results", probeDetail(reply.body));
  }
  return r;
}

// Member names under which platforms report web results. They are compared exactly, including
// case.
bool IsEvidenceKey(std::string_view name) {
  for (std::string_view k : {"search_info", "search_results", "web_search", "citations", "url_citation"}) {
    if (name == k) return true;
  }
  return false;
}

// Looks at direct members only, to tell a wrapper around other evidence from evidence itself.
bool HoldsEvidenceKey(const json& v) {
  if (!v.is_object()) return false;
  for (const auto& [name, _] : v.items()) {
    if (IsEvidenceKey(name)) return true;
  }
  return false;
}

// Adds up the evidence in a reply. A list counts its entries, a wrapper counts nothing itself, and
// any other value counts one. With {"search_info":{"search_results":[{},{},{}]}}, search_info adds
// 0 because it holds search_results, which adds 3, so the total is 3. An empty list leaves the
// count at its starting -1. The depth limit bounds the recursion on deeply nested replies.
void WalkEvidence(const json& v, int* count, int depth) {
  if (depth > 64) return;
  if (v.is_object()) {
    for (const auto& [name, member] : v.items()) {
      if (IsEvidenceKey(name)) {
        int weight = member.is_array() ? static_cast<int>(member.size()) : HoldsEvidenceKey(member) ? 0 : 1;
        if (weight > 0) {
          if (*count < 0) *count = 0;
          *count += weight;
        }
      }
      WalkEvidence(member, count, depth + 1);
    }
  } else if (v.is_array()) {
    for (const json& e : v) WalkEvidence(e, count, depth + 1);
  }
}

// A chat request with the platform's search switch added. Acceptance alone makes the test pass;
// hits or a warning then tell whether the reply proves that a search took place.
ProbeResult probeSearch(const Context& ctx, std::string_view base, std::string_view key, std::string_view model,
                        std::string_view locale) {
  ProbeResult r;
  r.model = std::string(model);
  const ProviderPreset* p = PresetByBase(base);
  // The gate reads Search.Style, while the alternatives listed in the message come from
  // Caps.Search, so a preset that can search needs both set.
  if (p == nullptr || p->Search.Style.empty()) {
    r.detail = ProbeText(locale, "service.ai.probe.no_search", PlatformName(base, locale),
                         LabelsWith(&Capability::Search, locale));
    return r;
  }
  json body = chatProbePayload(base, model, false);
  body["messages"] = json::array({{{"role", "user"}, {"content", "今天有什么重要新闻？用一句话回答。"}}});
  if (p->Search.BodyPatch.is_object()) {
    // The patch goes in last and replaces whole top-level members of the same name, so it wins
    // over the fields set above.
    for (const auto& [name, value] : p->Search.BodyPatch.items()) body[name] = value;
  }
  RawReply reply = probeHTTP(ctx, TrimSlash(base) + "/chat/completions", key, body);
  if (ExchangeFailed(ctx, base, reply, locale, &r)) return r;
  std::string parse_error;
  const int choices = ChoiceCount(reply.body, &parse_error);
  if (choices < 0) {
    r.detail = ProbeText(locale, "service.ai.probe.unreadable", probeDetail(parse_error));
    return r;
  }
  r.ok = true;
  if (choices == 0) {
    r.warning = catalog::Value("service.ai.probe.search_empty_reply", locale);
    return r;
  }
  int hits = -1;
  // This parse cannot fail, as ChoiceCount has already read the same body as an object.
  WalkEvidence(json::parse(reply.body, nullptr, false), &hits, 0);
  if (hits > 0) {
    r.hits = hits;
  } else {
    r.warning = catalog::Value("service.ai.probe.search_no_evidence", locale);
  }
  return r;
}

// The blank checks come first and cost no request, so an unknown target with a blank key is
// reported as a missing key.
ProbeResult probe(const Context& parent, std::string_view target, std::string_view base, std::string_view key,
                  std::string_view model, std::string_view locale) {
  ProbeResult r;
  if (Trim(key).empty()) {
    r.detail = catalog::Value("service.ai.probe.no_key", locale);
    return r;
  }
  if (Trim(model).empty()) {
    r.detail = catalog::Value("service.ai.probe.no_model", locale);
    return r;
  }
  // Derived from the caller's context, so cancelling that one, or an earlier deadline on it, also
  // ends the probe.
  auto [ctx, cancel] = Context::WithTimeout(parent, kProbeTimeout);
  if (target == "text")
    r = probeChat(ctx, base, key, model, false, locale);
  else if (target == "vision")
    r = probeChat(ctx, base, key, model, true, locale);
  else if (target == "embed")
    r = probeEmbed(ctx, base, key, model, locale);
  else if (target == "rerank")
    r = probeRerank(ctx, base, key, model, locale);
  else if (target == "search")
    r = probeSearch(ctx, base, key, model, locale);
  else
    r.detail = catalog::Value("service.ai.unknown_test", locale);
  cancel();
  return r;
}

}  // namespace

// The members ok and latency_ms are written even when false or zero; a reader must treat the
// others as optional.
json ProbeResultJSON(const ProbeResult& r) {
  json out = {{"ok", r.ok}, {"latency_ms", r.latency_ms}};
  if (!r.model.empty()) out["model"] = r.model;
  if (r.dims != 0) out["dims"] = r.dims;
  if (!r.detail.empty()) out["detail"] = r.detail;
  if (!r.warning.empty()) out["warning"] = r.warning;
  if (!r.slot.empty()) out["slot"] = r.slot;
  if (r.hits != 0) out["hits"] = r.hits;
  return out;
}

std::string RerankServiceURL() { return std::string(preset_base::kDashScopeRerank); }

ProbeResult TestProviderConnection(const Context& ctx, std::string_view target, std::string_view base,
                                   std::string_view key, std::string_view model, std::string_view locale) {
  const auto start = std::chrono::steady_clock::now();
  ProbeResult r = probe(ctx, target, base, key, model, locale);
  r.latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The temporary string behind the view lives until the end of this statement, which is long
  // enough for hostOf. Only the host is logged, never the key.
  const std::string host = hostOf(target == "rerank" ? std::string_view(RerankServiceURL()) : base);
  QLOG("[config] ai test: target=%s, endpoint=%s, model=%s, ok=%v, latency=%dms", target, host, model, r.ok,
       r.latency_ms);
  return r;
}

// Apart from chat, slot ids double as target names. A new id in slotIDs therefore also needs a
// branch in probe, or its test ends as unknown.
std::string ProbeTargetOfSlot(std::string_view slot) {
  if (slot == "chat" || slot == "text") return "text";
  for (std::string_view id : slotIDs) {
    if (slot == id) return std::string(id);
  }
  return "";
}

void ProbeCredsFor(std::string_view target, const AIConfig& cfg, std::string* base, std::string* key,
                   std::string* model) {
  // The target name is kept as the slot, and only "text" needs translating, because Bind takes
  // slot ids.
  std::string slot = ProbeTargetOfSlot(target).empty() ? "" : std::string(target);
  if (slot == "text") slot = "chat";
  base->clear();
  key->clear();
  model->clear();
  if (slot.empty()) return;
  Binding b = cfg.Bind(slot);
  *base = b.Base;
  *key = b.Key;
  *model = b.Model;
}

// An unknown slot becomes an empty target, which ends in a failed result and not in a request.
ProbeResult ProbeSlot(const Context& ctx, std::string_view slot, const AIConfig& cfg, std::string_view locale) {
  Binding b = cfg.Bind(slot);
  ProbeResult r = TestProviderConnection(ctx, ProbeTargetOfSlot(slot), b.Base, b.Key, b.Model, locale);
  r.slot = std::string(slot);
  return r;
}

std::vector<ProbeResult> ProbeSlots(const Context& ctx, const std::vector<std::string>& listed, const AIConfig& cfg,
                                    std::string_view locale) {
  std::vector<std::string> slots;
  for (const std::string& s : listed) {
    // The first mention of a slot decides its place: {"rerank", "embed", "chat", "embed"} gives
    // rerank, embed, chat.
    if (std::find(slots.begin(), slots.end(), s) == slots.end()) slots.push_back(s);
  }
  // Sized before the probes start, so each one writes its own element without a lock and the
  // vector never moves. The lambda holds references to locals, so the call below must not return
  // before the last probe has ended. With five slots and four at once, the longest wait is about
  // two timeouts, 60 seconds.
  std::vector<ProbeResult> results(slots.size());
  ParallelForBlocking(slots.size(), kProbeParallel,
                      [&](size_t i) { results[i] = ProbeSlot(ctx, slots[i], cfg, locale); });
  return results;
}

}  // namespace qel
