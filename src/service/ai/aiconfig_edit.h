// Changes to the AI configuration from the settings page: the request a
// page sends (only what the user touched), its merge into the stored
// configuration, and the save that writes the merged value and starts the
// re-embedding of the vault when the embedding identity changed. The
// connection tests merge the same way, so unsaved edits can be tested.
#ifndef QEL_SERVICE_AI_AICONFIG_EDIT_H_
#define QEL_SERVICE_AI_AICONFIG_EDIT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/aiconfig.h"

namespace qel {

// Changes to one slot; an absent member leaves the stored value.
struct AISlotReq {
  std::optional<std::string> Mode, Provider, Base, Key, Model;
  std::optional<std::vector<std::string>> ExtraModels;
};

// One platform's whole model list.
struct AIPlatformReq {
  std::string Provider;  // preset id or empty
  std::string Base;
  std::vector<std::string> Models;
};

// The body of a save (and of a slot test). Every member is optional; a
// present one, even empty, replaces the stored value.
struct AIConfigReq {
  std::map<std::string, AISlotReq> Slots;  // only the five slot ids
  std::optional<bool> ImageOCR;
  std::vector<AIPlatformReq> PlatformModels;
  // The flat form older pages send: the chat and vision slots, and the
  // models of embed and rerank.
  std::optional<std::string> APIBase, APIKey, Model, Provider;
  std::optional<std::string> VisionAPIBase, VisionAPIKey, VisionModel, VisionProvider;
  std::optional<std::vector<std::string>> ExtraModels, VisionExtraModels;
  std::optional<std::string> EmbeddingModel, RerankModel;

  bool usesLegacyShape() const;
};

// The first slot, in slot order, whose endpoint is left without a stored
// key although its key belonged to another platform.
struct KeyGap {
  SlotID Slot;
  std::string Base;
};

struct MergedAIConfig {
  AIConfig Config;
  std::optional<KeyGap> Gap;
};

// The stored configuration with the request applied (normalised first);
// `stored` is not changed.
MergedAIConfig effectiveAIConfig(const AIConfigReq& req, const AIConfig& stored);

// "「主模型」需要「OpenAI」的 API Key：..." ("“Main model” needs an API key
// for OpenAI: ...") for a slot and the base it needs a key for (the preset's
// label, else the base itself), in `locale`.
std::string missingKeyMessage(std::string_view slot, std::string_view base, std::string_view locale);
// `base` as given when it is not blank; else the preset's own base for a
// known provider (not "custom"), else `base`.
std::string authoritativeBase(std::string_view provider, std::string_view base);
// A key saved for the base `a` may be sent to the base `b` (KeyServes).
bool sameEndpoint(std::string_view a, std::string_view b);
// Entries trimmed, blanks dropped, order kept.
std::vector<std::string> cleanModelList(const std::vector<std::string>& names);
// A key text from a request that names a new secret: not blank and not a
// masked echo.
bool IsNewKey(std::string_view key);

// The key id a slot on `base` should use: its own key when it serves that
// base (sameEndpoint), else a stored key of that very address, else one
// that serves it, else none. `gap` is set when the slot's own key was
// present but belonged to another address and nothing else fits.
std::string resolveSlotKeyID(std::string_view key_id, std::string_view base, const AIConfig& cfg, bool* gap);

// The outcome of a save.
struct AISaveResult {
  std::string RerankModel;  // the rerank slot's model as saved
  bool Reembedding = false;
};

// Loads the file at `path`, merges the request, writes the result and,
// when the embedding identity changed to a non-empty value, invalidates the
// open vault's vectors and starts their re-embedding (AIHooks,
// service/ai/hooks.h). Errors: a KeyGap
// (message missingKeyMessage in `locale`, nothing written), ErrLoadAIConfig, or the
// write failure wrapped by ErrSaveAIConfig. Saves are serialised, so two
// concurrent saves both land.
Result<AISaveResult> SaveAIConfigRequest(const std::string& path, const AIConfigReq& req, std::string_view locale);

// Recognised by identity (IsError) in the errors above.
const Error& ErrLoadAIConfig();
const Error& ErrSaveAIConfig();

}  // namespace qel

#endif  // QEL_SERVICE_AI_AICONFIG_EDIT_H_
