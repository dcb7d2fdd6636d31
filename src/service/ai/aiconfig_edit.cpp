/*
 * Merges a settings request into the stored AI configuration and saves the outcome.
 * SaveAIConfigRequest holds one mutex from the load to the end of the save, while
 * effectiveAIConfig works on a normalised copy and touches no file. The merge files new keys
 * first, then settles each posted slot's fields and key, then the platforms' model lists. A slot
 * left with a key of another endpoint comes back as a gap, which refuses the save before anything
 * is written. Re-embedding is asked for only after a successful write.
 */
#include "service/ai/aiconfig_edit.h"

#include <mutex>

#include "common/format.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/ai/hooks.h"

namespace qel {

namespace {

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// Serialises saves: each reads the file, merges and writes it, so two saves
// at once would otherwise each write over the other's change.
std::mutex& SaveMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The slot's provider and base once the request applies. A posted base is
// kept as posted, its provider the preset of its host ("custom" when no
// preset has it); a known provider posted without a base brings its own;
// a slot left without a base takes its known provider's.
void applyAddress(const AISlotReq& r, std::string* provider, std::string* base) {
  if (r.Provider) {
    *provider = Trim(*r.Provider);
    const ProviderPreset* p = PresetByID(*provider);
    // Clearing the old base lets authoritativeBase below fill in the preset's. With "custom" or an
    // unknown provider the stored base stays, as there is no preset address to take its place.
    if (!r.Base && p != nullptr && p->ID != "custom") base->clear();
  }
  if (r.Base) *base = Trim(*r.Base);
  *base = authoritativeBase(*provider, *base);
  if (r.Base && !base->empty()) *provider = providerFor(*base, *provider);
}

// Works on copies: the key loop of effectiveAIConfig needs the coming base while the slot itself
// still holds the old one.
std::string slotBaseAfter(const AISlot& slot, const AISlotReq& r) {
  std::string provider = slot.Provider, base = slot.Base;
  applyAddress(r, &provider, &base);
  return base;
}

void applySlotFields(AISlot& slot, const AISlotReq& r, std::string_view id) {
  if (id != "chat" && r.Mode) {
    const std::string mode = Trim(*r.Mode);
    // Any other text counts as no mode: " own " becomes "own", "auto" becomes "".
    slot.Mode = (mode == "off" || mode == "own") ? mode : "";
  }
  applyAddress(r, &slot.Provider, &slot.Base);
  if (r.Model) slot.Model = Trim(*r.Model);
  if (r.ExtraModels) slot.ExtraModels = cleanModelList(*r.ExtraModels);
  // Slots other than chat keep an address only in mode "own". Embed and rerank still keep their
  // model, which a legacy request can set without naming a mode.
  if (id == "chat" || slot.Mode == "own") return;
  slot.Provider.clear();
  slot.Base.clear();
  if (id == "vision" || id == "search") slot.Model.clear();
}

bool Present(const std::optional<std::string>& v) { return v && !Trim(*v).empty(); }

// Maps the flat fields of the older request shape to slots. Fields that were not posted stay
// unset, so the merge leaves their stored values alone.
std::map<std::string, AISlotReq> legacySlotPatch(const AIConfigReq& req, const AIConfig& cfg) {
  auto flat = [](const auto& provider, const auto& base, const auto& key, const auto& model, const auto& extra) {
    AISlotReq r;
    r.Provider = provider;
    r.Base = base;
    r.Key = key;
    r.Model = model;
    r.ExtraModels = extra;
    return r;
  };
  std::map<std::string, AISlotReq> out;
  out["chat"] = flat(req.Provider, req.APIBase, req.APIKey, req.Model, req.ExtraModels);
  const AISlot& stored_vision = cfg.Slots->Vision;
  // A posted field decides even when empty, otherwise the stored slot does. With a stored "own"
  // slot and a posted key of "", key_known is false and vision loses its own mode; a masked key
  // still counts as known.
  const bool key_known = req.VisionAPIKey ? Present(req.VisionAPIKey) : stored_vision.Mode == "own";
  const bool model_known = req.VisionModel ? Present(req.VisionModel) : !stored_vision.Model.empty();
  AISlotReq vision =
      flat(req.VisionProvider, req.VisionAPIBase, req.VisionAPIKey, req.VisionModel, req.VisionExtraModels);
  vision.Mode = key_known && model_known ? "own" : "";
  out["vision"] = vision;

  // Guarded because out["embed"] creates the entry, and the merge treats each entry it finds as a
  // slot to change.
  if (req.EmbeddingModel) out["embed"].Model = req.EmbeddingModel;
  if (req.RerankModel) out["rerank"].Model = req.RerankModel;
  return out;
}

}  // namespace

const Error& ErrLoadAIConfig() {
  static const Error* e = new Error(Error::New("load AI configuration"));
  return *e;
}

const Error& ErrSaveAIConfig() {
  static const Error* e = new Error(Error::New("save AI configuration"));
  return *e;
}

bool AIConfigReq::usesLegacyShape() const {
  return APIBase || APIKey || Model || Provider || ExtraModels || VisionAPIBase || VisionAPIKey || VisionModel ||
         VisionProvider || VisionExtraModels || EmbeddingModel || RerankModel;
}

std::string missingKeyMessage(std::string_view slot, std::string_view base, std::string_view locale) {
  static const std::map<std::string, std::string, std::less<>> names = {{"chat", "service.ai.slot.chat"},
                                                                        {"vision", "service.ai.slot.vision"},
                                                                        {"search", "service.ai.slot.search"},
                                                                        {"embed", "service.ai.slot.embed"},
                                                                        {"rerank", "service.ai.slot.rerank"}};
  auto it = names.find(slot);
  // An unknown slot shows its id, and below a base without a preset shows its address, so the
  // message has text for both.
  const std::string name = it != names.end() ? catalog::Value(it->second, locale) : std::string(slot);
  const ProviderPreset* p = PresetByBase(base);
  const std::string label = p != nullptr ? p->LabelIn(locale) : std::string(base);
  return Sprintf(catalog::Value("service.ai.missing_key", locale), name, label);
}

// A base that is not blank wins and is returned as given, untrimmed; only a blank one is replaced
// by the preset's.
std::string authoritativeBase(std::string_view provider, std::string_view base) {
  if (!utf8::TrimSpace(base).empty()) return std::string(base);
  const ProviderPreset* p = PresetByID(Trim(provider));
  if (p != nullptr && p->ID != "custom" && !p->Base.empty()) return p->Base;
  return std::string(base);
}

bool sameEndpoint(std::string_view a, std::string_view b) { return KeyServes(a, b); }

std::vector<std::string> cleanModelList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string t = Trim(n);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Text with "****" counts as the masked form of a key already stored: "sk-****abcd" is not new, so
// the merge never stores the mask as a key.
bool IsNewKey(std::string_view key) {
  const std::string_view t = utf8::TrimSpace(key);
  return !t.empty() && t.find("****") == std::string_view::npos;
}

// Finds the stored key for a slot at this base: the one it already names if that serves the
// endpoint, else another that fits. The gap is set only when the named key is stored but serves
// another endpoint and no other fits; a slot that had no stored key gets "" and no gap.
std::string resolveSlotKeyID(std::string_view key_id, std::string_view base, const AIConfig& cfg, bool* gap) {
  *gap = false;
  bool foreign = false;
  for (const AIKey& k : cfg.Keys) {
    if (k.ID != key_id || !cfg.HasStoredKey(k.ID)) continue;
    if (sameEndpoint(k.Base, base)) return std::string(key_id);
    foreign = true;
    break;
  }
  // Without a base there is nothing to match against, so the name is kept and no gap is reported.
  if (NormalizeBase(base).empty()) return std::string(key_id);
  // A full pass by key scope comes before the pass by endpoint, so an earlier key that merely
  // serves the endpoint does not win over a later one of the same scope.
  for (const AIKey& k : cfg.Keys) {
    if (cfg.HasStoredKey(k.ID) && SameKeyScope(k.Base, base)) return k.ID;
  }
  for (const AIKey& k : cfg.Keys) {
    if (cfg.HasStoredKey(k.ID) && sameEndpoint(k.Base, base)) return k.ID;
  }
  *gap = foreign;
  return "";
}

MergedAIConfig effectiveAIConfig(const AIConfigReq& req, const AIConfig& stored) {
  MergedAIConfig out{NormalizeAIConfig(stored), std::nullopt};
  AIConfig& cfg = out.Config;
  if (!cfg.Slots) cfg.Slots = AISlots{};
  if (req.ImageOCR) cfg.ImageOCR = *req.ImageOCR;

  // The flat fields count only when no slot was posted; in a request with both they are ignored.
  const std::map<std::string, AISlotReq> slots =
      req.Slots.empty() && req.usesLegacyShape() ? legacySlotPatch(req, cfg) : req.Slots;

  // New keys of all slots are stored before any slot looks for one, so a slot moved to a new
  // address can use the key posted for another slot in the same request.
  for (std::string_view id : slotIDs) {
    auto it = slots.find(std::string(id));
    if (it == slots.end() || !it->second.Key || !IsNewKey(*it->second.Key)) continue;
    AISlot* slot = cfg.Slots->Get(id);
    // Filed under the base the slot will have after the request; the slot's present base may
    // belong to the provider being left.
    slot->KeyID = cfg.UpsertKey(slot->KeyID, slotBaseAfter(*slot, it->second), Trim(*it->second.Key));
  }

  for (std::string_view id : slotIDs) {
    auto it = slots.find(std::string(id));
    if (it == slots.end()) continue;
    const AISlotReq& r = it->second;
    AISlot* slot = cfg.Slots->Get(id);
    applySlotFields(*slot, r, id);
    if (id != "chat" && slot->Mode != "own") {
      // Drops only the slot's reference; the entry in cfg.Keys is not touched here.
      slot->KeyID.clear();
      continue;
    }
    // The first loop has already bound this slot to its new key.
    if (r.Key && IsNewKey(*r.Key)) continue;
    bool gap = false;
    slot->KeyID = resolveSlotKeyID(slot->KeyID, slot->Base, cfg, &gap);
    // The first gap is the one reported; the remaining slots are still merged.
    if (gap && !out.Gap) out.Gap = KeyGap{std::string(id), slot->Base};
  }

  // The platforms' posted lists go in before the slots' extra models, so that those are added on
  // top of them.
  for (const AIPlatformReq& p : req.PlatformModels) {
    cfg.SetPlatformModelList(authoritativeBase(Trim(p.Provider), Trim(p.Base)), cleanModelList(p.Models));
  }
  for (std::string_view id : {"chat", "vision"}) {
    auto it = slots.find(std::string(id));
    if (it == slots.end() || !it->second.ExtraModels) continue;
    // Reads the base after the merge, so the models go to the platform the slot has moved to.
    cfg.AddPlatformModels(cfg.Slots->Get(id)->Base, cleanModelList(*it->second.ExtraModels));
  }
  SyncSlotExtraModels(cfg);
  return out;
}

Result<AISaveResult> SaveAIConfigRequest(const std::string& path, const AIConfigReq& req, std::string_view locale) {
  std::lock_guard<std::mutex> lock(SaveMutex());
  Result<AIConfig> stored = LoadAIConfig(path);
  // Keeps the loader's text as the message and passes ErrLoadAIConfig as the cause, which tells a
  // failed load from a failed save.
  if (!stored.ok()) return Error::WithCause(stored.error().message(), "", ErrLoadAIConfig());

  MergedAIConfig merged = effectiveAIConfig(req, *stored);
  if (merged.Gap) {
    QLOG("[config] refusing save: no stored key for the %s slot's endpoint %s", merged.Gap->Slot, merged.Gap->Base);
    return Error::New(missingKeyMessage(merged.Gap->Slot, merged.Gap->Base, locale));
  }
  AIConfig& cfg = merged.Config;
  AISlot& rerank = cfg.Slots->Rerank;
  // Tested on the merged configuration, because a change of the embedding provider can take the
  // rerank endpoint away. The save then goes on without the model instead of failing.
  if (!rerank.Model.empty() && !cfg.RerankAvailable()) {
    QLOG("[config] clearing rerank model %q: %s has no rerank endpoint", rerank.Model, cfg.EmbedProviderID());
    rerank.Model.clear();
  }

  const std::string old_identity = stored->EmbedIdentity();
  const std::string new_identity = cfg.EmbedIdentity();
  // Losing the identity does not count as a change: "a" to "b" and "" to "a" do, "a" to "" does
  // not.
  const bool identity_changed = old_identity != new_identity && !new_identity.empty();

  if (Error err = SaveAIConfig(path, cfg)) return Error::WithCause(err.message(), "", ErrSaveAIConfig());

  // Reports the rerank model as it was saved, so a caller can see that it was cleared.
  AISaveResult result{rerank.Model, false};
  if (identity_changed) {
    QLOG("[config] embedding identity changed (%q -> %q): invalidating stored vectors", old_identity, new_identity);
    const AIHooks hooks = AIUpperCalls();
    // An unset hook is not called and leaves Reembedding false.
    result.Reembedding = hooks.start_reembedding && hooks.start_reembedding();
  }
  return result;
}

}  // namespace qel
