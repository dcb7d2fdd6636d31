/*
 * Builds the application menu as plain data, keeps its labels in the interface language and
 * carries out the commands behind its items and the tray's. The tree starts with English labels,
 * which serve once as lookup keys: each table row that is found is bound to a position, and later
 * relabelling goes by position alone. The vault submenu is outside that table and is reached by a
 * fixed index. InstallVaultMenu has to build the tree before a language change can relabel it. The
 * menus' state lives in the shell's DesktopMenu, and native effects go through its WindowSystem.
 */
#include "cmd/desktop/menu.h"

#include <array>
#include <cmath>

#include "cmd/desktop/menu_test_util.h"
#include "cmd/desktop/shell.h"
#include "common/locale.h"
#include "common/logger.h"
#include "localize/catalog.h"

namespace qel {

namespace {

// Where Learn More leads.
constexpr const char* kProductWebsite = "https://orvelrazo.com";

// The vault submenu's place among the top-level menus.
constexpr size_t kVaultMenuIndex = 3;

// The English text must equal the label given in BuildMenuTree character for character, or the
// item silently stays English. Rows such as "Speech" or "Services" match nothing in that tree and
// bind nothing. The array size has to follow the number of rows.
constexpr std::array<MenuLabelRow, 35> kLabels = {{
    {"File", "desktop.menu.file"},
    {"Edit", "desktop.menu.edit"},
    {"View", "desktop.menu.view"},
    {"Window", "desktop.menu.window"},
    {"Help", "desktop.menu.help"},
    {"Close", "desktop.menu.close"},
    {"Quit", "desktop.menu.quit"},
    {"Undo", "desktop.menu.undo"},
    {"Redo", "desktop.menu.redo"},
    {"Cut", "desktop.menu.cut"},
    {"Copy", "desktop.menu.copy"},
    {"Paste", "desktop.menu.paste"},
    {"Paste and Match Style", "desktop.menu.paste_and_match_style"},
    {"Delete", "desktop.menu.delete"},
    {"Select All", "desktop.menu.select_all"},
    {"Speech", "desktop.menu.speech"},
    {"Start Speaking", "desktop.menu.start_speaking"},
    {"Stop Speaking", "desktop.menu.stop_speaking"},
    {"Reload", "desktop.menu.reload"},
    {"Force Reload", "desktop.menu.force_reload"},
    {"Open Developer Tools", "desktop.menu.open_developer_tools"},
    {"Actual Size", "desktop.menu.actual_size"},
    {"Zoom In", "desktop.menu.zoom_in"},
    {"Zoom Out", "desktop.menu.zoom_out"},
    {"Toggle Full Screen", "desktop.menu.toggle_full_screen"},
    {"Minimize", "desktop.menu.minimize"},
    {"Zoom", "desktop.menu.zoom"},
    {"Bring All to Front", "desktop.menu.bring_all_to_front"},
    {"Services", "desktop.menu.services"},
    {"Hide Others", "desktop.menu.hide_others"},
    {"Show All", "desktop.menu.show_all"},
    {"Learn More", "desktop.menu.learn_more"},
    {"About Orvel Razo", "desktop.menu.about_orvel_razo"},
    {"Hide Orvel Razo", "desktop.menu.hide_orvel_razo"},
    {"Quit Orvel Razo", "desktop.menu.quit_orvel_razo"},
}};

// `action` and `accel` are kept as views, not copies, so callers must pass text that outlives the
// tree, as the string literals below do.
MenuItem Item(std::string label, MenuCommand command, std::string_view action, std::string_view accel = "") {
  MenuItem item;
  item.label = std::move(label);
  item.command = command;
  item.action = action;
  item.accel = accel;
  return item;
}

MenuItem Separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

// The command stays kNone and the action empty, which is how the native side knows to register no
// action for a submenu.
MenuItem Submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem menu;
  menu.label = std::move(label);
  menu.items = std::move(items);
  return menu;
}

// Depth-first search that uses `path` as its stack: an index is pushed before an item is tried and
// popped when neither it nor its children match. On success `path` holds the way to the item, so
// "Quit" gives {0, 0}; on failure it is left as it came. The label of `menu` itself is not
// compared.
bool FindLabel(const MenuItem& menu, std::string_view label, std::vector<size_t>& path) {
  for (size_t i = 0; i < menu.items.size(); ++i) {
    path.push_back(i);
    if (!menu.items[i].separator && menu.items[i].label == label) return true;
    if (FindLabel(menu.items[i], label, path)) return true;
    path.pop_back();
  }
  return false;
}

// The indices are not checked, so `path` must come from a tree of the same shape. An empty path
// gives the root.
MenuItem& At(MenuItem& root, const std::vector<size_t>& path) {
  MenuItem* item = &root;
  for (size_t i : path) item = &item->items[i];
  return *item;
}

// Covers exactly the commands that RunMenuCommand groups into its editing case; a command added
// there needs a name here too, or an empty one is sent.
std::string_view EditingCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::kUndo:
      return "Undo";
    case MenuCommand::kRedo:
      return "Redo";
    case MenuCommand::kCut:
      return "Cut";
    case MenuCommand::kCopy:
      return "Copy";
    case MenuCommand::kPaste:
      return "Paste";
    case MenuCommand::kDelete:
      return "Delete";
    case MenuCommand::kSelectAll:
      return "SelectAll";
    default:
      return "";
  }
}

}  // namespace

std::span<const MenuLabelRow> MenuLabelTable() { return kLabels; }

// Labels stay English here whatever the locale, because PlatformMenuLocalizer finds items by them;
// only the vault submenu is already translated.
MenuItem BuildMenuTree(std::string_view locale) {
  // The application-menu role has no items on this system and is left out.
  const VaultMenuLabels vault = VaultMenuLabelsFor(locale);
  MenuItem root;
  root.items.push_back(Submenu("File", {Item("Quit", MenuCommand::kQuit, "quit", "<Primary>q")}));
  root.items.push_back(Submenu("Edit", {
                                           Item("Undo", MenuCommand::kUndo, "undo", "<Primary>z"),
                                           Item("Redo", MenuCommand::kRedo, "redo", "<Primary><Shift>z"),
                                           Separator(),
                                           Item("Cut", MenuCommand::kCut, "cut", "<Primary>x"),
                                           Item("Copy", MenuCommand::kCopy, "copy", "<Primary>c"),
                                           Item("Paste", MenuCommand::kPaste, "paste", "<Primary>v"),
                                           Item("Delete", MenuCommand::kDelete, "delete", "BackSpace"),
                                           Separator(),
                                           Item("Select All", MenuCommand::kSelectAll, "select-all", "<Primary>a"),
                                       }));
  // Reload takes F5: Ctrl+R is the page's (the recent vaults).
  root.items.push_back(Submenu("View", {
                                           Item("Reload", MenuCommand::kReload, "reload", "F5"),
                                           Item("Force Reload", MenuCommand::kForceReload, "force-reload",
                                                "<Primary><Shift>r"),
                                           Separator(),
                                           Item("Actual Size", MenuCommand::kActualSize, "actual-size", "<Primary>0"),
                                           Item("Zoom In", MenuCommand::kZoomIn, "zoom-in", "<Primary>plus"),
                                           Item("Zoom Out", MenuCommand::kZoomOut, "zoom-out", "<Primary>minus"),
                                           Separator(),
                                           Item("Toggle Full Screen", MenuCommand::kToggleFullScreen,
                                                "toggle-full-screen", "F11"),
                                       }));
  // The fourth menu pushed, so it sits at index 3, the value of kVaultMenuIndex. Putting another
  // menu before it means changing that constant, or ApplyMenuLocale would rename the wrong menu.
  root.items.push_back(Submenu(vault.title, {Item(vault.manage, MenuCommand::kManageVaults, "manage-vaults")}));
  root.items.push_back(Submenu("Window", {
                                             Item("Minimize", MenuCommand::kMinimize, "minimize", "<Primary>m"),
                                             Item("Zoom", MenuCommand::kZoom, "zoom"),
                                             Item("Close", MenuCommand::kClose, "close", "<Primary>w"),
                                         }));
  root.items.push_back(Submenu("Help", {Item("Learn More", MenuCommand::kLearnMore, "learn-more")}));
  return root;
}

// Has to see the tree before RelabelMenu does: once the labels are translated, the English texts
// are no longer there to be found. The keys are views into the static table, so bindings may be
// kept for as long as needed.
std::vector<MenuBinding> PlatformMenuLocalizer(const MenuItem& root) {
  std::vector<MenuBinding> bindings;
  for (const MenuLabelRow& row : kLabels) {
    std::vector<size_t> path;
    if (FindLabel(root, row.english, path)) bindings.push_back({std::move(path), row.key});
  }
  return bindings;
}

// Only labels change, never the tree's shape, so the same bindings serve every later language
// change.
void RelabelMenu(MenuItem& root, const std::vector<MenuBinding>& bindings, std::string_view locale) {
  const std::string normal = NormalizeLocale(locale);
  for (const MenuBinding& b : bindings) At(root, b.path).label = catalog::Value(b.key, normal);
}

VaultMenuLabels VaultMenuLabelsFor(std::string_view locale) {
  if (NormalizeLocale(locale) == kLocaleEn) return {"Vault", "Manage vaults…"};
  return {"仓库", "仓库管理…"};
}

// Quit uses the same message id as the Quit item of the File menu, so a new wording shows in both
// places.
TrayLabels TrayMenuLabels(std::string_view locale) {
  const std::string normal = NormalizeLocale(locale);
  return {catalog::Value("desktop.menu.show_hide_window", normal), catalog::Value("desktop.menu.quit", normal)};
}

double NextZoomLevel(double current, int direction) {
  static constexpr std::array<double, 13> kSteps = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                    1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
  // Tolerance for a zoom that comes back slightly off its step: with 0.6699 a zoom in skips 0.67,
  // which is not above 0.6749, and returns 0.8. Without it the key press would seem to do nothing.
  constexpr double kNear = 0.005;
  if (direction > 0) {
    for (double step : kSteps) {
      if (step > current + kNear) return step;
    }
    return kSteps.back();
  }
  for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it) {
    if (*it < current - kNear) return *it;
  }
  return kSteps.front();
}

// The order matters: build in English, bind by the English labels, then translate, and only then
// hand the finished tree to the window system.
void InstallVaultMenu(DesktopShell& shell) {
  DesktopMenu& m = shell.menu;
  m.locale = InterfaceLocale();
  m.root = BuildMenuTree(m.locale);
  m.vault_index = kVaultMenuIndex;
  m.bindings = PlatformMenuLocalizer(m.root);
  RelabelMenu(m.root, m.bindings, m.locale);
  shell.system.set_app_menu(m.root);
}

// The locale is captured by value because the task runs after this call may have returned. The
// shell is captured by reference and so must outlive the queued task.
void RelabelNativeMenus(DesktopShell& shell, const std::string& locale) {
  shell.system.post([&shell, locale] { ApplyMenuLocale(shell, locale); });
}

void ApplyMenuLocale(DesktopShell& shell, const std::string& locale) {
  DesktopMenu& m = shell.menu;
  m.locale = locale;
  if (m.root.items.empty()) return;  // installed later, in the saved language
  RelabelMenu(m.root, m.bindings, locale);
  const VaultMenuLabels vault = VaultMenuLabelsFor(locale);
  // The vault labels have no bindings, so they are set by hand; this relies on the submenu holding
  // its one item at index 0.
  m.root.items[m.vault_index].label = vault.title;
  m.root.items[m.vault_index].items[0].label = vault.manage;
  shell.system.set_app_menu(m.root);
  // The tray's menu is touched only once the tray is marked ready; the application menu above does
  // not wait for it.
  if (shell.tray_ready.load()) shell.system.set_tray_menu(TrayMenuLabels(locale));
}

// Most commands act on the active window and do nothing when there is none; the vault and tray
// commands aim at the main window, which may also be null.
void RunMenuCommand(DesktopShell& shell, MenuCommand command) {
  WindowSystem& sys = shell.system;
  NativeWindow* main = shell.main_window.load();
  NativeWindow* active = sys.active_window();
  switch (command) {
    case MenuCommand::kNone:
      return;
    case MenuCommand::kZoom:
      // As Zoom does elsewhere: between the maximised and the normal size.
      if (active != nullptr && !sys.is_fullscreen(active)) sys.set_maximised(active, !sys.is_maximised(active));
      return;
    case MenuCommand::kQuit:
      sys.quit();
      return;
    case MenuCommand::kUndo:
    case MenuCommand::kRedo:
    case MenuCommand::kCut:
    case MenuCommand::kCopy:
    case MenuCommand::kPaste:
    case MenuCommand::kDelete:
    case MenuCommand::kSelectAll:
      if (active != nullptr) sys.editing_command(active, EditingCommand(command));
      return;
    case MenuCommand::kReload:
    case MenuCommand::kForceReload:
      if (active != nullptr) sys.reload(active, command == MenuCommand::kForceReload);
      return;
    case MenuCommand::kActualSize:
      if (active != nullptr) sys.set_zoom(active, 1.0);
      return;
    case MenuCommand::kZoomIn:
    case MenuCommand::kZoomOut:
      if (active != nullptr) {
        sys.set_zoom(active, NextZoomLevel(sys.zoom(active), command == MenuCommand::kZoomIn ? 1 : -1));
      }
      return;
    case MenuCommand::kToggleFullScreen:
      if (active != nullptr) sys.set_fullscreen(active, !sys.is_fullscreen(active));
      return;
    case MenuCommand::kManageVaults:
      if (main == nullptr) return;
      sys.present(main);
      // The window is presented first so that the user sees the result. The `?.` makes the call do
      // nothing when the page has not defined the function.
      sys.run_script(main, "window.qelVaultCommand?.(\"manage\")");
      return;
    case MenuCommand::kMinimize:
      if (active != nullptr) sys.minimise(active);
      return;
    case MenuCommand::kClose:
      // The null test is needed: with no active and no main window the two pointers would be
      // equal, and close_main would get null. Any other active window is left open.
      if (active != nullptr && active == main) sys.close_main(main);
      return;
    case MenuCommand::kLearnMore:
      if (Error err = sys.open_uri(kProductWebsite)) QLOG("desktop: open official website: %v", err);
      return;
    case MenuCommand::kToggleMainWindow:
      if (main == nullptr) return;
      if (sys.is_visible(main)) {
        sys.hide(main);
      } else {
        sys.present(main);
      }
      return;
    // Unlike kQuit, this takes the main window off the screen before asking to quit.
    case MenuCommand::kTrayQuit:
      if (main != nullptr) sys.hide(main);
      sys.quit();
      return;
  }
}

void SetTrayHostPresent(DesktopShell& shell, bool present) {
  // Stores the new state and compares the old one in a single step, so a repeated report of the
  // same state neither logs again nor presents the window.
  if (shell.tray_shown.exchange(present) == present) return;
  if (present) {
    QLOG("[desktop] status notifier host registered: closing the window hides it");
    return;
  }
  QLOG("[desktop] no status notifier host: closing the window quits");
  NativeWindow* main = shell.main_window.load();
  // Only a window that is not visible needs bringing back; one already on screen is not raised.
  if (main != nullptr && !shell.system.is_visible(main)) {
    QLOG("[desktop] the tray went away while the window was hidden in it: showing the window");
    shell.system.present(main);
  }
}

}  // namespace qel
