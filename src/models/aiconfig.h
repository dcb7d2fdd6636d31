// The AI configuration: five model slots (chat, vision, search, embed,
// rerank) with inheritance, a small store of API keys shared between slots,
// the per-platform model lists, and the legacy flat fields that older files
// hold and that are still written as a mirror of the slots.
//
// Nothing caches it: every user loads it from ai_config.yml (LoadAIConfig)
// and asks the loaded value for what it needs, usually a Binding. The
// operations take the value as it is and never change it, except UpsertKey
// and the model-list setters, which change the value they are called on.
// Those marked "normalised first" work on NormalizeAIConfig of a value that
// has no slots.
#ifndef QEL_MODELS_AICONFIG_H_
#define QEL_MODELS_AICONFIG_H_

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/aipreset.h"

namespace qel {

// "chat", "vision", "search", "embed", "rerank".
using SlotID = std::string;
// Empty: inherit from the parent slot; "own": an endpoint of its own; "off".
// Any other text behaves as empty. Chat is always treated as "own".
using SlotMode = std::string;

// Every walk over the slots goes in this order.
inline constexpr std::array<std::string_view, 5> slotIDs = {"chat", "vision", "search", "embed", "rerank"};
// The slot a slot inherits from: chat for vision, search and embed, embed for
// rerank; empty for chat and unknown ids.
std::string_view ParentSlot(std::string_view slot);

struct AISlot {
  SlotMode Mode;
  std::string Provider;  // the preset id the user chose; may be blank
  std::string Base;
  std::string KeyID;
  std::string Model;
  std::vector<std::string> ExtraModels;

  bool Empty() const;
};

struct AISlots {
  AISlot Chat, Vision, Search, Embed, Rerank;

  AISlot* Get(std::string_view slot);
  const AISlot* Get(std::string_view slot) const;
};

struct AIKey {
  std::string ID;    // "k1", "k2", ...
  std::string Base;  // the endpoint base the key was entered for
  std::string Key;   // plain in memory; empty when the stored text did not open
};

// One platform's stored model list (YAML platform_models).
struct PlatformModelSet {
  std::string Domain;               // CredentialDomain of the platform
  std::string Base;                 // the base as given, trimmed
  std::vector<std::string> Models;  // names of the user's own
  std::vector<std::string> Hidden;  // built-in names the user removed
};

// A slot resolved to an endpoint; never stored.
struct Binding {
  SlotID Slot;
  SlotID From;  // the slot whose endpoint fields were used
  SlotMode Mode;
  std::string Base;
  std::string Key;
  std::string Model;
  std::string Provider;  // preset id or "custom"
  bool Inherited = false;
  SearchSpec Search;  // the search slot only
  bool Usable = false;
};

// What slotEndpoint finds for a slot.
struct SlotEndpoint {
  std::string Base;
  std::string Key;
  std::string Provider;
  SlotID From;
};

struct AIConfig {
  // Stored texts that do not open on this device, by secret name ("key:<id>",
  // "api_key", "vision_api_key"); written back unchanged on every save.
  // Shared by copies (a normalised copy sees the same entries); null when
  // the value did not come from a file.
  std::shared_ptr<std::map<std::string, std::string>> lockedSecrets;

  std::vector<AIKey> Keys;
  std::optional<AISlots> Slots;  // absent in the legacy flat form
  std::vector<PlatformModelSet> PlatformModels;

  // Legacy flat fields; a mirror of the slots when those are present.
  std::string APIBase, APIKey, Model, Provider;
  std::string VisionAPIBase, VisionAPIKey, VisionModel, VisionProvider;
  std::vector<std::string> ExtraModels, VisionExtraModels;
  std::string EmbeddingModel, RerankModel;

  std::optional<bool> ImageOCR;  // absent means on

  // --- keys and slots ---
  // The value of the stored key that serves `base`: same normalised base
  // first, else same credential domain; empty when none.
  std::string KeyFor(std::string_view base) const;
  // Stores `key` for `base` (under `id` when that key is on the same
  // credential domain, else under the key of the same base, else as a new
  // key) and returns the id used; an empty key changes nothing and returns
  // "". At most 16 keys are kept: the oldest ones that no slot names go.
  std::string UpsertKey(std::string_view id, std::string_view base, std::string_view key);
  // A key id no stored key has: one past the highest "k<n>", so that the id
  // of a dropped key is not handed to another key.
  std::string freeKeyID() const;
  SlotEndpoint slotEndpoint(std::string_view slot) const;
  std::string parentModel(std::string_view slot) const;
  // Normalised first.
  Binding Bind(std::string_view slot) const;
  bool HasStoredKey(std::string_view id) const;
  bool HasUnavailableSecrets() const;

  // --- accessors ---
  bool ImageOCREnabled() const;
  bool VisionConfigured() const;
  std::string VisionBase() const;
  std::string VisionProviderID() const;
  // base, key, model of the usable vision / search binding; empty and false
  // otherwise.
  bool VisionCreds(std::string* base, std::string* key, std::string* model) const;
  bool SearchCreds(std::string* base, std::string* key, std::string* model, SearchSpec* spec) const;
  // The embed slot's endpoint (normalised first); "off" is not consulted.
  void EmbedCreds(std::string* base, std::string* key) const;
  std::string EmbedProviderID() const;
  int EmbedBatchMax() const;
  // "<embed model>@<normalised embed base>", empty without an embed model.
  std::string EmbedIdentity() const;
  bool RerankAvailable() const;
  // Legacy fields only: whether the legacy vision endpoint also embeds.
  bool embedFromVision() const;

  // --- platform model lists (aiconfig_models.cpp) ---
  bool platformSet(std::string_view base, PlatformModelSet* out) const;
  std::vector<std::string> PlatformModelList(std::string_view base) const;
  std::vector<std::string> ChatPickableModels(std::string_view base) const;
  std::vector<std::string> chatBreakerNames(std::string_view base, const std::vector<std::string>& names) const;
  void SetPlatformModelList(std::string_view base, const std::vector<std::string>& names);
  void AddPlatformModels(std::string_view base, const std::vector<std::string>& names);
};

// The preset id for an endpoint: by the base's host when the base is set
// ("custom" when no preset has it), else the named preset, else "custom".
std::string providerFor(std::string_view base, std::string_view provider);
// The capabilities of the preset with that (trimmed) id; none when unknown.
Capability capsOf(std::string_view provider);

// A key as it may leave the backend: its first and last 4 bytes around
// "****" when it is at least 24 bytes long, "****" when shorter, "" when
// empty.
std::string MaskKey(std::string_view key);
// `text` (a provider's reply, say) with every occurrence of each of `keys`
// replaced by its MaskKey form. Keys shorter than 4 bytes are no secret
// worth garbling a text for and stay.
std::string MaskKeysIn(std::string text, std::span<const std::string> keys);

// --- platform model lists (aiconfig_models.cpp) ---
// The preset's chat, vision, embedding and rerank names, trimmed, without
// blanks or repeats.
std::vector<std::string> BuiltinModelNames(const ProviderPreset& p);
std::vector<std::string> builtinNamesForBase(std::string_view base);
// Records the names the chat and (own) vision slots use for platforms that
// have no stored list yet.
void seedPlatformModels(AIConfig& cfg);
// The chat and own vision slots' extra models become their platform's
// chat-pickable names (without the slot's model); an inheriting vision slot
// has none.
void SyncSlotExtraModels(AIConfig& cfg);

// --- the file (aiconfig_file.cpp) ---
// The configuration of a missing or unreadable file: OpenAI's base, chat
// model and embedding model, flat form.
AIConfig DefaultAIConfig();
// The value with slots: a legacy value converted (keys rebuilt from the
// flat fields); a value with slots gets its key ids resolved and its model
// lists seeded.
AIConfig NormalizeAIConfig(const AIConfig& cfg);
AIConfig resolveSlotKeyIDs(const AIConfig& cfg);
// Rewrites the flat fields from the slots; nothing without slots.
void hydrateLegacy(AIConfig& cfg);
// A stored key text opened: "enc:v2:" by the local sealing, "enc:v1:" by the
// legacy machine key; "" when it does not open (other "enc:" forms too);
// a text without "enc:" is returned as it is.
std::string decryptSecret(std::string_view stored);
// The 32-byte key that opens "enc:v1:" values: from the machine identity,
// else machine.key of the configuration folder, else zeros. Derived once
// (per sealing environment). It only ever opens: nothing is sealed with it.
std::string deriveMachineKey();

// Reads ai_config.yml. A missing or unparsable file gives DefaultAIConfig
// and no error (an unparsable one is left as it is); another read error its
// error. When a readable key was stored in the clear or in the "enc:v1:"
// form, the file is saved sealed at once; a failure of that save is logged
// and the loaded value returned.
Result<AIConfig> LoadAIConfig(const std::string& path);
// Writes the configuration with slots, the flat mirror and every key sealed
// (a locked key as it was read), as a private file, atomically. An existing
// file that does not parse is first copied to "<path>.bad-<time>".
Error SaveAIConfig(const std::string& path, const AIConfig& cfg);
// Removes every key value from the file (flat api_key and vision_api_key,
// `key` of each stored key), converting a legacy file to slots first; every
// other member stays. A missing file or an empty document is no error.
Error ClearAISecrets(const std::string& path);

// The typed decode and the writer of the file, exposed for tests and the
// clearing above. The decode fails on bad YAML or a member of the wrong type.
Result<AIConfig> DecodeAIConfigYAML(std::string_view text);
std::string EncodeAIConfigYAML(const AIConfig& cfg);

}  // namespace qel

#endif  // QEL_MODELS_AICONFIG_H_
