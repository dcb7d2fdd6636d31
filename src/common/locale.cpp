#include "common/locale.h"

#include <cstdlib>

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

}  // namespace qel
