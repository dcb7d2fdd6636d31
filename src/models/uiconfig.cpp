#include "models/uiconfig.h"

#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/pathutil.h"
#include "common/vault_paths.h"
#include "models/uiconfig_fields.h"

namespace qel {

namespace {

// A preference file is small; one past this size is not one of ours and
// reads as the defaults like any other unusable file.
constexpr size_t kMaxUIConfigFileSize = size_t{64} << 20;

// "Does the file exist" as the merge asks it: stat(2), following links.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && CurrentFileSystem().stat(path, &st) == 0;
}

using OJ = nlohmann::ordered_json;
using uiconfig_fields::FieldInfo;
using uiconfig_fields::IsEmpty;
using uiconfig_fields::Omit;

OJ JSONValue(const std::string& s) { return OJ(s); }
OJ JSONValue(int64_t v) { return OJ(v); }
OJ JSONValue(bool v) { return OJ(v); }
// Whole numbers go out without a fraction ("50", not "50.0"), as the
// replies always had them.
OJ JSONValue(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) return OJ(static_cast<int64_t>(v));
  return OJ(v);
}
// An absent optional and an empty list are null.
OJ JSONValue(const std::optional<bool>& v) { return v ? OJ(*v) : OJ(nullptr); }
template <typename T>
OJ JSONValue(const std::vector<T>& list) {
  return list.empty() ? OJ(nullptr) : OJ(list);
}
OJ JSONValue(const std::map<std::string, std::string>& map) {
  OJ o = OJ::object();
  for (const auto& [k, v] : map) o[k] = v;
  return o;
}
template <typename S>
OJ JSONValue(const S& s) {
  OJ o = OJ::object();
  uiconfig_fields::ForEachField<S>(
      [&](const FieldInfo& f, const auto& v) {
        if (f.omit != Omit::kBoth || !IsEmpty(v)) o[std::string(f.key)] = JSONValue(v);
      },
      s);
  return o;
}
OJ JSONValue(const std::map<std::string, DocViewPrefs>& docs) {
  OJ o = OJ::object();
  for (const auto& [path, d] : docs) o[path] = JSONValue(d);
  return o;
}

// Copies the sections of one side whole.
void CopySections(uiconfig_fields::Side side, const UIConfig& from, UIConfig& to) {
  uiconfig_fields::ForEachSection(
      [&](const uiconfig_fields::Section& section, const auto& src, auto& dst) {
        if (section.side == side) dst = src;
      },
      from, to);
}

}  // namespace

GraphPrefs DefaultGraphPrefs() {
  GraphPrefs g;
  g.Days = 0;
  g.Semantic = "auto";
  g.Merge = "0.93";
  g.Gravity = "0.22";
  g.Charge = "-140";
  g.MaxNodes = 500;
  return g;
}

UIConfig DefaultUIConfig() {
  UIConfig c;
  c.Graph = DefaultGraphPrefs();
  return c;
}

void CopyGlobalSections(const UIConfig& from, UIConfig& to) { CopySections(uiconfig_fields::Side::kGlobal, from, to); }

void CopyVaultSections(const UIConfig& from, UIConfig& to) { CopySections(uiconfig_fields::Side::kVault, from, to); }

Result<UIConfig> ReadUIConfigFile(const std::string& path) {
  if (path.empty() || !Exists(path)) return DefaultUIConfig();
  Result<std::string> text = ReadFile(path, kMaxUIConfigFileSize);
  if (!text.ok()) return text.error();
  return DecodeUIConfigYAML(*text);
}

UIConfig LoadUIConfig(const std::string& path) {
  Result<UIConfig> cfg = ReadUIConfigFile(path);
  if (!cfg.ok()) return DefaultUIConfig();
  return std::move(cfg).value();
}

// Written atomically (temporary file in the same folder, fsync, rename)
// rather than in place: a torn write of this file would read as the
// defaults and so drop every preference of its side.
Error SaveUIConfig(const std::string& path, const UIConfig& cfg) {
  if (path.empty()) return Error::New("save ui config: no file path");
  if (Error err = EnsureDir(DirName(path), 0755)) return err;
  return WriteFileAtomic(path, EncodeUIConfigYAML(cfg), 0644);
}

UIConfig MergeUIConfigFiles(const std::string& global_path, const std::string& vault_path) {
  UIConfig cfg = LoadUIConfig(vault_path);
  if (Exists(global_path)) CopyGlobalSections(LoadUIConfig(global_path), cfg);
  return cfg;
}

UIConfig LoadGlobalUIConfigForSave(const std::string& global_path, const std::string& vault_path) {
  if (Exists(global_path)) return LoadUIConfig(global_path);
  UIConfig cfg = DefaultUIConfig();
  cfg.Appearance = LoadUIConfig(vault_path).Appearance;
  return cfg;
}

UIConfig LoadGlobalUIConfigForSave() { return LoadGlobalUIConfigForSave(UIConfigPath(), VaultUIConfigPath()); }

Error SaveSplitUIConfig(const std::string& global_path, const std::string& vault_path, const UIConfig& cfg) {
  UIConfig global = LoadUIConfig(global_path);
  CopyGlobalSections(cfg, global);
  if (Error err = SaveUIConfig(global_path, global)) return err;
  if (vault_path.empty()) return {};
  UIConfig vault = LoadUIConfig(vault_path);
  CopyVaultSections(cfg, vault);
  return SaveUIConfig(vault_path, vault);
}

Error SaveSplitUIConfig(const UIConfig& cfg) { return SaveSplitUIConfig(UIConfigPath(), VaultUIConfigPath(), cfg); }

// Who takes it and in which order: see the header. Never destroyed, so a
// thread still holding it at exit is harmless.
std::shared_mutex& UIConfigMutex() {
  static std::shared_mutex* mu = new std::shared_mutex;
  return *mu;
}

std::string UIConfigToJSON(const UIConfig& c) {
  OJ j = OJ::object();
  uiconfig_fields::ForEachSection(
      [&](const uiconfig_fields::Section& section, const auto& v) {
        if (section.omit != Omit::kBoth || !IsEmpty(v)) j[std::string(section.key)] = JSONValue(v);
      },
      c);
  return DumpJSON(j);
}

}  // namespace qel
