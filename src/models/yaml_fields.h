// The shared part of the decoders of our YAML files (ui_config.yml,
// ai_config.yml): a record is filled from yaml-cpp nodes, a field at a
// time. A null leaves a text as it was and empties a list;
// a value of the wrong type or a repeated key records the first problem and
// stops the decode. A file's decoder derives from this for its helpers.
#ifndef QEL_MODELS_YAML_FIELDS_H_
#define QEL_MODELS_YAML_FIELDS_H_

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/uiconfig_yaml_scalars.h"

namespace qel {

class YAMLFieldDecoder {
 public:
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

 protected:
  using Resolved = uiconfig_internal::Resolved;
  using FieldFn = std::function<void(std::string_view key, const YAML::Node& value, const std::string& at)>;

  void Fail(const std::string& at, std::string_view what) {
    if (problem_.empty()) problem_ = (at.empty() ? std::string("document") : at) + ": " + std::string(what);
  }

  // A scalar's meaning: quoted scalars (and !!str) are strings, plain ones
  // resolve by their text.
  static Resolved Meaning(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Resolved{};
    return uiconfig_internal::ResolvePlain(n.Scalar());
  }

  // Calls fn for each entry of a mapping, after checking that no key
  // repeats. A null node is an empty mapping.
  void Fields(const YAML::Node& n, const std::string& at, const FieldFn& fn) {
    if (!ok() || n.IsNull()) return;
    if (!n.IsMap()) return Fail(at, "not a mapping");
    std::set<std::string> seen;
    for (const auto& entry : n) {
      if (entry.first.IsNull()) continue;
      if (!entry.first.IsScalar()) return Fail(at, "key is not a scalar");
      const std::string& key = entry.first.Scalar();
      if (!seen.insert(key).second) return Fail(at, "key \"" + key + "\" repeats");
      fn(key, entry.second, at.empty() ? key : at + "." + key);
      if (!ok()) return;
    }
  }

  void Str(const YAML::Node& n, std::string& out, const std::string& at) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Fail(at, "not a text");
    out = n.Scalar();
  }

  // true/false, and for a boolean field also the YAML 1.1 words (yes, on,
  // off, ...), quoted or not.
  bool BoolValue(const YAML::Node& n, bool& out, const std::string& at) {
    if (n.IsScalar()) {
      Resolved r = Meaning(n);
      if (r.kind == Resolved::kBool) {
        out = r.b;
        return true;
      }
      if (uiconfig_internal::IsOldBool(n.Scalar())) {
        out = uiconfig_internal::OldBoolValue(n.Scalar());
        return true;
      }
    }
    Fail(at, "not a boolean");
    return false;
  }
  void Bool(const YAML::Node& n, bool& out, const std::string& at) {
    if (n.IsNull()) return;
    BoolValue(n, out, at);
  }
  void OptBool(const YAML::Node& n, std::optional<bool>& out, const std::string& at) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    bool v = false;
    if (BoolValue(n, v, at)) out = v;
  }

  // Integers; a float is cut towards zero.
  bool IntValue(const YAML::Node& n, int64_t& out, const std::string& at) {
    if (!n.IsScalar()) {
      Fail(at, "not an integer");
      return false;
    }
    Resolved r = Meaning(n);
    if (r.kind == Resolved::kInt) {
      out = r.i;
      return true;
    }
    // -2^63 <= f < 2^63
    if (r.kind == Resolved::kFloat && r.f >= -9223372036854775808.0 && r.f < 9223372036854775808.0) {
      out = static_cast<int64_t>(r.f);
      return true;
    }
    Fail(at, "not an integer");
    return false;
  }
  void Int(const YAML::Node& n, int64_t& out, const std::string& at) {
    if (n.IsNull()) return;
    IntValue(n, out, at);
  }

  void Float(const YAML::Node& n, double& out, const std::string& at) {
    if (n.IsNull()) return;
    Resolved r = n.IsScalar() ? Meaning(n) : Resolved{};
    if (r.kind == Resolved::kInt) {
      out = static_cast<double>(r.i);
    } else if (r.kind == Resolved::kFloat) {
      out = r.f;
    } else {
      Fail(at, "not a number");
    }
  }

  void IntList(const YAML::Node& n, std::vector<int64_t>& out, const std::string& at) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(at, "not a list");
    std::vector<int64_t> list;
    for (const auto& item : n) {
      if (item.IsNull()) continue;
      int64_t v = 0;
      if (!IntValue(item, v, at)) return;
      list.push_back(v);
    }
    out = std::move(list);
  }

  // Lists replace what was there; null items are skipped.
  void StrList(const YAML::Node& n, std::vector<std::string>& out, const std::string& at) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(at, "not a list");
    std::vector<std::string> list;
    for (const auto& item : n) {
      if (item.IsNull()) continue;
      if (!item.IsScalar()) return Fail(at, "item is not a text");
      list.push_back(item.Scalar());
    }
    out = std::move(list);
  }

 private:
  std::string problem_;
};

}  // namespace qel

#endif  // QEL_MODELS_YAML_FIELDS_H_
