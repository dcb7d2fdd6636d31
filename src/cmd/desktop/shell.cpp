/*
 * Derives from the vault open at the moment what the desktop shows and keeps for it: window and
 * tray titles, the contact file and the web view's profile folder. Each of these asks the session
 * for the vault's root again, so no copy here can go stale after a switch.
 * RefreshNativeVaultIdentity then pushes the new values out to the window, the tray and the file.
 * The edge names, the pop-out table and the render node check do not depend on a vault.
 */
#include "cmd/desktop/shell.h"

#include <array>
#include <filesystem>
#include <utility>

#include "common/configdir.h"
#include "common/fileio.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "service/vault/sample_seed.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kProductTitle = "Orvel Razo";

// The root of the vault that this process has open, or "".
std::string OpenVaultRoot() {
  VaultSession session = CurrentSession();
  // A session lacking either its database or its vault counts as closed, so callers need to test
  // only for an empty root.
  if (!session.db || !session.vault) return "";
  return session.vault->paths.VaultRoot;
}

}  // namespace

std::optional<WindowEdge> ParseWindowEdge(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, WindowEdge>, 8> kEdges = {{
      {"n-resize", WindowEdge::kNorth},
      {"ne-resize", WindowEdge::kNorthEast},
      {"e-resize", WindowEdge::kEast},
      {"se-resize", WindowEdge::kSouthEast},
      {"s-resize", WindowEdge::kSouth},
      {"sw-resize", WindowEdge::kSouthWest},
      {"w-resize", WindowEdge::kWest},
      {"nw-resize", WindowEdge::kNorthWest},
  }};
  for (const auto& [text, edge] : kEdges) {
    if (text == name) return edge;
  }
  return std::nullopt;
}

NativeWindow* PopoutTable::Find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(id);
  // The lock covers the lookup, not the window's lifetime, so the pointer is good for use only on
  // the user-interface thread, where windows are closed.
  return it == windows_.end() ? nullptr : it->second;
}

void PopoutTable::Put(const std::string& id, NativeWindow* win) {
  std::lock_guard<std::mutex> lock(mu_);
  windows_[id] = win;
}

void PopoutTable::Remove(const std::string& id, NativeWindow* win) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(id);
  // After Put("ai", A) and Put("ai", B), a late Remove("ai", A) finds B under the id and leaves it
  // there.
  if (it != windows_.end() && (win == nullptr || it->second == win)) windows_.erase(it);
}

size_t PopoutTable::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return windows_.size();
}

DesktopShell& Shell() {
  // Lives as long as the process: request threads may still read it while
  // the process ends.
  static DesktopShell* shell = new DesktopShell();
  return *shell;
}

std::string DesktopVaultDisplayName() {
  const std::string root = OpenVaultRoot();
  if (root.empty()) return "";
  return VaultLocalizedDisplayName(root, InterfaceLocale());
}

std::string DesktopWindowTitle() {
  const std::string name = DesktopVaultDisplayName();
  if (name.empty()) return std::string(kProductTitle);
  return std::string(kProductTitle) + " — " + name;
}

void WriteShellVaultLockAddr(const DesktopShell& shell) {
  const VaultContactInfo* contact = shell.contact.load();
  if (contact == nullptr) return;
  const std::string root = OpenVaultRoot();
  if (root.empty()) return;
  if (Error err = WriteVaultLockAddr(root, contact->port, contact->token)) {
    QLOG("desktop: write vault lock contact info: %v", err);
  }
}

void RefreshNativeVaultIdentity(DesktopShell& shell) {
  if (NativeWindow* win = shell.main_window.load()) {
    // The title is built before `run`, on the caller's thread. Capturing by reference works
    // because `run` returns only once the function has run or never will.
    const std::string title = DesktopWindowTitle();
    shell.system.run([&] { shell.system.set_title(win, title); });
  }
  if (shell.tray_ready.load()) {
    const std::string title = DesktopWindowTitle();
    shell.system.run([&] { shell.system.set_tray_title(title); });
  }
  WriteShellVaultLockAddr(shell);
}

Result<WebviewProfile> WebviewUserDataPath() {
  const std::string root = OpenVaultRoot();
  const std::string config = GlobalConfigDir();
  // An open vault with no known configuration folder also gets the in-memory profile.
  if (!root.empty() && !config.empty()) {
    WebviewProfile profile{config + "/webview2-profiles/" + VaultTokenFor(root), false};
    if (Error err = EnsureDir(profile.dir, 0700)) return Errorf("make profile folder: %w", err);
    return profile;
  }
  // Without a vault the profile lives in memory only: it goes with the
  // process however that ends. A folder would not: WebKit's processes
  // outlive the window and write into it after it was removed.
  return WebviewProfile{"", true};
}

bool NeedsSoftwareRendering(const std::string& dri_dir) {
  std::error_code ec;
  // A missing or unreadable folder sets `ec`, which ends the loop without throwing and gives true.
  // "renderD128" matches the prefix and gives false; "card0" alone does not.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return false;
  }
  return true;
}

}  // namespace qel
