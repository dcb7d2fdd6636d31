#include "models/aiconfig.h"

#include <functional>
#include <utility>

#include "common/fileio.h"
#include "common/localsecret.h"

namespace qel {

namespace {

// Far above any real configuration; a larger file is not one.
constexpr size_t kAIConfigReadLimit = 4 << 20;

// yaml-cpp throws on bad input; the error becomes a value here.
Result<YAML::Node> ParseYAML(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Errorf("parse ai config: %s", e.what());
  }
}

// Calls fn(name, node holding the value) for every stored key value: each
// mapping entry of `keys` with a `key` member, then `api_key`, then
// `vision_api_key`.
void ForEachSecret(YAML::Node& doc, const std::function<void(const std::string&, YAML::Node)>& fn) {
  // Lookups through a const view never add a missing member.
  const YAML::Node& view = doc;
  YAML::Node keys = view["keys"];
  if (keys && keys.IsSequence()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const YAML::Node entry = keys[i];
      if (!entry.IsMap() || !entry["key"]) continue;
      std::string id = entry["id"] && entry["id"].IsScalar() ? entry["id"].Scalar() : "";
      fn("key:" + id, entry["key"]);
    }
  }
  for (const char* name : {"api_key", "vision_api_key"}) {
    if (view[name]) fn(name, view[name]);
  }
}

std::string Emit(const YAML::Node& doc) {
  YAML::Emitter out;
  out << doc;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace

Result<AIConfig> LoadAIConfig(const std::string& path) {
  Result<std::string> text = ReadFile(path, kAIConfigReadLimit);
  if (!text.ok()) {
    if (IsError(text.error(), kErrNotExist)) return AIConfig{YAML::Node(YAML::NodeType::Map), {}};
    return text.error();
  }
  Result<YAML::Node> doc = ParseYAML(*text);
  if (!doc.ok() || !doc->IsMap()) return AIConfig{YAML::Node(YAML::NodeType::Map), {}};
  AIConfig cfg{YAML::Clone(*doc), {}};
  bool resave = false;
  ForEachSecret(cfg.doc, [&](const std::string& name, YAML::Node value) {
    if (!value.IsScalar() || value.Scalar().empty()) return;
    const std::string stored = value.Scalar();
    if (!stored.starts_with("enc:")) {
      resave = true;  // an older file's plain key: sealed below
      return;
    }
    Result<std::string> plain = OpenLocalSecret(stored, kAIKeySecretPurpose);
    if (plain.ok()) {
      value = *plain;
    } else {
      cfg.locked[name] = stored;
      value = "";
    }
  });
  if (resave) {
    if (Error err = SaveAIConfig(path, cfg)) return err;
  }
  return cfg;
}

Error SaveAIConfig(const std::string& path, const AIConfig& cfg) {
  YAML::Node doc = YAML::Clone(cfg.doc);
  Error err;
  ForEachSecret(doc, [&](const std::string& name, YAML::Node value) {
    if (err || !value.IsScalar()) return;
    auto locked = cfg.locked.find(name);
    if (value.Scalar().empty() && locked != cfg.locked.end() && !locked->second.empty()) {
      value = locked->second;
      return;
    }
    Result<std::string> sealed = SealLocalSecret(value.Scalar(), kAIKeySecretPurpose);
    if (!sealed.ok()) {
      err = sealed.error();
      return;
    }
    value = *sealed;
  });
  if (err) return err;
  return WritePrivateFile(path, Emit(doc));
}

Error ClearAISecrets(const std::string& path) {
  Result<std::string> text = ReadFile(path, kAIConfigReadLimit);
  if (!text.ok()) return IsError(text.error(), kErrNotExist) ? Error() : text.error();
  Result<YAML::Node> doc = ParseYAML(*text);
  if (!doc.ok()) return doc.error();
  if (doc->IsNull()) return Error();
  if (!doc->IsMap()) return Errorf("parse ai config %s: not a mapping", path);
  YAML::Node map = *doc;
  map.remove("api_key");
  map.remove("vision_api_key");
  const YAML::Node& view = map;
  YAML::Node keys = view["keys"];
  if (keys && keys.IsSequence()) {
    for (YAML::Node entry : keys) {
      if (entry.IsMap()) entry.remove("key");
    }
  }
  return WritePrivateFile(path, Emit(map));
}

}  // namespace qel
