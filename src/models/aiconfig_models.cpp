// The per-platform model lists of the AI configuration: the built-in names
// of a preset platform, less the ones the user hid, plus the user's own;
// which of them the chat picker may offer; and how the chat and vision
// slots' extra model lists follow them.
#include <algorithm>
#include <set>

#include "common/utf8.h"
#include "models/aiconfig.h"

namespace qel {

namespace {

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// Exact, case-sensitive match, so "mine" and "Mine" count as two models.
bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Appends the trimmed names that are not blank and not yet in `out`.
void AppendDistinct(std::vector<std::string>& out, std::set<std::string>& seen, const std::vector<std::string>& names,
                    const std::vector<std::string>* hidden = nullptr) {
  for (const std::string& raw : names) {
    std::string name = Trim(raw);
    if (name.empty() || seen.count(name) > 0) continue;
    // Compares the trimmed name with the hidden entries as they are stored, so those must be
    // trimmed too; SetPlatformModelList takes them from a list already cleaned here.
    if (hidden != nullptr && Contains(*hidden, name)) continue;
    seen.insert(name);
    out.push_back(std::move(name));
  }
}

}  // namespace

// The order of the three calls is the order shown. A name in several lists keeps its first place:
// the dashscope preset names qwen3.7-plus for chat and vision, and it comes out once, first of
// four names. A blank embed or rerank name drops out as blank.
std::vector<std::string> BuiltinModelNames(const ProviderPreset& p) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  AppendDistinct(out, seen, p.ChatModels);
  AppendDistinct(out, seen, p.VisionModels);
  AppendDistinct(out, seen, {p.EmbedModel, p.RerankModel});
  return out;
}

// Empty for an unknown host, so there every name counts as the user's own and no name can be
// hidden.
std::vector<std::string> builtinNamesForBase(std::string_view base) {
  const ProviderPreset* p = PresetByBase(base);
  if (p == nullptr || p->ID == "custom") return {};
  return BuiltinModelNames(*p);
}

// Sets are found by credential domain, so all addresses on one preset's host share a set. When
// none is found, `*out` is reset to an empty set, which PlatformModelList relies on because it
// ignores the result.
bool AIConfig::platformSet(std::string_view base, PlatformModelSet* out) const {
  const std::string domain = CredentialDomain(base);
  if (!domain.empty()) {
    for (const PlatformModelSet& set : PlatformModels) {
      if (set.Domain == domain) {
        *out = set;
        return true;
      }
    }
  }
  *out = PlatformModelSet{};
  return false;
}

std::vector<std::string> AIConfig::PlatformModelList(std::string_view base) const {
  PlatformModelSet set;
  platformSet(base, &set);
  std::vector<std::string> out;
  std::set<std::string> seen;
  AppendDistinct(out, seen, builtinNamesForBase(base), &set.Hidden);
  AppendDistinct(out, seen, set.Models, &set.Hidden);
  return out;
}

// Stores the wanted list as its difference from the built-in names. For dashscope, {"qwen3.7-max",
// "mine"} gives Models {"mine"} and Hidden with the other three built-ins. An empty list hides
// every built-in. The caller's order survives among the user's own names, while built-ins go back
// to preset order.
void AIConfig::SetPlatformModelList(std::string_view base, const std::vector<std::string>& names) {
  const std::string domain = CredentialDomain(base);
  if (domain.empty()) return;
  PlatformModelSet set{domain, Trim(base), {}, {}};
  const std::vector<std::string> builtin = builtinNamesForBase(base);
  std::vector<std::string> given;
  std::set<std::string> seen;
  AppendDistinct(given, seen, names);
  for (const std::string& name : given) {
    if (!Contains(builtin, name)) set.Models.push_back(name);
  }
  for (const std::string& name : builtin) {
    if (!Contains(given, name)) set.Hidden.push_back(name);
  }
  // Replaces the stored set whole, which keeps one set per domain; platformSet would see just the
  // first of two.
  for (PlatformModelSet& stored : PlatformModels) {
    if (stored.Domain == domain) {
      stored = std::move(set);
      return;
    }
  }
  PlatformModels.push_back(std::move(set));
}

void AIConfig::AddPlatformModels(std::string_view base, const std::vector<std::string>& names) {
  std::vector<std::string> extra;
  for (const std::string& n : names) {
    if (std::string t = Trim(n); !t.empty()) extra.push_back(std::move(t));
  }
  // Returning here keeps an empty request from creating a set, since a stored set stops
  // seedPlatformModels from seeding that domain.
  if (extra.empty() || CredentialDomain(base).empty()) return;
  // Goes through the full visible list, so naming a hidden built-in takes it out of Hidden again,
  // and repeated names fall away in SetPlatformModelList.
  std::vector<std::string> list = PlatformModelList(base);
  list.insert(list.end(), extra.begin(), extra.end());
  SetPlatformModelList(base, list);
}

// Picks from `names` those known as embedding or rerank models and not as chat models. The steps
// must keep their order: collect, then erase the presets' chat and vision names, then erase what
// the chat, vision and search slots use here. So text-embedding-3-small stays pickable once the
// chat slot is set to it.
std::vector<std::string> AIConfig::chatBreakerNames(std::string_view base,
                                                    const std::vector<std::string>& names) const {
  const std::string domain = CredentialDomain(base);
  std::set<std::string> chat_names, breakers;
  // Covers every preset, not just the one at `base`, so text-embedding-v4 is also recognised on a
  // custom host.
  for (const ProviderPreset& p : ProviderPresets()) {
    chat_names.insert(p.ChatModels.begin(), p.ChatModels.end());
    chat_names.insert(p.VisionModels.begin(), p.VisionModels.end());
    if (!p.EmbedModel.empty()) breakers.insert(p.EmbedModel);
    if (!p.RerankModel.empty()) breakers.insert(p.RerankModel);
  }
  const AIConfig cfg = Slots ? *this : NormalizeAIConfig(*this);
  auto on_platform = [&](std::string_view slot, auto&& fn) {
    Binding b = cfg.Bind(slot);
    if (!b.Model.empty() && CredentialDomain(b.Base) == domain) fn(b.Model);
  };
  for (std::string_view slot : {"embed", "rerank"}) {
    on_platform(slot, [&](const std::string& m) { breakers.insert(m); });
  }
  for (const std::string& n : chat_names) breakers.erase(n);
  for (std::string_view slot : {"chat", "vision", "search"}) {
    on_platform(slot, [&](const std::string& m) { breakers.erase(m); });
  }
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (breakers.count(n) > 0) out.push_back(n);
  }
  return out;
}

std::vector<std::string> AIConfig::ChatPickableModels(std::string_view base) const {
  std::vector<std::string> list = PlatformModelList(base);
  const std::vector<std::string> breakers = chatBreakerNames(base, list);
  std::erase_if(list, [&](const std::string& n) { return Contains(breakers, n); });
  return list;
}

// Seeds domains without a stored set, so names the user removed later do not come back from the
// slots.
void seedPlatformModels(AIConfig& cfg) {
  if (!cfg.Slots) return;
  // The list of sets is the value's own (a vector is copied with the value).
  auto seed = [&](const AISlot& slot) {
    PlatformModelSet stored;
    if (cfg.platformSet(slot.Base, &stored)) return;
    const std::vector<std::string> builtin = cfg.PlatformModelList(slot.Base);
    std::vector<std::string> list = builtin;
    list.insert(list.end(), slot.ExtraModels.begin(), slot.ExtraModels.end());
    if (!slot.Model.empty()) list.push_back(slot.Model);
    // Something was appended if the list grew; a slot without model or extras stores no set.
    if (list.size() > builtin.size()) cfg.SetPlatformModelList(slot.Base, list);
  };
  seed(cfg.Slots->Chat);
  if (cfg.Slots->Vision.Mode == "own") seed(cfg.Slots->Vision);
}

void SyncSlotExtraModels(AIConfig& cfg) {
  if (!cfg.Slots) return;
  auto sync = [&](AISlot& slot) {
    if (CredentialDomain(slot.Base).empty()) return;
    std::vector<std::string> names = cfg.ChatPickableModels(slot.Base);
    // The slot's model is held in Model, so ExtraModels lists just the alternatives.
    std::erase(names, slot.Model);
    slot.ExtraModels = std::move(names);
  };
  sync(cfg.Slots->Chat);
  if (cfg.Slots->Vision.Mode == "own") {
    sync(cfg.Slots->Vision);
  } else {
    cfg.Slots->Vision.ExtraModels.clear();
  }
}

}  // namespace qel
