// How a plain scalar of our YAML files reads: null ("", ~, null), booleans
// (true, false in three casings), integers (with 0x, 0o, 0b, a leading 0
// for octal, "_" ignored), floats (with .inf and .nan), else a string; the
// YAML 1.1 booleans only where a boolean is wanted. Shared by the YAML
// writer (which quotes what would read back as another type) and the
// decoder of UIConfig.
#ifndef QEL_MODELS_UICONFIG_YAML_SCALARS_H_
#define QEL_MODELS_UICONFIG_YAML_SCALARS_H_

#include <cstdint>
#include <string_view>

namespace qel::uiconfig_internal {

// What a plain scalar means.
struct Resolved {
  enum Kind { kNull, kBool, kInt, kFloat, kString } kind = kString;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

Resolved ResolvePlain(std::string_view s);

// YAML 1.1 booleans (y, yes, on, ...), which a boolean field accepts, and
// their value.
bool IsOldBool(std::string_view s);
bool OldBoolValue(std::string_view s);

}  // namespace qel::uiconfig_internal

#endif  // QEL_MODELS_UICONFIG_YAML_SCALARS_H_
