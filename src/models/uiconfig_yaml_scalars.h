// How yaml.v3 reads a plain scalar: shared by the YAML writer (which quotes
// what would read back as another type) and the decoder of UIConfig.
#ifndef QEL_MODELS_UICONFIG_YAML_SCALARS_H_
#define QEL_MODELS_UICONFIG_YAML_SCALARS_H_

#include <cstdint>
#include <string_view>

namespace qel::uiconfig_internal {

// What a plain scalar means to yaml.v3.
struct Resolved {
  enum Kind { kNull, kBool, kInt, kFloat, kString } kind = kString;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

Resolved ResolvePlain(std::string_view s);

// YAML 1.1 booleans (y, yes, on, ...), which yaml.v3 reads into a boolean
// field, and their value.
bool IsOldBool(std::string_view s);
bool OldBoolValue(std::string_view s);

}  // namespace qel::uiconfig_internal

#endif  // QEL_MODELS_UICONFIG_YAML_SCALARS_H_
