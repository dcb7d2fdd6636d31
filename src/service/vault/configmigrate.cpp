/*
 * Copies settings from the current vault's .qel folder into the global files, in three steps that
 * share nothing but what is on disk. Stored keys in the global AI file are handled first, then
 * that file is seeded if absent, then the preferences. Each step returns early when it has nothing
 * to do, and none reports to the next. What the global file already holds decides whether a vault
 * may still contribute, so later vaults do not replace earlier choices.
 */
#include "service/vault/configmigrate.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/vault_paths.h"
#include "models/aiconfig.h"
#include "models/uiconfig.h"
#include "service/ai/aiclient.h"

namespace qel {

namespace {

void protectGlobalAIConfig() {
  const std::string global = aiConfigPath();
  Result<bool> exists = fileExists(global);
  if (!exists.ok() || !*exists) return;
  // Loading rewrites the file when a key was still stored in an old form.
  Result<AIConfig> cfg = LoadAIConfig(global);
  if (!cfg.ok()) QLOG("[boot] config migrate: protect global ai_config: %v", cfg.error());
}

void migrateAIConfigToGlobal() {
  const std::string local = VaultAIConfigPath();
  if (local.empty()) return;
  Result<bool> local_exists = fileExists(local);
  if (!local_exists.ok() || !*local_exists) return;
  // Loaded before the global file is looked at, so an old-form key in the vault's copy is
  // rewritten even when nothing gets seeded.
  Result<AIConfig> cfg = LoadAIConfig(local);
  if (!cfg.ok()) {
    QLOG("[boot] config migrate: load local ai_config: %v", cfg.error());
    return;
  }
  // A global file saved without usable keys would still exist, and its existence would stop a
  // later vault from seeding a working one.
  if (cfg->HasUnavailableSecrets()) {
    QLOG("[boot] config migrate: local credentials unavailable on this device");
    return;
  }
  const std::string global = aiConfigPath();
  Result<bool> global_exists = fileExists(global);
  // A failed stat is not taken as absence, since saving then could replace a global file that is
  // there but cannot be inspected.
  if (!global_exists.ok()) {
    QLOG("[boot] config migrate: stat global ai_config: %v", global_exists.error());
    return;
  }
  if (*global_exists) return;
  if (Error err = SaveAIConfig(global, *cfg)) {
    QLOG("[boot] config migrate: write global ai_config: %v", err);
    return;
  }
  QLOG("[boot] config migrate: seeded global ai_config from %s", local);
}

// Holds the preferences lock while the global file is read and written, so
// a save by the setup screen or the preferences API cannot come between.
void migrateUIConfigToGlobal() {
  const std::string global = UIConfigPath();
  const std::string local = VaultUIConfigPath();
  std::unique_lock<std::shared_mutex> lock(UIConfigMutex());
  Result<bool> global_exists = fileExists(global);
  if (!global_exists.ok()) {
    QLOG("[boot] config migrate: stat global ui_config: %v", global_exists.error());
    return;
  }
  Result<bool> local_exists = local.empty() ? Result<bool>(false) : fileExists(local);
  const bool have_local = local_exists.ok() && *local_exists;
  if (*global_exists) {
    UIConfig cfg = LoadUIConfig(global);
    // Only a file with a language and an untouched look is filled in: en-US with the default
    // Appearance takes the vault's sepia and keeps en-US. A file seeded below has an empty Locale,
    // so later opens stop here.
    if (cfg.Locale.empty() || !(cfg.Appearance == AppearancePrefs{}) || !have_local) return;
    cfg.Appearance = LoadUIConfig(local).Appearance;
    if (Error err = SaveUIConfig(global, cfg)) {
      QLOG("[boot] config migrate: merge legacy appearance: %v", err);
    }
    return;
  }
  if (!have_local) return;
  // Starting from the defaults keeps the vault's locale and pane widths out of the global file.
  UIConfig cfg = DefaultUIConfig();
  cfg.Appearance = LoadUIConfig(local).Appearance;
  if (Error err = SaveUIConfig(global, cfg)) {
    QLOG("[boot] config migrate: write global ui_config: %v", err);
    return;
  }
  QLOG("[boot] config migrate: seeded global appearance from %s", local);
}

}  // namespace

Result<bool> fileExists(const std::string& path) {
  struct stat st;
  const int r = CurrentFileSystem().stat(path, &st);
  if (r == 0) return true;
  // Errors come back as negated errno values. Only ENOENT means absent; a path below a regular
  // file gives ENOTDIR and is reported as an error.
  if (r == -ENOENT) return false;
  return ErrnoError("stat " + path, -r);
}

void MigrateConfigToGlobal() {
  protectGlobalAIConfig();
  migrateAIConfigToGlobal();
  migrateUIConfigToGlobal();
}

}  // namespace qel
