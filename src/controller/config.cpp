/*
 * Serves the interface preferences, which are split between one global file and a file in the open
 * vault. A read merges the two files, while a save loads a record, changes it in memory and writes
 * it back. The load and the save that follows it sit under one exclusive lock on UIConfigMutex(),
 * so two requests cannot overwrite each other's changes. A change of language is announced through
 * LocaleChangedHook once it is stored.
 */
#include "controller/config.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "common/locale.h"
#include "common/logger.h"
#include "common/vault_paths.h"
#include "controller/reply.h"
#include "controller/setup.h"
#include "localize/message.h"
#include "models/uiconfig.h"
#include "service/assistant/chat_links.h"
#include "service/documents/docpath.h"
#include "service/vault/uiconfig_normalize.h"

namespace qel {

namespace {

using json = nlohmann::json;

Response SaveFailed(const Request& req, const Error& err) {
  return ErrorReply(500, Message(LocaleOf(req), "api.error.could_not_save_settings_83498c"), err.message());
}

// The record as the API sends it.
Response RecordReply(const UIConfig& cfg) { return Text(200, UIConfigToJSON(cfg), kJSONContentType); }

}  // namespace

Response HandleGetUIConfig(const Request&) {
  const std::shared_ptr<const VaultSnapshot> vault = CurrentVault();
  const std::string vault_file = VaultUIConfigPath();
  std::shared_lock<std::shared_mutex> lock(UIConfigMutex());
  UIConfig cfg = MergeUIConfigFiles(UIConfigPath(), vault_file);
  // The link is cleared in the merged copy alone, so it shows again once its target is back. An
  // empty link skips the lookup.
  if (!cfg.Chat.Doc.empty() && !ChatLinkExists(vault->paths, cfg.Chat.Doc)) {
    QLOG("[uiconfig] dropping linked doc missing from this vault: %s", cfg.Chat.Doc);
    cfg.Chat.Doc.clear();
  }
  return RecordReply(cfg);
}

Response HandleSaveUIConfig(const Request& req) {
  Result<UIConfigUpdate> update = ParseUIConfigUpdate(req.body);
  if (!update.ok()) {
    return ErrorReply(400, Message(LocaleOf(req), "api.error.invalid_request_3e64ed"), update.error().message());
  }
  // The vault is read once, so one request never writes two vaults' files.
  const std::string global_file = UIConfigPath();
  const std::string vault_file = VaultUIConfigPath();
  std::unique_lock<std::shared_mutex> lock(UIConfigMutex());

  if (update->HasGlobalPart()) {
    // The vault's file is passed as well because the first global save starts from the look stored
    // in the vault.
    UIConfig global = LoadGlobalUIConfigForSave(global_file, vault_file);
    // A refused value returns before either file is written, so
    // {"locale":"en","graph":{"days":30}} changes nothing.
    if (Error err = ApplyGlobalUpdate(global, *update)) return ErrorReply(400, err.message());
    if (Error err = SaveUIConfig(global_file, global)) return SaveFailed(req, err);
    // Runs with the mutex still held: a hook that locks UIConfigMutex() itself would deadlock.
    if (update->Locale && LocaleChangedHook) LocaleChangedHook(*update->Locale);
  }

  if (update->HasVaultPart()) {
    UIConfig vault = LoadUIConfig(vault_file);
    ApplyVaultUpdate(vault, *update, SafeRelPath);
    // An empty path leaves no file to write, so it becomes an error and a 500.
    Error err = vault_file.empty() ? Error::New("no vault is open") : SaveUIConfig(vault_file, vault);
    if (err) return SaveFailed(req, err);
  }

  return RecordReply(MergeUIConfigFiles(global_file, vault_file));
}

Response HandleSaveLocale(const Request& req) {
  Result<std::string> locale = ParseLocaleRequest(req.body);
  if (!locale.ok()) return ErrorReply(400, locale.error().message());
  const std::string global_file = UIConfigPath();
  std::unique_lock<std::shared_mutex> lock(UIConfigMutex());
  UIConfig global = LoadGlobalUIConfigForSave(global_file, VaultUIConfigPath());
  const std::string previous = global.Locale;
  global.Locale = *locale;
  if (Error err = SaveUIConfig(global_file, global)) {
    QLOG("[locale] could not save preference (locale=%s): %v", *locale, err);
    return SaveFailed(req, err);
  }
  if (LocaleChangedHook) LocaleChangedHook(*locale);
  QLOG("[locale] preference saved (from=%s, to=%s)", previous, *locale);
  return JSON(200, json{{"locale", *locale}});
}

void PersistStartupLanguage(std::string_view lang) {
  if (lang.empty()) return;
  const std::string global_file = UIConfigPath();
  std::unique_lock<std::shared_mutex> lock(UIConfigMutex());
  UIConfig global = LoadUIConfig(global_file);
  // Tested under the same exclusive lock as the save, so a language that a route stores just
  // before is seen and kept.
  if (!global.Locale.empty()) return;
  global.Locale = NormalizeLocale(lang);
  if (Error err = SaveUIConfig(global_file, global)) {
    QLOG("[locale] could not persist installer language: %v", err);
  }
}

}  // namespace qel
