/*
 * Serves the AI settings: viewing, saving and testing them, listing the provider presets and
 * reporting re-embedding progress. Request bodies are bound into an AIConfigReq whose unset
 * members mean "not sent", which keeps them apart from empty values. Saving passes that request to
 * the service, while testing merges it with the stored configuration in memory and probes the
 * result. Views are built from a normalized configuration, and keys appear in them only masked.
 */
#include "controller/aiconfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/fileio.h"
#include "common/utf8.h"
#include "controller/reply.h"
#include "localize/catalog.h"
#include "localize/message.h"
#include "service/ai/aiclient.h"
#include "service/ai/aiconfig_edit.h"
#include "service/ai/aiprobe.h"
#include "service/search/reembed.h"

namespace qel {

namespace {

using json = nlohmann::json;

std::string ConfigFile() { return aiConfigPath(); }

// An optional member: absent or null leaves `out` unset.
bool BindOptText(const json& obj, const char* key, std::optional<std::string>& out) {
  std::string v;
  // The contains check must come first: operator[] on a const json object is undefined for a
  // missing key.
  if (!obj.contains(key) || obj[key].is_null()) return true;
  if (!BindText(obj, key, v)) return false;
  out = std::move(v);
  return true;
}

// The list form of BindOptText. A present array that binds sets `out` even when it is empty, so an
// emptied list differs from one that was not sent. `out` is untouched on failure.
bool BindOptList(const json& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> v;
  if (!obj.contains(key) || obj[key].is_null()) return true;
  if (!BindTextList(obj, key, v)) return false;
  out = std::move(v);
  return true;
}

Error BadRequest(std::string_view what) { return Errorf("bind AI configuration request: %s", what); }

// Binds one slot, leaving members that were not sent unset. A single member of the wrong type
// fails the whole slot, so no half-bound slot gets out.
Result<AISlotReq> BindSlotReq(const json& obj) {
  if (!obj.is_object()) return BadRequest("a slot is not an object");
  AISlotReq r;
  if (!BindOptText(obj, "mode", r.Mode) || !BindOptText(obj, "provider", r.Provider) ||
      !BindOptText(obj, "base", r.Base) || !BindOptText(obj, "key", r.Key) || !BindOptText(obj, "model", r.Model) ||
      !BindOptList(obj, "extra_models", r.ExtraModels)) {
    return BadRequest("a slot member has the wrong type");
  }
  return r;
}

// A list as the view sends it: null when empty.
json ListOrNull(const std::vector<std::string>& list) { return list.empty() ? json() : json(list); }

// The name of the preset serving `base` in `locale`, else the base itself.
std::string LabelOf(std::string_view base, std::string_view locale) {
  const ProviderPreset* p = PresetByBase(base);
  return p != nullptr ? p->LabelIn(locale) : std::string(base);
}

// The provider to show for a slot, or "" when it has no choice of its own: a slot other than chat
// whose mode is not "own", or one with neither provider nor base. Chat skips the mode check
// because the view reports it as "own" whatever is stored. `cfg` must have its slots filled in, as
// the pointers are not checked.
std::string slotProviderOut(std::string_view slot, const AIConfig& cfg) {
  const AISlot* s = cfg.Slots->Get(slot);
  if (slot != "chat" && s->Mode != "own") return "";
  if (s->Provider.empty() && s->Base.empty()) return "";
  return cfg.Bind(slot).Provider;
}

// Builds one row for each credential domain found in the configuration. Bases that share a domain
// fall into one row, which keeps the first base met; the preset, label, models and masked key are
// all looked up by that base.
json aiPlatformsOut(const AIConfig& cfg, std::string_view locale) {
  struct Acc {
    std::string domain, base;
    std::vector<std::string> used_by;
  };
  std::vector<Acc> accs;
  // Finds or adds the row for a base, and gives null for a blank base or one without a domain. The
  // pointer leads into `accs`, so it holds only until the next call, which may move the rows.
  auto meet = [&accs](std::string_view base) -> Acc* {
    const std::string domain = CredentialDomain(base);
    if (utf8::TrimSpace(base).empty() || domain.empty()) return nullptr;
    for (Acc& a : accs) {
      if (a.domain == domain) return &a;
    }
    accs.push_back(Acc{domain, std::string(base), {}});
    return &accs.back();
  };
  // Slots go first, so a base in use decides the row's address and position ahead of saved keys
  // and model lists.
  for (std::string_view id : slotIDs) {
    Binding b = cfg.Bind(id);
    Acc* a = meet(b.Base);
    // An inherited binding still makes its platform appear, but the slot is not counted as a user
    // of it.
    if (a != nullptr && !b.Inherited) a->used_by.emplace_back(id);
  }
  // These two passes only make sure a row exists; platforms known solely from a key or a model
  // list keep an empty used_by, sent as null.
  for (const AIKey& k : cfg.Keys) meet(k.Base);
  for (const PlatformModelSet& set : cfg.PlatformModels) meet(set.Base);

  json out = json::array();
  for (const Acc& a : accs) {
    const ProviderPreset* p = PresetByBase(a.base);
    const std::string provider = p != nullptr ? p->ID : "custom";
    const std::vector<std::string> builtin = p != nullptr ? BuiltinModelNames(*p) : std::vector<std::string>{};
    json models = json::array();
    for (const std::string& name : cfg.PlatformModelList(a.base)) {
      // Marks the names that come with the preset. Without a preset the built-in list is empty, so
      // every model is marked false.
      const bool is_builtin = std::find(builtin.begin(), builtin.end(), name) != builtin.end();
      models.push_back({{"name", name}, {"builtin", is_builtin}});
    }
    out.push_back({{"domain", a.domain},
                   {"base", a.base},
                   {"provider", provider},
                   {"label", LabelOf(a.base, locale)},
                   {"models", models},
                   {"used_by", ListOrNull(a.used_by)},
                   {"masked_key", MaskKey(cfg.KeyFor(a.base))}});
  }
  return out;
}

// One preset as JSON. Optional members are left out when empty, so a client must test for their
// presence, while the five caps are always sent.
json PresetJSON(const ProviderPreset& p, std::string_view locale) {
  json out = {{"id", p.ID}, {"label", p.LabelIn(locale)}, {"base", p.Base}};
  if (!p.Note.empty()) out["note"] = p.NoteIn(locale);
  if (!p.KeyURL.empty()) out["key_url"] = p.KeyURL;
  out["caps"] = {{"chat", p.Caps.Chat},
                 {"vision", p.Caps.Vision},
                 {"search", p.Caps.Search},
                 {"embed", p.Caps.Embed},
                 {"rerank", p.Caps.Rerank}};
  if (!p.ChatModels.empty()) out["chat_models"] = p.ChatModels;
  if (!p.VisionModels.empty()) out["vision_models"] = p.VisionModels;
  if (!p.EmbedModel.empty()) out["embed_model"] = p.EmbedModel;
  if (!p.RerankModel.empty()) out["rerank_model"] = p.RerankModel;
  if (!p.ModelAliases.empty()) out["model_aliases"] = p.ModelAliases;
  // Sent only when the preset searches through a model; other search styles leave the member out.
  if (p.Search.Style == "model") out["search_model"] = p.DedicatedSearchModel();
  return out;
}

// Parses and binds in one step. `body` may already be filled when this returns false, but `out` is
// written only on success. Callers that need members outside AIConfigReq, such as "targets", read
// them from `body`.
bool BindBody(const Request& req, json* body, AIConfigReq* out) {
  if (!ParseBodyObject(req, body)) return false;
  Result<AIConfigReq> bound = BindAIConfigReq(*body);
  if (!bound.ok()) return false;
  *out = std::move(bound).value();
  return true;
}

// The single-model check of a platform list entry; its refusals in `locale`.
ProbeResult probeLegacyTarget(const Context& ctx, const json& body, const AIConfig& stored, std::string_view locale) {
  std::string target, provider, base_in, key_in, model;
  // The results of these binds can be ignored because HandleTestAIConnection has already refused a
  // wrong type in any of the five members.
  BindText(body, "target", target);
  BindText(body, "provider", provider);
  BindText(body, "base", base_in);
  BindText(body, "key", key_in);
  BindText(body, "model", model);
  ProbeResult r;
  const std::string probe_target = ProbeTargetOfSlot(target);
  if (probe_target.empty()) {
    r.detail = catalog::Value("service.ai.unknown_test", locale);
    return r;
  }
  // Probe targets and slots differ in one name: the probe "text" belongs to the slot "chat". The
  // slot name is needed for the key lookup below.
  const std::string slot = probe_target == "text" ? "chat" : probe_target;
  const AIConfig cfg = NormalizeAIConfig(stored);
  std::string base = authoritativeBase(utf8::TrimSpace(provider), utf8::TrimSpace(base_in));
  if (utf8::TrimSpace(base).empty()) {
    // With no address in the request, the configured one is tested. The key returned with it is
    // dropped, since the key is chosen below for the final base, and the model tested remains the
    // request's.
    std::string key_unused, model_unused;
    ProbeCredsFor(probe_target, cfg, &base, &key_unused, &model_unused);
  }
  std::string key;
  // A key typed into the request wins. Otherwise the stored key is looked up by the slot's key ID
  // and the base, and a gap ends the test with a message before any connection is tried.
  if (IsNewKey(key_in)) {
    key = std::string(utf8::TrimSpace(key_in));
  } else {
    bool gap = false;
    const std::string id = resolveSlotKeyID(cfg.Slots->Get(slot)->KeyID, base, cfg, &gap);
    if (gap) {
      r.detail = missingKeyMessage(slot, base, locale);
      return r;
    }
    // A stored key goes only to the address it was saved for (or below
    // it), never to one the request named for another endpoint.
    for (const AIKey& k : cfg.Keys) {
      if (k.ID == id && sameEndpoint(k.Base, base)) key = k.Key;
    }
  }
  return TestProviderConnection(ctx, probe_target, base, key, model, locale);
}

}  // namespace

// Binds a save or test body. A null member counts as absent, and the first member of the wrong
// type fails the whole request with an error that says which part was wrong.
Result<AIConfigReq> BindAIConfigReq(const json& body) {
  if (!body.is_object()) return BadRequest("not an object");
  AIConfigReq req;
  if (auto it = body.find("slots"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return BadRequest("slots is not an object");
    for (const auto& [id, value] : it->items()) {
      Result<AISlotReq> slot = BindSlotReq(value);
      if (!slot.ok()) return slot.error();
      // Unknown slot names are dropped without an error, but only after their value has been
      // bound, so a malformed one still fails the request.
      for (std::string_view known : slotIDs) {
        if (id == known) req.Slots[id] = *slot;
      }
    }
  }
  if (auto it = body.find("image_ocr"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return BadRequest("image_ocr is not a boolean");
    req.ImageOCR = it->get<bool>();
  }
  if (auto it = body.find("platform_models"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return BadRequest("platform_models is not a list");
    for (const json& entry : *it) {
      if (!entry.is_object()) return BadRequest("a platform is not an object");
      AIPlatformReq p;
      std::optional<std::string> provider, base;
      std::optional<std::vector<std::string>> models;
      if (!BindOptText(entry, "provider", provider) || !BindOptText(entry, "base", base) ||
          !BindOptList(entry, "models", models)) {
        return BadRequest("a platform member has the wrong type");
      }
      // Unlike slot members, absent platform members become empty values, so leaving out "models"
      // and sending an empty list give the same request.
      p.Provider = provider.value_or("");
      p.Base = base.value_or("");
      p.Models = models.value_or(std::vector<std::string>{});
      req.PlatformModels.push_back(std::move(p));
    }
  }
  // Pairs each flat text member with the field it fills, so a new one needs only a row here. The
  // name also serves as the error detail: a numeric "model" gives "bind AI configuration request:
  // model".
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"api_base", &req.APIBase},
      {"api_key", &req.APIKey},
      {"model", &req.Model},
      {"provider", &req.Provider},
      {"vision_api_base", &req.VisionAPIBase},
      {"vision_api_key", &req.VisionAPIKey},
      {"vision_model", &req.VisionModel},
      {"vision_provider", &req.VisionProvider},
      {"embedding_model", &req.EmbeddingModel},
      {"rerank_model", &req.RerankModel},
  };
  for (const auto& [name, out] : texts) {
    if (!BindOptText(body, name, *out)) return BadRequest(name);
  }
  if (!BindOptList(body, "extra_models", req.ExtraModels) ||
      !BindOptList(body, "vision_extra_models", req.VisionExtraModels)) {
    return BadRequest("extra models are not a list of texts");
  }
  return req;
}

// The settings as the page sees them. "slots" holds what each slot stores, "effective" what it
// resolves to after inheritance, and the flat members repeat the configuration's top-level fields.
// `saved` is passed through, as the configuration itself does not tell whether a file exists.
json AIConfigView(const AIConfig& stored, bool saved, std::string_view locale) {
  // Must come before the loop, which dereferences Slots and each slot without a check.
  const AIConfig cfg = NormalizeAIConfig(stored);
  json slots = json::object();
  json effective = json::object();
  for (std::string_view id : slotIDs) {
    const AISlot& s = *cfg.Slots->Get(id);
    const Binding b = cfg.Bind(id);
    // The mask shows the key the slot is bound to, which for an inheriting slot can be another
    // slot's key.
    slots[std::string(id)] = {{"mode", id == "chat" ? std::string("own") : s.Mode},
                              {"provider", slotProviderOut(id, cfg)},
                              {"base", s.Base},
                              {"model", s.Model},
                              {"extra_models", ListOrNull(s.ExtraModels)},
                              {"masked_key", MaskKey(b.Key)}};
    effective[std::string(id)] = {
        {"provider", b.Provider},   {"base", b.Base}, {"model", b.Model}, {"has_key", !b.Key.empty()},
        {"inherited", b.Inherited}, {"from", b.From}, {"ok", b.Usable}};
  }
  json keys = json::array();
  for (const AIKey& k : cfg.Keys) {
    std::vector<std::string> used_by;
    for (std::string_view id : slotIDs) {
      // Here use is counted by the slot's stored key ID, not by its binding as in the platform
      // rows, so the two used_by lists can differ.
      if (cfg.Slots->Get(id)->KeyID == k.ID) used_by.emplace_back(id);
    }
    keys.push_back({{"id", k.ID},
                    {"base", k.Base},
                    {"label", LabelOf(k.Base, locale)},
                    {"masked", MaskKey(k.Key)},
                    {"used_by", ListOrNull(used_by)}});
  }
  return {{"slots", slots},
          {"effective", effective},
          {"keys", keys},
          {"has_saved_config", saved},
          {"platform_models", aiPlatformsOut(cfg, locale)},
          {"image_ocr", cfg.ImageOCREnabled()},
          {"credentials_unavailable", cfg.HasUnavailableSecrets()},
          {"api_base", cfg.APIBase},
          {"api_key", MaskKey(cfg.APIKey)},
          {"model", cfg.Model},
          {"provider", providerFor(cfg.APIBase, cfg.Provider)},
          {"extra_models", ListOrNull(cfg.ExtraModels)},
          {"vision_api_base", cfg.VisionAPIBase},
          {"vision_api_key", MaskKey(cfg.VisionAPIKey)},
          {"vision_model", cfg.VisionModel},
          {"vision_provider", slotProviderOut("vision", cfg)},
          {"vision_extra_models", ListOrNull(cfg.VisionExtraModels)},
          {"embedding_model", cfg.EmbeddingModel},
          {"rerank_model", cfg.RerankModel}};
}

Response HandleGetAIConfig(const Request& req) {
  const std::string path = ConfigFile();
  struct stat st;
  const int looked = CurrentFileSystem().stat(path, &st);
  const bool saved = looked == 0;
  // CurrentFileSystem().stat gives a negative errno. A missing file only means nothing has been
  // saved yet, and the load still goes ahead; other failures are answered with 500 rather than
  // shown as empty settings.
  if (!saved && looked != -ENOENT) {
    return MessageReply(req, 500, "api.error.could_not_load_settings_fc8bd4");
  }
  Result<AIConfig> cfg = LoadAIConfig(path);
  if (!cfg.ok()) {
    return ErrorReply(500, Message(LocaleOf(req), "api.error.could_not_load_settings_fc8bd4"), cfg.error().message());
  }
  return JSON(200, AIConfigView(*cfg, saved, LocaleOf(req)));
}

Response HandleGetAIPresets(const Request& req) {
  const std::string locale = LocaleOf(req);
  json presets = json::array();
  for (const ProviderPreset& p : ProviderPresets()) presets.push_back(PresetJSON(p, locale));
  return JSON(200, json{{"presets", presets}});
}

// Binds the body and leaves merging and writing to SaveAIConfigRequest. The reply repeats the
// rerank model and the re-embedding state from the save's result.
Response HandleSaveAIConfig(const Request& req) {
  json body;
  AIConfigReq update;
  if (!BindBody(req, &body, &update)) return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  Result<AISaveResult> saved = SaveAIConfigRequest(ConfigFile(), update, LocaleOf(req));
  if (!saved.ok()) {
    const Error& err = saved.error();
    // The two sentinels mark trouble with the settings file, answered with 500 and a translated
    // text beside the detail. Any other error is put down to the request and sent as 400 with its
    // own message.
    if (IsError(err, ErrLoadAIConfig())) {
      return ErrorReply(500, Message(LocaleOf(req), "api.error.could_not_load_settings_fc8bd4"), err.message());
    }
    if (IsError(err, ErrSaveAIConfig())) {
      return ErrorReply(500, Message(LocaleOf(req), "api.error.could_not_save_settings_83498c"), err.message());
    }
    return ErrorReply(400, err.message());
  }
  return JSON(200, json{{"message", SuccessText(req, "api.success.settings_saved")},
                        {"rerank_model", saved->RerankModel},
                        {"reembedding", saved->Reembedding}});
}

// Tests connections without saving anything. A lone "target" gets the single-model check;
// otherwise the request is merged over the stored configuration and slots are probed. Both ways
// send their results through `masked`.
Response HandleTestAIConnection(const Request& req) {
  json body;
  AIConfigReq update;
  std::string target;
  std::vector<std::string> targets;
  if (!BindBody(req, &body, &update) || !BindText(body, "target", target) || !BindTextList(body, "targets", targets)) {
    return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  }
  // Checks types only; probeLegacyTarget reads the values later without checking them again.
  for (const char* member : {"base", "key", "model", "provider"}) {
    std::string unused;
    if (!BindText(body, member, unused)) return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  }
  // A load failure is no reason not to test: the loader's value is used.
  Result<AIConfig> loaded = LoadAIConfig(ConfigFile());
  const AIConfig stored = loaded.ok() ? *loaded : AIConfig{};
  const Context& ctx = req.ctx;
  // What a result shows of a provider's reply never holds a key in the
  // clear: every stored key, and any the request brought, is masked.
  std::vector<std::string> keys;
  auto add_keys = [&](const AIConfig& cfg) {
    for (const AIKey& k : cfg.Keys) keys.push_back(k.Key);
  };
  add_keys(NormalizeAIConfig(stored));
  // Sees `keys` by reference, so keys added later are masked too. Each branch must therefore add
  // the request's keys before it masks its first result.
  auto masked = [&](ProbeResult r) {
    r.detail = MaskKeysIn(std::move(r.detail), keys);
    r.warning = MaskKeysIn(std::move(r.warning), keys);
    return ProbeResultJSON(r);
  };

  // The single check needs a target and neither targets nor slots. A body with both "target" and
  // "targets" takes the slot path, where "target" is ignored.
  if (!target.empty() && targets.empty() && update.Slots.empty()) {
    std::string key;
    BindText(body, "key", key);
    keys.emplace_back(utf8::TrimSpace(key));
    return JSON(200, masked(probeLegacyTarget(ctx, body, stored, LocaleOf(req))));
  }
  MergedAIConfig merged = effectiveAIConfig(update, stored);
  // Run again after the merge, so that keys brought by the request are masked along with the
  // stored ones.
  add_keys(merged.Config);
  std::vector<std::string> slots;
  // No targets means every slot. In a given list, names without a probe are skipped, and one whose
  // probe is "text" is tested as "chat".
  if (targets.empty()) {
    slots.assign(slotIDs.begin(), slotIDs.end());
  } else {
    for (const std::string& t : targets) {
      if (std::string probe = ProbeTargetOfSlot(t); !probe.empty()) slots.push_back(probe == "text" ? "chat" : t);
    }
  }
  json results = json::array();
  for (ProbeResult& r : ProbeSlots(ctx, slots, merged.Config, LocaleOf(req))) {
    // A slot whose key is missing gets a message about that in place of its probe result. Only the
    // slot name is carried over, so nothing from the probe shows.
    if (merged.Gap && r.slot == merged.Gap->Slot) {
      ProbeResult gap;
      gap.slot = r.slot;
      gap.detail = missingKeyMessage(merged.Gap->Slot, merged.Gap->Base, LocaleOf(req));
      r = gap;
    }
    results.push_back(masked(r));
  }
  return JSON(200, json{{"results", results}});
}

Response HandleGetReembedProgress(const Request&) {
  // All four figures come from one copy, so the reply does not mix separate reads of the progress.
  const ReembedProgress p = CurrentReembedProgress();
  return JSON(200, json{{"active", p.Active}, {"total", p.Total}, {"done", p.Done}, {"failed", p.Failed}});
}

}  // namespace qel
