// The AI configuration file, ai_config.yml: its typed decode and its writer,
// the sealing of the stored keys, the conversion of the legacy flat form to
// slots and keys, the flat mirror written for older readers, and the
// clearing of every key value.
#include <openssl/sha.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "common/base64.h"
#include "common/configdir.h"
#include "common/fileio.h"
#include "common/localsecret.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "models/aiconfig.h"
#include "models/uiconfig.h"
#include "models/yaml_fields.h"

namespace qel {

namespace {

using uiconfig_internal::YAMLString;

// Far above any real configuration; a larger file is not one.
constexpr size_t kAIConfigReadLimit = 4 << 20;
// The label the legacy machine key was derived under.
constexpr std::string_view kLegacyMachineLabel = "orvel-razo-ai";
// The prefix of a stored key value decides how decryptSecret treats it: enc:v2: goes to
// OpenLocalSecret, enc:v1: is opened with the key from deriveMachineKey, another enc: text counts
// as unreadable, and text without enc: is taken as the plain key.
constexpr std::string_view kSealedV2 = "enc:v2:";
constexpr std::string_view kSealedV1 = "enc:v1:";
// An enc:v1: payload is base64 of the nonce followed by the sealed bytes, so the first 12 decoded
// bytes are split off as the nonce.
constexpr size_t kLegacyNonceSize = 12;

// --- decode ----------------------------------------------------------------

// Reads the file's mapping into an AIConfig: an unknown member is ignored, a
// member of the wrong type or a repeated key fails the whole decode.
class Decoder : public YAMLFieldDecoder {
 public:
  // Problems are recorded in the decoder rather than returned, so the caller must check ok()
  // before it uses c, which may be half filled after a failure. Key values are copied as stored,
  // still sealed.
  void Config(const YAML::Node& n, AIConfig& c) {
    Fields(n, "", [&](std::string_view k, const YAML::Node& v, const std::string& at) {
      if (k == "keys") {
        List(v, at, [&](const YAML::Node& item, const std::string& sub) {
          AIKey key;
          Fields(item, sub, [&](std::string_view f, const YAML::Node& fv, const std::string& fat) {
            if (f == "id")
              Str(fv, key.ID, fat);
            else if (f == "base")
              Str(fv, key.Base, fat);
            else if (f == "key")
              Str(fv, key.Key, fat);
          });
          // The record is added even when its members failed to decode; that does no harm because
          // DecodeAIConfigYAML drops the whole config once ok() is false.
          c.Keys.push_back(std::move(key));
        });
      } else if (k == "slots") {
        // A null slots member leaves Slots unset, so the config still counts as the legacy form
        // and NormalizeAIConfig builds slots from the flat fields. An empty mapping, slots: {},
        // does set it and turns that conversion off.
        if (v.IsNull()) return;
        c.Slots.emplace();
        Fields(v, at, [&](std::string_view s, const YAML::Node& sv, const std::string& sat) {
          // Get gives null for a name that is no slot, so an unknown slot is skipped like other
          // unknown members.
          if (AISlot* slot = c.Slots->Get(s)) Slot(sv, *slot, sat);
        });
      } else if (k == "platform_models") {
        List(v, at, [&](const YAML::Node& item, const std::string& sub) {
          PlatformModelSet set;
          Fields(item, sub, [&](std::string_view f, const YAML::Node& fv, const std::string& fat) {
            if (f == "domain")
              Str(fv, set.Domain, fat);
            else if (f == "base")
              Str(fv, set.Base, fat);
            else if (f == "models")
              StrList(fv, set.Models, fat);
            else if (f == "hidden")
              StrList(fv, set.Hidden, fat);
          });
          c.PlatformModels.push_back(std::move(set));
        });
      } else if (k == "api_base")
        Str(v, c.APIBase, at);
      else if (k == "api_key")
        Str(v, c.APIKey, at);
      else if (k == "model")
        Str(v, c.Model, at);
      else if (k == "provider")
        Str(v, c.Provider, at);
      else if (k == "vision_api_base")
        Str(v, c.VisionAPIBase, at);
      else if (k == "vision_api_key")
        Str(v, c.VisionAPIKey, at);
      else if (k == "vision_model")
        Str(v, c.VisionModel, at);
      else if (k == "vision_provider")
        Str(v, c.VisionProvider, at);
      else if (k == "extra_models")
        StrList(v, c.ExtraModels, at);
      else if (k == "vision_extra_models")
        StrList(v, c.VisionExtraModels, at);
      else if (k == "embedding_model")
        Str(v, c.EmbeddingModel, at);
      else if (k == "rerank_model")
        Str(v, c.RerankModel, at);
      else if (k == "image_ocr")
        OptBool(v, c.ImageOCR, at);
    });
  }

 private:
  using ItemFn = std::function<void(const YAML::Node& item, const std::string& at)>;

  // Members missing from the mapping keep the slot's defaults, which lets WriteSlot leave empty
  // ones out.
  void Slot(const YAML::Node& n, AISlot& s, const std::string& at) {
    Fields(n, at, [&](std::string_view f, const YAML::Node& v, const std::string& fat) {
      if (f == "mode")
        Str(v, s.Mode, fat);
      else if (f == "provider")
        Str(v, s.Provider, fat);
      else if (f == "base")
        Str(v, s.Base, fat);
      else if (f == "key_id")
        Str(v, s.KeyID, fat);
      else if (f == "model")
        Str(v, s.Model, fat);
      else if (f == "extra_models")
        StrList(v, s.ExtraModels, fat);
    });
  }

  // Each item of a list (null: none); null items decode as empty records.
  void List(const YAML::Node& n, const std::string& at, const ItemFn& fn) {
    // After an earlier problem nothing more is read, so the first one is what gets reported.
    if (!ok() || n.IsNull()) return;
    if (!n.IsSequence()) return Fail(at, "not a list");
    for (const auto& item : n) {
      // The path names the list but not the position: a bad id in the third key is reported under
      // keys[], not under an index.
      fn(item, at + "[]");
      if (!ok()) return;
    }
  }
};

// --- encode ----------------------------------------------------------------

class Writer {
 public:
  void Open(int depth, std::string_view key) { Line(depth, std::string(key) + ":"); }
  void Str(int depth, std::string_view key, std::string_view v) {
    Line(depth, std::string(key) + ": " + YAMLString(v));
  }
  // For members whose absence means the same as empty. Members written with Str appear even when
  // blank.
  void StrOmit(int depth, std::string_view key, std::string_view v) {
    if (!v.empty()) Str(depth, key, v);
  }
  void ListOmit(int depth, std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    Open(depth, key);
    for (const std::string& item : list) Line(depth + 1, "- " + YAMLString(item));
  }
  // The first member of a list item: "- key: value" at the item's depth.
  void ItemStr(int depth, std::string_view key, std::string_view v) {
    // The dash and its space take two columns, the width of one depth, so the item's other members
    // must be written at depth + 1 to line up. With the item at depth 1, id follows "  - " and
    // base at depth 2 follows four spaces, both in the same column.
    Line(depth, "- " + std::string(key) + ": " + YAMLString(v));
  }
  void Raw(int depth, std::string_view text) { Line(depth, text); }
  // Moves the text out, so the writer is finished after this call.
  std::string Take() { return std::move(out_); }

 private:
  void Line(int depth, std::string_view text) {
    out_.append(static_cast<size_t>(depth) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }
  std::string out_;
};

// An empty slot is left out unless always is set, and then it is written as an empty mapping.
// EncodeAIConfigYAML sets it for chat because a bare "slots:" with nothing beneath it would read
// back as null, and the config would be taken for the legacy form and converted again.
void WriteSlot(Writer& w, std::string_view name, const AISlot& s, bool always) {
  if (s.Empty()) {
    if (always) w.Raw(1, std::string(name) + ": {}");
    return;
  }
  w.Open(1, name);
  w.StrOmit(2, "mode", s.Mode);
  w.StrOmit(2, "provider", s.Provider);
  w.StrOmit(2, "base", s.Base);
  w.StrOmit(2, "key_id", s.KeyID);
  w.StrOmit(2, "model", s.Model);
  w.ListOmit(2, "extra_models", s.ExtraModels);
}

// yaml-cpp reports syntax errors by throwing; they become an Error here so that callers need not
// catch. Text without content, such as comments alone, parses to a null node and is no error.
Result<YAML::Node> ParseYAML(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Errorf("parse ai config: %s", e.what());
  }
}

// A node holds no comments and not the source's exact layout, so a file written through here loses
// both.
std::string EmitNode(const YAML::Node& doc) {
  YAML::Emitter out;
  out << doc;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

// Returns the 32 raw digest bytes, not hex; deriveMachineKey uses them directly as a key.
std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Gives an empty string both when there is no locked map and when the name is not in it, so
// callers test for empty alone.
std::string LockedText(const AIConfig& cfg, const std::string& name) {
  if (!cfg.lockedSecrets) return "";
  auto it = cfg.lockedSecrets->find(name);
  return it == cfg.lockedSecrets->end() ? "" : it->second;
}

// Calls fn(name, value) for every stored key value: each stored key, then
// the flat api_key and vision_api_key.
void ForEachSecret(AIConfig& cfg, const std::function<void(const std::string&, std::string&)>& fn) {
  // The "key:" prefix keeps stored keys apart from the flat fields: a key whose ID is api_key is
  // named key:api_key. Loading and saving must use the same names, since they index lockedSecrets.
  // The value is passed by reference so that fn can replace it in place.
  for (AIKey& k : cfg.Keys) fn("key:" + k.ID, k.Key);
  fn("api_key", cfg.APIKey);
  fn("vision_api_key", cfg.VisionAPIKey);
}

}  // namespace

// Strict and free of side effects: no key is opened and no slot is filled in. Callers do that with
// decryptSecret and NormalizeAIConfig.
Result<AIConfig> DecodeAIConfigYAML(std::string_view text) {
  Result<YAML::Node> doc = ParseYAML(text);
  if (!doc.ok()) return doc.error();
  AIConfig cfg;
  Decoder d;
  d.Config(*doc, cfg);
  if (!d.ok()) return Errorf("parse ai config: %s", d.problem());
  return cfg;
}

// Writes key values exactly as they stand in c, so SaveAIConfig must seal them first. The flat
// fields at the end come from c as well and match the slots only if hydrateLegacy has run.
std::string EncodeAIConfigYAML(const AIConfig& c) {
  Writer w;
  if (!c.Keys.empty()) {
    w.Open(0, "keys");
    for (const AIKey& k : c.Keys) {
      w.ItemStr(1, "id", k.ID);
      w.Str(2, "base", k.Base);
      w.Str(2, "key", k.Key);
    }
  }
  if (c.Slots) {
    w.Open(0, "slots");
    WriteSlot(w, "chat", c.Slots->Chat, true);
    WriteSlot(w, "vision", c.Slots->Vision, false);
    WriteSlot(w, "search", c.Slots->Search, false);
    WriteSlot(w, "embed", c.Slots->Embed, false);
    WriteSlot(w, "rerank", c.Slots->Rerank, false);
  }
  if (!c.PlatformModels.empty()) {
    w.Open(0, "platform_models");
    for (const PlatformModelSet& s : c.PlatformModels) {
      w.ItemStr(1, "domain", s.Domain);
      w.StrOmit(2, "base", s.Base);
      w.ListOmit(2, "models", s.Models);
      w.ListOmit(2, "hidden", s.Hidden);
    }
  }
  w.Str(0, "api_base", c.APIBase);
  w.Str(0, "api_key", c.APIKey);
  w.Str(0, "model", c.Model);
  w.StrOmit(0, "provider", c.Provider);
  w.Str(0, "vision_api_base", c.VisionAPIBase);
  w.Str(0, "vision_api_key", c.VisionAPIKey);
  w.Str(0, "vision_model", c.VisionModel);
  w.StrOmit(0, "vision_provider", c.VisionProvider);
  w.ListOmit(0, "extra_models", c.ExtraModels);
  w.ListOmit(0, "vision_extra_models", c.VisionExtraModels);
  w.Str(0, "embedding_model", c.EmbeddingModel);
  w.Str(0, "rerank_model", c.RerankModel);
  // ImageOCR is optional: unset writes nothing, so that "not chosen" stays distinct from an
  // explicit false after a reload.
  if (c.ImageOCR) w.Raw(0, *c.ImageOCR ? "image_ocr: true" : "image_ocr: false");
  return w.Take();
}

// Returns the flat form without Slots or a key. The openai preset must exist, since its pointer is
// used unchecked. NormalizeAIConfig makes slots of the result when it is saved.
AIConfig DefaultAIConfig() {
  const ProviderPreset* openai = PresetByID("openai");
  AIConfig c;
  c.Provider = "openai";
  c.APIBase = openai->Base;
  c.Model = openai->DefaultChatModel();
  c.EmbeddingModel = openai->EmbedModel;
  return c;
}

// Works on a copy and fills only blank key IDs, so a key that a slot already names is not
// replaced, even if its address differs.
AIConfig resolveSlotKeyIDs(const AIConfig& cfg) {
  AIConfig out = cfg;
  if (!out.Slots) return out;
  for (std::string_view id : slotIDs) {
    AISlot& s = *out.Slots->Get(id);
    // The chat slot is resolved whatever its mode. The others need a key of their own only in mode
    // "own".
    if (!s.KeyID.empty() || (id != "chat" && s.Mode != "own")) continue;
    if (NormalizeBase(s.Base).empty()) continue;
    // A key of this very address, else one whose address covers it.
    const AIKey* found = nullptr;
    // The exact test runs over the whole key list before the looser one starts. If k1 merely
    // covers the slot's address and k2 has that very address, k2 wins although it comes later.
    // Within one pass the first key in the list wins.
    for (bool (*fits)(std::string_view, std::string_view) : {&SameKeyScope, &KeyServes}) {
      for (const AIKey& k : out.Keys) {
        // HasStoredKey also accepts a key whose sealed text could not be opened, so a slot can be
        // tied to a locked key.
        if (found == nullptr && out.HasStoredKey(k.ID) && fits(k.Base, s.Base)) found = &k;
      }
    }
    if (found != nullptr) s.KeyID = found->ID;
  }
  return out;
}

// With slots present this only fills blank key IDs and seeds the platform models. Without them it
// converts the flat fields, and from then on the slots are the source and hydrateLegacy derives
// the flat fields from them.
AIConfig NormalizeAIConfig(const AIConfig& cfg) {
  if (cfg.Slots) {
    AIConfig out = resolveSlotKeyIDs(cfg);
    seedPlatformModels(out);
    return out;
  }
  AIConfig out = cfg;
  // Without slots nothing refers to a keys list, so the list is rebuilt from the flat fields
  // alone. This also frees the IDs: the chat key becomes k1.
  out.Keys.clear();
  const std::string chat_key = out.UpsertKey("", cfg.APIBase, cfg.APIKey);
  const std::string vision_base = cfg.VisionBase();
  std::string vision_key;
  if (!cfg.VisionAPIKey.empty()) {
    // Both the key text and the address scope must match for chat and vision to share one entry.
    // The same text at another address gets its own entry, because a stored key is tied to its
    // base.
    if (cfg.VisionAPIKey == cfg.APIKey && SameKeyScope(vision_base, cfg.APIBase)) {
      vision_key = chat_key;
    } else {
      vision_key = out.freeKeyID();
      out.Keys.push_back(AIKey{vision_key, vision_base, cfg.VisionAPIKey});
    }
  }
  AISlots slots;
  // The initializer is positional: mode, provider, base, key ID, model, extra models.
  slots.Chat = AISlot{"own", cfg.Provider, cfg.APIBase, chat_key, cfg.Model, cfg.ExtraModels};
  // The vision endpoint without a model, used as a template for the vision, search and embed
  // slots, which set their own models afterwards.
  const AISlot vision{"own", cfg.VisionProviderID(), vision_base, vision_key, "", {}};
  if (cfg.VisionConfigured()) {
    slots.Vision = vision;
    slots.Vision.Model = cfg.VisionModel;
    slots.Vision.ExtraModels = cfg.VisionExtraModels;
    // The flat form has no search fields; search takes the vision endpoint and model if the vision
    // provider supports it.
    if (capsOf(cfg.VisionProviderID()).Search) {
      slots.Search = vision;
      slots.Search.Model = cfg.VisionModel;
    }
  }
  if (cfg.embedFromVision()) {
    slots.Embed = vision;
  }
  // Must follow the assignment from vision above, which would otherwise overwrite the embedding
  // model with the template's blank one.
  slots.Embed.Model = cfg.EmbeddingModel;
  slots.Rerank.Model = cfg.RerankModel;
  out.Slots = std::move(slots);
  seedPlatformModels(out);
  return out;
}

// Overwrites the flat fields from the slots, so edits made to the flat fields of a config that has
// slots are lost here. Without slots it does nothing and the flat fields remain the source.
void hydrateLegacy(AIConfig& cfg) {
  if (!cfg.Slots) return;
  const AISlots& s = *cfg.Slots;
  cfg.APIBase = s.Chat.Base;
  cfg.Model = s.Chat.Model;
  cfg.Provider = s.Chat.Provider;
  cfg.ExtraModels = s.Chat.ExtraModels;
  cfg.APIKey = cfg.slotEndpoint("chat").Key;
  const bool vision_own = s.Vision.Mode == "own";
  if (vision_own) {
    cfg.VisionAPIBase = s.Vision.Base;
    cfg.VisionModel = s.Vision.Model;
    cfg.VisionProvider = s.Vision.Provider;
    cfg.VisionExtraModels = s.Vision.ExtraModels;
    cfg.VisionAPIKey = cfg.slotEndpoint("vision").Key;
  } else {
    // A vision slot that is not "own" must blank the mirror, or an older reader would go on using
    // a previous vision endpoint and key.
    cfg.VisionAPIBase.clear();
    cfg.VisionModel.clear();
    cfg.VisionProvider.clear();
    cfg.VisionExtraModels.clear();
    cfg.VisionAPIKey.clear();
  }
  cfg.EmbeddingModel = s.Embed.Model;
  cfg.RerankModel = s.Rerank.Model;
  const std::string chat_base = NormalizeBase(s.Chat.Base);
  const std::string vision_base = vision_own ? NormalizeBase(s.Vision.Base) : "";
  for (std::string_view id : {"search", "embed", "rerank"}) {
    const AISlot& slot = *s.Get(id);
    if (slot.Mode != "own") continue;
    const std::string base = NormalizeBase(slot.Base);
    // The flat form has room for two addresses, chat and vision. A search, embed or rerank slot at
    // either one passes silently; one at a third address is logged, and saving goes on.
    if ((vision_own && base == vision_base) || base == chat_base) continue;
    QLOG(
        "[config] slot %q is bound to %s, which the legacy mirror cannot express; an older binary "
        "would route it elsewhere",
        id, hostOfBase(slot.Base));
  }
}

// Gives the 32-byte key for enc:v1: values. The machine identity comes first; if it fails or is
// empty, the machine.key file in the configuration folder is used, provided it is exactly 32 bytes
// long. Both are hashed with SHA-256.
std::string deriveMachineKey() {
  // Derived once per sealing environment (once per process outside tests),
  // under its own lock.
  static std::mutex mu;
  static std::optional<std::string> key;
  static uint64_t generation = 0;
  std::lock_guard<std::mutex> lock(mu);
  // The cached key holds only while the environment's generation is unchanged; a new environment
  // forces a fresh derivation.
  if (key && generation == LocalSecretEnvGeneration()) return *key;
  generation = LocalSecretEnvGeneration();
  if (Result<std::string> id = MachineIdentity(kLegacyMachineLabel); id.ok() && !id->empty()) {
    key = Sha256(*id);
  } else if (Result<std::string> bytes = ReadFile(JoinPath(GlobalConfigDir(), "machine.key"), 4096);
             bytes.ok() && bytes->size() == 32) {
    key = Sha256(*bytes);
  } else {
    key = std::string(32, '\0');
  }
  return *key;
}

// Returns the plain key, or an empty string when a sealed value cannot be opened. Text without
// enc: comes back unchanged, so a caller recognizes failure by an enc: prefix together with an
// empty result.
std::string decryptSecret(std::string_view stored) {
  if (stored.starts_with(kSealedV2)) {
    Result<std::string> plain = OpenLocalSecret(stored, kAIKeySecretPurpose);
    return plain.ok() ? *plain : "";
  }
  // Has to come before the plain-text case below, or a value with an unknown version, such as
  // enc:v9:zzz, would be used as if it were the key itself.
  if (stored.starts_with("enc:") && !stored.starts_with(kSealedV1)) return "";
  if (!stored.starts_with(kSealedV1)) return std::string(stored);
  std::optional<std::string> raw = Base64Decode(stored.substr(kSealedV1.size()));
  if (!raw) {
    QLOG("config: decode stored secret: %v", "illegal base64 data");
    return "";
  }
  // Guards the split below. For example, enc:v1:AAAA decodes to 3 bytes, fewer than the 12 of the
  // nonce.
  if (raw->size() < kLegacyNonceSize) {
    QLOG("config: stored secret too short to contain a nonce");
    return "";
  }
  const std::string_view all(*raw);
  Result<std::string> plain =
      AESGCMOpen(deriveMachineKey(), all.substr(0, kLegacyNonceSize), "", all.substr(kLegacyNonceSize));
  // GCM authenticates the data, so a wrong machine key ends here as an error and does not yield
  // garbage text.
  if (!plain.ok()) {
    QLOG("config: decrypt stored secret failed (machine identity changed?): %v", plain.error());
    return "";
  }
  return *plain;
}

// Opens the key values, brings the config to slots and keys, refreshes the flat mirror and, if a
// value was not yet in the enc:v2: form, saves the file again. A missing file gives the defaults;
// other read errors are returned.
Result<AIConfig> LoadAIConfig(const std::string& path) {
  Result<std::string> text = ReadFile(path, kAIConfigReadLimit);
  if (!text.ok()) {
    if (IsError(text.error(), kErrNotExist)) return DefaultAIConfig();
    return text.error();
  }
  Result<AIConfig> decoded = DecodeAIConfigYAML(*text);
  // A file that does not decode also gives the defaults and is left as it is; SaveAIConfig later
  // keeps a copy of it before writing.
  if (!decoded.ok()) return DefaultAIConfig();
  AIConfig cfg = std::move(decoded).value();
  // Maps the names from ForEachSecret to sealed texts that could not be opened. Copies of the
  // config share this map, which keeps the reference below valid when cfg is reassigned from
  // NormalizeAIConfig.
  cfg.lockedSecrets = std::make_shared<std::map<std::string, std::string>>();
  auto& locked = *cfg.lockedSecrets;
  bool resave = false;
  ForEachSecret(cfg, [&](const std::string& name, std::string& value) {
    if (value.empty()) return;
    const std::string stored = value;
    std::string plain = decryptSecret(stored);
    // Keeping the sealed text lets SaveAIConfig write it back, so a file brought from another
    // machine does not lose its keys. No re-save is requested for such a value.
    if (stored.starts_with("enc:") && plain.empty()) {
      locked[name] = stored;
      value.clear();
      return;
    }
    value = std::move(plain);
    // Plain text and enc:v1: values that opened cause one re-save; after it they carry the enc:v2:
    // prefix and the next load leaves the file alone.
    if (!stored.starts_with(kSealedV2)) resave = true;
  });
  if (!cfg.Slots) {
    // An unreadable legacy key becomes a locked stored key of the new form.
    const std::string api = LockedText(cfg, "api_key");
    const std::string vision = LockedText(cfg, "vision_api_key");
    // The sealed text stands in for the key during the conversion, because a blank key would not
    // get an entry of its own. The loop below moves it to the locked map under the new ID and
    // blanks the key again.
    if (!api.empty()) cfg.APIKey = api;
    if (!vision.empty()) cfg.VisionAPIKey = vision;
    cfg = NormalizeAIConfig(cfg);
    for (AIKey& k : cfg.Keys) {
      // The empty check matters because api or vision may be blank and would then match a key
      // without a value.
      if (k.Key.empty() || (k.Key != api && k.Key != vision)) continue;
      locked["key:" + k.ID] = k.Key;
      k.Key.clear();
    }
    // The flat fields keep no locked text in memory.
    if (!api.empty()) cfg.APIKey.clear();
    if (!vision.empty()) cfg.VisionAPIKey.clear();
  }
  // Needed for files that already had slots: their blank key IDs are filled here, before
  // hydrateLegacy looks up the endpoints' keys.
  cfg = NormalizeAIConfig(cfg);
  hydrateLegacy(cfg);
  if (resave) {
    // A failed write, as on a read-only disk, is only logged; the caller still gets the opened
    // config, and the next load tries again.
    if (Error err = SaveAIConfig(path, cfg)) {
      QLOG("[config] re-save of %s in the sealed form failed: %v", path, err);
    }
  }
  return cfg;
}

// Normalizes, mirrors and seals a copy, so the caller's config keeps its plain key values. The
// mirror must be refreshed before sealing, because it copies the plain keys into the flat fields.
Error SaveAIConfig(const std::string& path, const AIConfig& cfg) {
  AIConfig out = NormalizeAIConfig(cfg);
  hydrateLegacy(out);
  Error err;
  ForEachSecret(out, [&](const std::string& name, std::string& value) {
    if (err) return;
    const std::string locked = LockedText(out, name);
    // A blank value with a locked text is written back as it was stored. A value that is not
    // blank, such as a newly entered key, is sealed and takes the place of the locked text.
    if (value.empty() && !locked.empty()) {
      value = locked;
      return;
    }
    Result<std::string> sealed = SealLocalSecret(value, kAIKeySecretPurpose);
    if (!sealed.ok()) {
      err = sealed.error();
      return;
    }
    value = *sealed;
  });
  // Leaves before any write, so a sealing failure keeps the existing file.
  if (err) return Errorf("seal ai config key: %w", err);
  // A file that does not parse (a hand edit gone wrong) is kept beside.
  if (Result<std::string> old = ReadFile(path, kAIConfigReadLimit); old.ok() && !DecodeAIConfigYAML(*old).ok()) {
    const std::string aside = path + ".bad-" + FormatFileStamp(NowLocal());
    // If the copy cannot be written, the save stops here and the unparsable file stays in place.
    if (Error e = WritePrivateFile(aside, *old)) return Errorf("keep unparsable ai config: %w", e);
    QLOG("[config] %s did not parse; kept as %s", path, aside);
  }
  return WritePrivateFile(path, EncodeAIConfigYAML(out));
}

// Edits the YAML tree instead of going through AIConfig and the writer, so members this code does
// not know survive. Sealed values are removed without being opened, so this also works for keys
// from another machine.
Error ClearAISecrets(const std::string& path) {
  Result<std::string> text = ReadFile(path, kAIConfigReadLimit);
  if (!text.ok()) return IsError(text.error(), kErrNotExist) ? Error() : text.error();
  Result<YAML::Node> doc = ParseYAML(*text);
  if (!doc.ok()) return doc.error();
  if (doc->IsNull()) return Error();
  if (!doc->IsMap()) return Errorf("parse ai config %s: not a mapping", path);
  YAML::Node map = *doc;
  // Lookups go through a const reference because operator[] on a non-const yaml-cpp node may add a
  // placeholder for a missing key.
  const YAML::Node& view = map;
  // The same test for the legacy form as in the decoder, where a null slots member counts as
  // absent. The conversion must run before the flat keys are removed, since it creates the key
  // entries and slot key IDs from them.
  if (!view["slots"] || view["slots"].IsNull()) {
    Result<AIConfig> typed = DecodeAIConfigYAML(*text);
    if (!typed.ok()) return typed.error();
    Result<YAML::Node> converted = ParseYAML(EncodeAIConfigYAML(NormalizeAIConfig(*typed)));
    if (!converted.ok()) return converted.error();
    const YAML::Node& conv = *converted;
    // Just slots and keys are taken from the converted text; the other members stay as they were
    // in the file.
    map["slots"] = conv["slots"];
    if (conv["keys"]) map["keys"] = conv["keys"];
  }
  map.remove("api_key");
  map.remove("vision_api_key");
  YAML::Node keys = view["keys"];
  if (keys && keys.IsSequence()) {
    // A yaml-cpp node is a handle to shared data, so removing a member through the copy changes
    // the tree that is written. Entries keep their id and base, so the slots' key IDs still refer
    // to something.
    for (YAML::Node entry : keys) {
      if (entry.IsMap()) entry.remove("key");
    }
  }
  // Runs even when no key was found, so a file with content is always rewritten here.
  return WritePrivateFile(path, EmitNode(map));
}

}  // namespace qel
