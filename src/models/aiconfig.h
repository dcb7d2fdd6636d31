// The AI configuration file, ai_config.yml: as much of it as the vault-open
// migration and the clearing of stored secrets need, on the file's generic
// YAML form. The stored API keys (each `key` of the `keys` list, and the
// flat `api_key` and `vision_api_key`) are kept sealed under
// kAIKeySecretPurpose; every other member is carried through unchanged.
#ifndef QEL_MODELS_AICONFIG_H_
#define QEL_MODELS_AICONFIG_H_

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>

#include "common/error.h"

namespace qel {

struct AIConfig {
  // The file's mapping with every readable key value unsealed; a value that
  // cannot be unsealed on this device is blank here and kept in `locked`.
  YAML::Node doc;
  // Stored texts that could not be unsealed, by name: "key:<id>" for an
  // entry of `keys`, "api_key", "vision_api_key". Written back unchanged.
  std::map<std::string, std::string> locked;

  bool HasUnavailableSecrets() const { return !locked.empty(); }
};

// Reads `path`. A missing file, or one that is not a YAML mapping, gives an
// empty configuration and no error; another read error gives that error.
// When a readable key value was stored unsealed (or in an older form that
// opened), the file is rewritten sealed at once; that write's error is
// returned.
Result<AIConfig> LoadAIConfig(const std::string& path);

// Seals every key value (a locked one is written back as it was read) and
// writes the file as a private file (0600 in a 0700 folder, atomically). A
// sealing error ends the save before anything is written.
Error SaveAIConfig(const std::string& path, const AIConfig& cfg);

// Removes every stored key value from the file at `path`: the members
// `api_key` and `vision_api_key`, and `key` of every entry of `keys`; all
// other members stay. A missing file is no error; an unreadable file or bad
// YAML returns its error; an empty document is left untouched.
Error ClearAISecrets(const std::string& path);

}  // namespace qel

#endif  // QEL_MODELS_AICONFIG_H_
