/*
 * Answers which vault is open, lists, forgets and renames known vaults, and opens or creates one
 * by its folder. Bodies that carry a path pass through BindVaultPathBody, which yields either an
 * absolute root or a finished refusal. The open and sample routes then meet in OpenVaultAtRoot,
 * which decides by what is open now, whether the target is locked and what the desktop settings
 * say. The route for a first vault opens directly and refuses while one is open. Both ways share
 * the check on where the folder lies.
 */
#include "controller/setup.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "common/locale.h"
#include "common/pathutil.h"
#include "common/recent_vaults.h"
#include "common/samplevault.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "controller/reply.h"
#include "localize/message.h"
#include "localize/translate.h"
#include "models/uiconfig.h"
#include "service/vault/sample_seed.h"
#include "service/vault/vault_place.h"
#include "service/vault/vaultswitch.h"

namespace qel {

// Empty until assigned. Calling an empty std::function throws, so a hook has to be tested before
// it is called.
std::function<Error(const std::string& root)> OpenVaultWindowHook;
std::function<Error(const std::string& root)> FocusVaultWindowHook;
std::function<void()> BeforeVaultSwitchHook;
std::function<void()> AfterVaultSwitchHook;
std::function<void(const std::string& locale)> LocaleChangedHook;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Counted in code points, not bytes, so a name in Chinese may be as long as one in English.
constexpr size_t kMaxVaultNameRunes = 60;

// A fixed text of the locale route.
constexpr char kUnsupportedLocale[] = "Unsupported locale";

// The last element of a path as written, trailing separators ignored.
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b//" has become "/a/b" by now and gives "b". The loop leaves a lone "/" standing, which
  // gives an empty element.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The body {path, name} of the rename, vault and open routes with its path
// trimmed and cleaned, or the refusal to send (a relative path is refused).
struct VaultPathBody {
  std::string root;  // absolute
  std::string name;  // as sent
  // When set, the caller must send it and leave root alone, which is still empty.
  std::optional<Response> refusal;
};

VaultPathBody BindVaultPathBody(const Request& req) {
  VaultPathBody out;
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  std::string path;
  // The shape is tested first, so BindText is only handed an object.
  if (body.is_discarded() || !body.is_object() || !BindText(body, "path", path) || !BindText(body, "name", out.name)) {
    out.refusal = MessageReply(req, 400, "api.error.provide_a_vault_path_7a746c");
    return out;
  }
  // A view into path, which therefore has to stay unchanged until AbsPath has read it.
  const std::string_view trimmed = utf8::TrimSpace(path);
  if (trimmed.empty()) {
    out.refusal = MessageReply(req, 400, "api.error.provide_a_vault_path_7a746c");
    return out;
  }
  // "x/.." would name (and, when opened, lock and fill) the parent folder;
  // "." the working folder.
  const std::string_view last = LastElement(trimmed);
  // Tested on the text as sent, because cleaning would dissolve the dots and hide them. Only the
  // last element counts: "/a/.." is refused, while "/a/../b" goes on.
  if (last == "." || last == "..") {
    out.refusal = MessageReply(req, 400, "api.error.a_vault_folder_cannot_be_named_or_2e0c5f");
    return out;
  }
  // A relative path would name a folder of the server's working folder,
  // which is nobody's choice of vault.
  if (trimmed.front() != '/') {
    out.refusal = MessageReply(req, 400, "api.error.a_vault_path_must_be_absolute_38a4be");
    return out;
  }
  Result<std::string> abs = AbsPath(trimmed);
  if (!abs.ok()) {
    out.refusal = MessageReply(req, 400, "api.error.invalid_path_226a29");
    return out;
  }
  out.root = std::move(*abs);
  return out;
}

// The display-name locale of this request, computed once per reply.
std::string DisplayLocale(const Request& req) {
  std::string locale = SavedLocale();
  if (locale.empty()) locale = req.Header("Accept-Language");
  if (locale.empty()) locale = SystemLocale();
  // Applied to whichever source answered, so the raw header and the system's value are brought
  // into the same form as the saved one.
  return NormalizeLocale(locale);
}

// Whether an open of another vault should start a new program instance.
bool OpenVaultInNewWindow() {
  // Without the hook the configuration is not even read. A true result thus also means that the
  // hook is set, which OpenVaultAtRoot relies on when it calls it.
  if (!OpenVaultWindowHook) return false;
  // A shared lock is enough for reading, and it is released on return, before a window is started.
  std::shared_lock<std::shared_mutex> lock(UIConfigMutex());
  return LoadUIConfig(UIConfigPath()).Desktop.OpenVaultInNewWindow;
}

// A success reply of openVaultAt: `fields`, plus `created` when given.
Response OpenedReply(ojson fields, std::optional<bool> created) {
  // Only the sample route knows whether the folder was newly laid down; for the plain open route
  // the key is left out of the reply.
  if (created) fields["created"] = *created;
  return JSON(200, fields);
}

// The refusal of a root that may not become a vault beside the open one
// `current` (service/vault/vault_place.h); nothing when it may, or when it
// is the open vault (*same then).
std::optional<Response> RefuseVaultPlace(const Request& req, const std::string& root, const std::string& current,
                                         bool* same = nullptr) {
  // 400 marks a folder that is unfit in itself, 409 one that only clashes with the vault open at
  // the moment.
  switch (CheckVaultPlace(root, current)) {
    case VaultPlace::kUnderProc:
      return MessageReply(req, 400, "api.error.a_system_folder_under_proc_cannot_be_opened_as_a_010c4c");
    case VaultPlace::kInsideOpen:
      return MessageReply(req, 409, "api.error.this_folder_lies_inside_the_open_vault_and_canno_43eff9");
    case VaultPlace::kHoldsOpen:
      return MessageReply(req, 409, "api.error.this_folder_holds_the_open_vault_and_cannot_be_o_371277");
    case VaultPlace::kOpenVault:
      // A caller that passes no pointer gets the same answer as for a free folder.
      if (same != nullptr) *same = true;
      return std::nullopt;
    case VaultPlace::kFree:
      return std::nullopt;
  }
  return std::nullopt;
}

// Opens the vault at the absolute `root` for this request, whatever is open
// now: see the outcomes in setup.h.
Response OpenVaultAtRoot(const Request& req, const std::string& root, std::optional<bool> created) {
  // Read once, so that the place check and the branches below judge by the same vault even if
  // another request switches meanwhile.
  const std::string current = VaultRoot();
  bool same = false;
  if (std::optional<Response> refused = RefuseVaultPlace(req, root, current, &same)) return std::move(*refused);
  if (current.empty()) {
    if (Error err = OpenVaultAt(root)) {
      if (IsError(err, ErrVaultAlreadyOpen)) {
        return MessageReply(req, 409, "api.error.this_vault_is_open_in_another_process_bca47e");
      }
      // No vault was open when current was read, but another request can open one before
      // OpenVaultAt gets its turn.
      if (IsError(err, ErrAnotherVaultOpen)) {
        return MessageReply(req, 409, "api.error.the_other_request_has_just_opened_another_databa_a77c56");
      }
      return DetailReply(req, 500, "api.error.could_not_initialize_the_vault_5e25d3", err);
    }
    return OpenedReply({{"vault", root}, {"opened", true}}, created);
  }

  // Equal text or the verdict of the place check is enough. Answering here keeps a repeated open
  // from switching to the vault that is already open.
  if (root == current || same) {
    return OpenedReply({{"opened", false}, {"message", SuccessText(req, "api.vault.already_open")}}, created);
  }

  // Comes before the new window and the switch, since neither should be tried on a vault that is
  // held elsewhere. Only a hook that reports success counts as an open; otherwise the answer is
  // 409.
  if (VaultLocked(root)) {
    if (FocusVaultWindowHook && FocusVaultWindowHook(root).ok()) {
      RecordVaultUse(root);
      return OpenedReply({{"opened", true}, {"message", SuccessText(req, "api.vault.switched_to_window")}}, created);
    }
    return MessageReply(req, 409, "api.error.the_database_has_been_opened_in_other_windows_pr_3b1745");
  }

  // Reached only for a target that is neither open here nor found locked. The hook needs no test
  // of its own, as OpenVaultInNewWindow returns true only when it is set.
  if (OpenVaultInNewWindow()) {
    RecordVaultUse(root);
    if (Error err = OpenVaultWindowHook(root)) {
      return DetailReply(req, 500, "api.error.failed_to_open_new_window_ec5e13", err);
    }
    return OpenedReply({{"opened", true}}, created);
  }

  // Runs before the outcome is known, so it must also suit a switch that then fails; the hook
  // after the switch runs only on success.
  if (BeforeVaultSwitchHook) BeforeVaultSwitchHook();
  if (Error err = SwitchVault(root)) {
    // The lock test above can be out of date by now: another process may have taken the vault in
    // between.
    if (IsError(err, ErrVaultAlreadyOpen)) {
      return MessageReply(req, 409, "api.error.the_database_has_been_opened_in_other_processes_d0cb25");
    }
    return DetailReply(req, 500, "api.error.could_not_open_the_vault_100fbb", err);
  }
  if (AfterVaultSwitchHook) AfterVaultSwitchHook();
  // "switched" tells the page that this process itself now serves another vault, unlike the
  // replies for another window.
  return OpenedReply({{"opened", true}, {"switched", true}, {"vault", root}}, created);
}

}  // namespace

// Works through the name one code point at a time and copies the original bytes of those it keeps,
// so a tab, "My", U+0001 and "Vault" become "MyVault". The loop relies on DecodeRune reporting at
// least one byte for text that is not empty.
std::string SanitizeVaultName(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  while (!name.empty()) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(name, &len);
    const bool control = r <= 0x1F || (r >= 0x7F && r <= 0x9F);
    if (!control) kept.append(name.substr(0, len));
    name.remove_prefix(len);
  }
  std::string out(utf8::TrimSpace(kept));
  if (utf8::RuneCount(out) > kMaxVaultNameRunes) {
    // The cut can fall right after a space: 59 letters, a space and more text are cut to 60 code
    // points, and trimming then leaves 59.
    out = std::string(utf8::TrimSpace(utf8::TruncateRunes(out, kMaxVaultNameRunes)));
  }
  return out;
}

std::string SetupVaultDisplayName(const Request& req, std::string_view root) {
  if (root.empty()) return {};
  return VaultLocalizedDisplayName(root, DisplayLocale(req));
}

Response HandleGetSetupStatus(const Request& req) {
  // Holding the snapshot keeps the reference root valid and makes the fields taken from it
  // describe one vault, even if another request switches during the reply.
  const std::shared_ptr<const VaultSnapshot> vault = CurrentVault();
  const std::string& root = vault->paths.VaultRoot;
  const std::string sample_locale = SampleVaultLocale(root);
  const FailedVault failed = FailedStartupVault();
  return JSON(200, ojson{
                       {"configured", !root.empty()},
                       {"vault", root},
                       {"vault_name", SetupVaultDisplayName(req, root)},
                       {"blocked_vault", BlockedVault()},
                       {"sample", !sample_locale.empty()},
                       {"sample_locale", sample_locale},
                       // The start-up vault that could not be opened, and why.
                       {"failed_vault", failed.root},
                       {"failed_reason", Translate(LocaleOf(req), failed.reason)},
                   });
}

Response HandleOpenSampleVault(const Request& req, const std::map<std::string, FileTree>& samples) {
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  std::string locale;
  bool reuse = false;
  // The locale must match one of the two constants exactly; it is not normalized, so "en" is
  // refused.
  if (body.is_discarded() || !body.is_object() || !BindText(body, "locale", locale) ||
      !BindBool(body, "reuse_open_sample", reuse) || (locale != kLocaleZh && locale != kLocaleEn)) {
    return ErrorReply(400, kUnsupportedLocale);
  }
  // Any open sample satisfies this, whatever its language: with the English one open, a request
  // for "zh-CN" still gets the English one back. The locale sent matters only when no sample is
  // open.
  if (reuse) {
    const std::string current = VaultRoot();
    if (!SampleVaultLocale(current).empty()) {
      return JSON(200, ojson{{"vault", current}, {"opened", false}});
    }
  }
  static const FileTree kNoTree;
  auto tree = samples.find(locale);
  // A locale without a tree is passed on as an empty tree. Both arms are constant objects that
  // outlive the call, so no tree is copied.
  Result<EnsuredSample> sample = EnsureSampleVaultForLocale(locale, tree == samples.end() ? kNoTree : tree->second);
  if (!sample.ok()) return ErrorReply(500, sample.error().message());
  if (Error err = NameSampleVault(*sample, locale)) return ErrorReply(500, err.message());
  // The sample gets no shortcut: it passes the same place and lock checks as any other folder,
  // with seeded reported as "created".
  return OpenVaultAtRoot(req, sample->root, sample->seeded);
}

Handler OpenSampleVaultHandler(std::map<std::string, FileTree> samples) {
  // Copies of the handler share this one set of trees, which lives as long as the last of them.
  // Being constant, it can be read by several requests at once.
  auto trees = std::make_shared<const std::map<std::string, FileTree>>(std::move(samples));
  return [trees](const Request& req) { return HandleOpenSampleVault(req, *trees); };
}

Response HandleGetRecentVaults(const Request& req) {
  Result<std::vector<RecentVault>> list = RecentVaults();
  if (!list.ok()) {
    Response res = MessageReply(req, 500, "api.error.could_not_load_recent_vaults_d4927d");
    // The reason goes into the reply's log field, while the client gets only the general message.
    res.log_error = list.error().message();
    return res;
  }
  const std::string locale = DisplayLocale(req);
  ojson rows = ojson::array();
  for (const RecentVault& v : *list) {
    ojson row{{"path", v.path}, {"last_opened", v.last_opened}, {"name", VaultLocalizedDisplayName(v.path, locale)}};
    // The key is present only for samples, so its absence marks an ordinary vault.
    if (std::string sample = SampleVaultLocale(v.path); !sample.empty()) row["sample_locale"] = sample;
    rows.push_back(std::move(row));
  }
  return JSON(200, ojson{{"vaults", std::move(rows)}});
}

Response HandleForgetRecentVault(const Request& req) {
  // Not made absolute or cleaned, unlike the paths of the other routes, so the text has to be the
  // path as the list shows it.
  const std::string path(utf8::TrimSpace(req.Query("path")));
  if (path.empty()) return MessageReply(req, 400, "api.error.missing_path_parameter_2d3932");
  if (Error err = ForgetVault(path)) {
    Response res = MessageReply(req, 500, "api.error.could_not_remove_f1e2ee");
    res.log_error = err.message();
    return res;
  }
  return JSON(200, json{{"message", SuccessText(req, "api.vault.removed")}});
}

Response HandleRenameVaultAlias(const Request& req) {
  VaultPathBody body = BindVaultPathBody(req);
  if (body.refusal) return std::move(*body.refusal);
  // The cleaned name can be empty, for example when only spaces were sent.
  if (Error err = SetVaultName(body.root, SanitizeVaultName(body.name))) {
    Response res = MessageReply(req, 500, "api.error.could_not_rename_1664ff");
    res.log_error = err.message();
    return res;
  }
  // Looked up again after saving, so the page gets the name now shown, which may differ from the
  // one sent.
  return JSON(200, json{{"name", SetupVaultDisplayName(req, body.root)}});
}

Response HandleSetupVault(const Request& req) {
  // Tested before the body is read, so an open vault gives 409 even when the body is malformed.
  if (!VaultRoot().empty()) {
    return MessageReply(req, 409, "api.error.repository_configured_switch_the_warehouse_open_e7101a");
  }
  VaultPathBody body = BindVaultPathBody(req);
  if (body.refusal) return std::move(*body.refusal);
  if (std::optional<Response> refused = RefuseVaultPlace(req, body.root, VaultRoot())) return std::move(*refused);
  if (Error err = OpenVaultAt(body.root)) {
    if (IsError(err, ErrVaultAlreadyOpen)) {
      return MessageReply(req, 409, "api.error.this_vault_is_open_in_another_process_bca47e");
    }
    // Another request opened a vault after the test at the top; the client gets the same answer as
    // if that test had caught it.
    if (IsError(err, ErrAnotherVaultOpen)) {
      return MessageReply(req, 409, "api.error.repository_configured_switch_the_warehouse_open_e7101a");
    }
    return DetailReply(req, 500, "api.error.could_not_initialize_the_vault_5e25d3", err);
  }
  return JSON(200, json{{"vault", body.root}});
}

Response HandleOpenVault(const Request& req) {
  VaultPathBody body = BindVaultPathBody(req);
  if (body.refusal) return std::move(*body.refusal);
  return OpenVaultAtRoot(req, body.root, std::nullopt);
}

}  // namespace qel
