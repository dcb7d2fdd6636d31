/*
 * Asks the desktop to show a vault file or the vault folder by starting helper programs detached.
 * For a file, the path is checked against the vault first, then turned into a URI for a D-Bus
 * call, with opening the parent folder as the fallback. The returned error covers checks and
 * starting a helper; how the D-Bus helper ends is seen later, in a callback.
 */
#include "service/documents/reveal.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "localize/catalog.h"
#include "service/documents/docpath.h"
#include "service/documents/openfile.h"

namespace qel {

namespace {

Error StartFailed(std::string_view cmd, const Error& err) {
  QLOG("[reveal] start file manager failed: cmd=%s err=%v", cmd, err);
  return catalog::Errorf("service.error.failed_to_start_file_manager_w_fba43a", err);
}

}  // namespace

std::string FileURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so that bytes of 0x80 and above stay valid for isalnum and index kHex correctly.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // High four bits first: a space, 0x20, gives "%20".
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

Error RevealInFileManager(const VaultSession& session, std::string_view rel_path) {
  Result<std::string> rel = SafeRelPath(rel_path);
  if (!rel.ok()) return rel.error();
  if (!session.vault) return catalog::Errorf("service.error.file_does_not_exist_s_a1663a", *rel);
  // The file manager is shown only what lies inside the vault.
  Result<VaultPath> checked = CheckVaultPath(session, rel_path);
  if (!checked.ok()) return checked.error();
  const std::string& full = checked->full;
  // A path can pass the check with nothing there; a zero mode marks that.
  if (checked->st.st_mode == 0) return catalog::Errorf("service.error.file_does_not_exist_s_a1663a", *rel);
  // The file manager selects the item; when none answers on the session
  // bus, its folder is opened instead.
  const std::string folder = DirName(full);
  // dbus-send splits array items at commas; FileURI writes a comma as %2C, so the path stays one
  // item. --print-reply makes it wait for the answer, which its exit status then reflects.
  Error err = StartDetached({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                             "--type=method_call", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1.ShowItems", "array:string:" + FileURI(full), "string:"},
                            [folder](int status) {
                              if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
                              // A failure here can only be logged, as the caller's result does not
                              // depend on it.
                              if (Error e = StartDetached({"xdg-open", folder})) {
                                QLOG("[reveal] start file manager failed: cmd=%s err=%v", "xdg-open", e);
                              }
                            });
  // Set only when dbus-send could not be started, so the callback's fallback does not cover it.
  if (err) {
    if (Error e = StartDetached({"xdg-open", folder})) return StartFailed("xdg-open", e);
  }
  QLOG("[reveal] file manager opened: cmd=%s", err ? "xdg-open" : "dbus-send");
  return Error();
}

Error RevealVaultDir(const VaultSession& session) {
  const std::string root = session.vault ? session.vault->paths.VaultRoot : "";
  if (root.empty()) return catalog::NewError("service.error.no_repository_opened_yet_b9a4f8");
  struct stat st;
  if (CurrentFileSystem().stat(root, &st) != 0) {
    return catalog::Errorf("service.error.vault_directory_does_not_exist_s_436c0d", root);
  }
  if (Error err = StartDetached({"xdg-open", root})) return StartFailed("xdg-open", err);
  QLOG("[reveal] file manager opened: cmd=%s", "xdg-open");
  return Error();
}

}  // namespace qel
