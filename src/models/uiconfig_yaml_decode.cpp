// The YAML form of UIConfig, read: a decoder over yaml-cpp that applies a
// file over the defaults: keys present replace them, keys absent keep them.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/uiconfig.h"
#include "models/uiconfig_fields.h"
#include "models/uiconfig_yaml_scalars.h"
#include "models/yaml_fields.h"

namespace qel {

namespace {

// --- Decoder ------------------------------------------------------------------

// Applies YAML nodes over a record: a null leaves a scalar field as it was
// and empties a list or map; a key the record does not know is ignored; a
// value of the wrong type or a repeated key fails the whole decode.
class Decoder : public YAMLFieldDecoder {
 public:
  void Config(const YAML::Node& n, UIConfig& c) {
    Fields(n, "", [&](std::string_view k, const YAML::Node& v, const std::string& at) {
      uiconfig_fields::ForEachSection(
          [&](const uiconfig_fields::Section& section, auto& field) {
            if (section.key == k) Value(v, field, at);
          },
          c);
    });
  }

 private:
  void Value(const YAML::Node& n, std::string& out, const std::string& at) { Str(n, out, at); }
  void Value(const YAML::Node& n, int64_t& out, const std::string& at) { Int(n, out, at); }
  void Value(const YAML::Node& n, double& out, const std::string& at) { Float(n, out, at); }
  void Value(const YAML::Node& n, bool& out, const std::string& at) { Bool(n, out, at); }
  void Value(const YAML::Node& n, std::optional<bool>& out, const std::string& at) { OptBool(n, out, at); }
  void Value(const YAML::Node& n, std::vector<std::string>& out, const std::string& at) { StrList(n, out, at); }
  void Value(const YAML::Node& n, std::vector<int64_t>& out, const std::string& at) { IntList(n, out, at); }

  // A section: its keys by its field table; keys it does not know are
  // ignored, a null leaves it as it was.
  template <typename S>
  void Value(const YAML::Node& n, S& s, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      uiconfig_fields::ForEachField<S>(
          [&](const uiconfig_fields::FieldInfo& f, auto& field) {
            if (f.key == k) Value(v, field, sub);
          },
          s);
    });
  }

  // The key map and the document entries: a null empties them; an entry
  // is added or replaced per key.
  template <typename V>
  void Value(const YAML::Node& n, std::map<std::string, V>& out, const std::string& at) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if constexpr (std::is_same_v<V, std::string>) {
        std::string value;
        Str(v, value, sub);
        out[std::string(k)] = std::move(value);
      } else {
        Value(v, out[std::string(k)], sub);
      }
    });
  }
};

}  // namespace

Result<UIConfig> DecodeUIConfigYAML(std::string_view text) {
  UIConfig cfg = DefaultUIConfig();
  Decoder d;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    d.Config(doc, cfg);
  } catch (const std::exception& e) {
    return Errorf("decode ui config: %s", e.what());
  }
  if (!d.ok()) return Errorf("decode ui config: %s", d.problem());
  return cfg;
}

}  // namespace qel
