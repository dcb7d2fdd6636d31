#include "common/locale.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "common/fileio.h"
#include "common/vault_paths.h"

namespace qel {

std::string NormalizeLocale(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.size() >= 2 && s.compare(0, 2, "en") == 0) return std::string(kLocaleEn);
  return std::string(kLocaleZh);
}

std::string SystemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string_view value(v);
    if (value == "C" || value == "POSIX" || value.substr(0, 2) == "C.") continue;
    return NormalizeLocale(value);
  }
  // No registry on this platform: the locale variables are the only source.
  return std::string(kLocaleZh);
}

namespace {
// The preferences file is a few lines; anything far larger is not one.
constexpr size_t kMaxPreferencesSize = size_t{1} << 20;
}  // namespace

// Read without the preferences lock: a read that meets the file mid-rewrite
// sees no locale.
std::string SavedLocale() {
  const std::string path = UIConfigPath();
  if (path.empty()) return {};
  Result<std::string> text = ReadFile(path, kMaxPreferencesSize);
  if (!text.ok()) return {};
  try {
    YAML::Node doc = YAML::Load(*text);
    if (doc.IsMap() && doc["locale"] && doc["locale"].IsScalar()) return doc["locale"].as<std::string>();
  } catch (const std::exception&) {
    // Unparsable: no saved locale.
  }
  return {};
}

std::string InterfaceLocale() { return RequestLocale(""); }

std::string RequestLocale(std::string_view accept_language) {
  if (std::string saved = SavedLocale(); !saved.empty()) return NormalizeLocale(saved);
  if (!accept_language.empty()) return NormalizeLocale(accept_language);
  return SystemLocale();
}

}  // namespace qel
