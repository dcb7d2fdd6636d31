/*
 * Resolves the five model slots to endpoints, keys and models, and keeps the small key store they
 * share. Bind is the centre: it normalises a flat configuration, lets slotEndpoint climb the
 * parent slots for address and key, settles the model, and decides whether the result is usable.
 * The credential accessors wrap Bind or slotEndpoint, while VisionConfigured, VisionBase,
 * VisionProviderID and embedFromVision read the flat fields alone. A slot refers to its key by id,
 * and the key is handed out only for an address it serves.
 */
#include "models/aiconfig.h"

#include <algorithm>
#include <charconv>

#include "common/utf8.h"

namespace qel {

namespace {

constexpr size_t kMaxStoredKeys = 16;

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// The value a "normalised first" operation works on: the value itself when
// it has slots, else its normalised copy (kept in `holder`).
const AIConfig& Normalised(const AIConfig& cfg, std::optional<AIConfig>& holder) {
  // The result refers to either `cfg` or `holder`, so both must outlive its use.
  if (cfg.Slots) return cfg;
  holder = NormalizeAIConfig(cfg);
  return *holder;
}

// Whether a slot names the key id.
bool SlotNames(const AIConfig& cfg, const std::string& id) {
  // A blank KeyID means the slot names no key, so a blank id must not match it.
  if (!cfg.Slots || id.empty()) return false;
  for (std::string_view s : slotIDs) {
    if (cfg.Slots->Get(s)->KeyID == id) return true;
  }
  return false;
}

}  // namespace

// The chain rerank, embed, chat ends in "", which is what stops the recursion in parentModel.
std::string_view ParentSlot(std::string_view slot) {
  if (slot == "vision" || slot == "search" || slot == "embed") return "chat";
  if (slot == "rerank") return "embed";
  return "";
}

bool AISlot::Empty() const {
  return Mode.empty() && Provider.empty() && Base.empty() && KeyID.empty() && Model.empty() && ExtraModels.empty();
}

AISlot* AISlots::Get(std::string_view slot) {
  return const_cast<AISlot*>(static_cast<const AISlots*>(this)->Get(slot));
}

const AISlot* AISlots::Get(std::string_view slot) const {
  if (slot == "chat") return &Chat;
  if (slot == "vision") return &Vision;
  if (slot == "search") return &Search;
  if (slot == "embed") return &Embed;
  if (slot == "rerank") return &Rerank;
  return nullptr;
}

std::string providerFor(std::string_view base, std::string_view provider) {
  // A set base outranks the named provider: an address no preset knows is "custom" even if
  // `provider` names a preset.
  if (!Trim(base).empty()) {
    const ProviderPreset* p = PresetByBase(base);
    return p != nullptr ? p->ID : "custom";
  }
  const std::string id = Trim(provider);
  if (id != "custom" && PresetByID(id) != nullptr) return id;
  return "custom";
}

Capability capsOf(std::string_view provider) {
  const ProviderPreset* p = PresetByID(Trim(provider));
  return p != nullptr ? p->Caps : Capability{};
}

std::string MaskKey(std::string_view key) {
  if (key.empty()) return "";
  // From 24 bytes on, the 8 shown bytes leave at least 16 hidden.
  if (key.size() < 24) return "****";
  return std::string(key.substr(0, 4)) + "****" + std::string(key.substr(key.size() - 4));
}

std::string MaskKeysIn(std::string text, std::span<const std::string> keys) {
  // Longest first: a key inside another is masked within it.
  std::vector<std::string_view> order(keys.begin(), keys.end());
  std::sort(order.begin(), order.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view key : order) {
    if (key.size() < 4) continue;
    const std::string masked = MaskKey(key);
    // The search resumes behind the mask. Starting again at `at` would never end for a key that is
    // itself "****", since its mask is the same text.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + masked.size())) {
      text.replace(at, key.size(), masked);
    }
  }
  return text;
}

// --- keys ------------------------------------------------------------------

std::string AIConfig::KeyFor(std::string_view base) const {
  // Without an address no key is handed out, whatever is stored.
  if (NormalizeBase(base).empty()) return "";
  // A key of this very address, else one whose address covers it.
  for (bool (*fits)(std::string_view, std::string_view) : {&SameKeyScope, &KeyServes}) {
    for (const AIKey& k : Keys) {
      if (!k.Key.empty() && fits(k.Base, base)) return k.Key;
    }
  }
  return "";
}

std::string AIConfig::UpsertKey(std::string_view id, std::string_view base, std::string_view key) {
  const std::string trimmed = Trim(base);
  if (key.empty()) return "";
  // A stored key only ever gets a value for its own address.
  if (!id.empty()) {
    for (AIKey& k : Keys) {
      if (k.ID == id && SameKeyScope(k.Base, trimmed)) {
        k.Base = trimmed;
        k.Key = std::string(key);
        return k.ID;
      }
    }
  }
  // Reached also when `id` is unknown or belongs to another address. That other key keeps its
  // value, and the key already held for this address is replaced under its own id.
  for (AIKey& k : Keys) {
    if (SameKeyScope(k.Base, trimmed)) {
      k.Key = std::string(key);
      return k.ID;
    }
  }
  std::string new_id = freeKeyID();
  Keys.push_back(AIKey{new_id, trimmed, std::string(key)});
  // Over the cap the oldest keys go, but never one a slot still names: its
  // slot would lose its key.
  for (auto it = Keys.begin(); Keys.size() > kMaxStoredKeys && it != Keys.end() - 1;) {
    // The loop stops before the last entry, so the key just added survives. Five slots can name at
    // most five keys, so with 17 stored there is always an older one to drop.
    if (SlotNames(*this, it->ID)) {
      ++it;
    } else {
      it = Keys.erase(it);
    }
  }
  return new_id;
}

// Ids that are not "k" plus a whole number in range are passed over: "k2", "k7" and "k9x" give
// "k8". With no numbered id the first is "k1".
std::string AIConfig::freeKeyID() const {
  long highest = 0;
  for (const AIKey& k : Keys) {
    if (k.ID.size() < 2 || k.ID[0] != 'k') continue;
    long n = 0;
    const char* end = k.ID.data() + k.ID.size();
    auto [ptr, ec] = std::from_chars(k.ID.data() + 1, end, n);
    if (ec == std::errc() && ptr == end && n > highest) highest = n;
  }
  return "k" + std::to_string(highest + 1);
}

bool AIConfig::HasStoredKey(std::string_view id) const {
  for (const AIKey& k : Keys) {
    if (k.ID != id) continue;
    if (!k.Key.empty()) return true;
    // A key whose stored text did not open has an empty value here but still counts as stored
    // while its locked text is kept.
    if (lockedSecrets) {
      auto it = lockedSecrets->find("key:" + k.ID);
      return it != lockedSecrets->end() && !it->second.empty();
    }
    return false;
  }
  return false;
}

bool AIConfig::HasUnavailableSecrets() const { return lockedSecrets && !lockedSecrets->empty(); }

// --- slots -----------------------------------------------------------------

SlotEndpoint AIConfig::slotEndpoint(std::string_view slot) const {
  const AISlot* s = Slots ? Slots->Get(slot) : nullptr;
  if (s == nullptr) return SlotEndpoint{"", "", "custom", std::string(slot)};
  // Only "own" stops the climb, so an "off" slot also resolves to its parent's endpoint; callers
  // that care must check the mode themselves. Chat ends every climb, whatever its mode.
  if (slot == "chat" || s->Mode == "own") {
    SlotEndpoint ep{s->Base, "", providerFor(s->Base, s->Provider), std::string(slot)};
    if (!s->KeyID.empty()) {
      for (const AIKey& k : Keys) {
        // The first key with the id decides. If its address does not cover the slot's base, Key
        // stays empty, and no parent's key is tried for an own endpoint.
        if (k.ID != s->KeyID) continue;
        // A key goes only to the address it was entered for, or below it.
        if (KeyServes(k.Base, s->Base)) ep.Key = k.Key;
        break;
      }
    }
    return ep;
  }
  return slotEndpoint(ParentSlot(slot));
}

std::string AIConfig::parentModel(std::string_view slot) const {
  const std::string_view parent = ParentSlot(slot);
  const AISlot* p = Slots && !parent.empty() ? Slots->Get(parent) : nullptr;
  if (p == nullptr) return "";
  if (!p->Model.empty()) return p->Model;
  // A parent with its own endpoint but no model ends the search: a model from further up would
  // belong to a different endpoint.
  if (p->Mode == "own") return "";
  return parentModel(parent);
}

// Fills the endpoint first, then the model, then Usable, because the later steps depend on the
// provider and on whether the endpoint was inherited. An unknown slot gives a binding with only
// Slot set.
Binding AIConfig::Bind(std::string_view slot) const {
  std::optional<AIConfig> holder;
  const AIConfig& cfg = Normalised(*this, holder);
  Binding b;
  b.Slot = std::string(slot);
  const AISlot* s = cfg.Slots ? cfg.Slots->Get(slot) : nullptr;
  if (s == nullptr) return b;
  SlotEndpoint ep = cfg.slotEndpoint(slot);
  b.From = ep.From;
  b.Mode = s->Mode;
  b.Base = ep.Base;
  b.Key = ep.Key;
  b.Provider = ep.Provider;
  b.Inherited = ep.From != slot;
  if (slot == "chat") {
    b.Mode = "own";
    b.Model = s->Model;
    b.Usable = !b.Key.empty() && !b.Model.empty();
    return b;
  }
  // The endpoint fields are already filled for an "off" slot, but Model stays empty and Usable
  // false.
  if (s->Mode == "off") return b;
  const ProviderPreset* preset = PresetByID(Trim(b.Provider));
  b.Model = s->Model;
  // On an inherited endpoint the slot's own Model is ignored in favour of the parent's.
  if (b.Inherited && (slot == "vision" || slot == "search")) b.Model = cfg.parentModel(slot);
  if (slot == "search" && preset != nullptr) {
    b.Search = preset->Search;
    // A preset's dedicated search model replaces even the model of an own search slot, but does
    // not stand in for a missing one: a blank model stays blank and the slot unusable.
    if (!b.Model.empty() && !preset->DedicatedSearchModel().empty()) {
      b.Model = preset->DedicatedSearchModel();
    }
  }
  if (slot == "vision" && b.Inherited && preset != nullptr) {
    // The inherited chat model may not read images; then the preset's first vision model takes its
    // place.
    if (!preset->VisionModels.empty() && !preset->ServesVision(b.Model)) {
      b.Model = preset->VisionModels.front();
    }
  }
  const bool complete = !b.Key.empty() && !b.Model.empty();
  if (slot == "rerank") {
    // Rerank goes by the address itself, as b.Provider may come from the slot's named provider
    // when the base is blank.
    const ProviderPreset* host = PresetByBase(b.Base);
    b.Usable = host != nullptr && host->Caps.Rerank && complete;
  } else if (slot == "search") {
    b.Usable = preset != nullptr && preset->Caps.Search && complete;
  } else if (slot == "vision" && b.Inherited) {
    // An inherited vision slot needs a preset known to offer vision. An own one falls to the last
    // branch, where key and model suffice, so custom endpoints work.
    b.Usable = preset != nullptr && preset->Caps.Vision && complete;
  } else {
    b.Usable = complete;
  }
  return b;
}

// --- accessors ---------------------------------------------------------------

bool AIConfig::ImageOCREnabled() const { return ImageOCR.value_or(true); }

bool AIConfig::VisionConfigured() const { return !VisionAPIKey.empty() && !VisionModel.empty(); }

std::string AIConfig::VisionBase() const {
  if (!Trim(VisionAPIBase).empty()) return VisionAPIBase;
  return PresetByID("dashscope")->Base;
}

std::string AIConfig::VisionProviderID() const {
  // Matches the default address of VisionBase: with a blank base and a complete key and model,
  // VisionProvider is not consulted.
  if (Trim(VisionAPIBase).empty() && VisionConfigured()) return "dashscope";
  return providerFor(VisionAPIBase, VisionProvider);
}

bool AIConfig::VisionCreds(std::string* base, std::string* key, std::string* model) const {
  Binding b = Bind("vision");
  // Blanking the whole binding keeps a caller from getting half an endpoint, such as a base and
  // key without a model.
  if (!b.Usable) b = Binding{};
  *base = b.Base;
  *key = b.Key;
  *model = b.Model;
  return b.Usable;
}

bool AIConfig::SearchCreds(std::string* base, std::string* key, std::string* model, SearchSpec* spec) const {
  Binding b = Bind("search");
  if (!b.Usable) b = Binding{};
  *base = b.Base;
  *key = b.Key;
  *model = b.Model;
  *spec = b.Search;
  return b.Usable;
}

void AIConfig::EmbedCreds(std::string* base, std::string* key) const {
  std::optional<AIConfig> holder;
  // The endpoint is returned by value, so it stays valid after `holder` is gone.
  SlotEndpoint ep = Normalised(*this, holder).slotEndpoint("embed");
  *base = ep.Base;
  *key = ep.Key;
}

std::string AIConfig::EmbedProviderID() const {
  std::string base, key;
  EmbedCreds(&base, &key);
  const ProviderPreset* p = PresetByBase(base);
  return p != nullptr ? p->ID : "custom";
}

int AIConfig::EmbedBatchMax() const {
  std::string base, key;
  EmbedCreds(&base, &key);
  const ProviderPreset* p = PresetByBase(base);
  return p != nullptr ? p->EmbedBatchMax : 0;
}

// An embed slot that inherits takes chat's base, so changing the chat address changes this
// identity too.
std::string AIConfig::EmbedIdentity() const {
  std::optional<AIConfig> holder;
  const AIConfig& cfg = Normalised(*this, holder);
  const std::string& model = cfg.Slots->Embed.Model;
  if (model.empty()) return "";
  return model + "@" + NormalizeBase(cfg.slotEndpoint("embed").Base);
}

// Looks only at the host: key, model and an "off" mode do not count, unlike Usable in
// Bind("rerank").
bool AIConfig::RerankAvailable() const {
  std::optional<AIConfig> holder;
  const ProviderPreset* p = PresetByBase(Normalised(*this, holder).slotEndpoint("rerank").Base);
  return p != nullptr && p->Caps.Rerank;
}

bool AIConfig::embedFromVision() const {
  if (VisionAPIKey.empty() || VisionModel.empty()) return false;
  // With vision credentials present, the answer is false only when the chat side has a key and can
  // embed while the vision side cannot. If both can embed, or neither can, vision is chosen.
  if (capsOf(VisionProviderID()).Embed || APIKey.empty()) return true;
  return !capsOf(providerFor(APIBase, Provider)).Embed;
}

}  // namespace qel
