// The application menu and the tray's menu: the menu tree, its labels in
// the interface language (the "desktop.menu." ids of the catalogue), the
// relabelling when the language changes, and what each item does.
//
// The tree is plain data; the window module turns it into the native menu
// (WindowSystem::set_app_menu) again after every relabelling. All of it runs
// on the user-interface thread but RelabelNativeMenus, which only queues.
#ifndef QEL_CMD_DESKTOP_MENU_H_
#define QEL_CMD_DESKTOP_MENU_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct DesktopShell;

enum class MenuCommand {
  kNone,  // a submenu or a separator
  kQuit,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kDelete,
  kSelectAll,
  kReload,
  kForceReload,
  kActualSize,
  kZoomIn,
  kZoomOut,
  kToggleFullScreen,
  kManageVaults,
  kMinimize,
  kZoom,
  kClose,
  kLearnMore,
  // The tray's two items.
  kToggleMainWindow,
  kTrayQuit,
};

struct MenuItem {
  std::string label;
  MenuCommand command = MenuCommand::kNone;
  std::string_view action;  // the action's name, unique in the tree
  std::string_view accel;   // in GTK's notation ("<Primary>q"); "" for none
  bool separator = false;
  std::vector<MenuItem> items;  // a submenu's items
};

// One row of the label table: the English label an item is found by, and
// the message id of its text.
struct MenuLabelRow {
  std::string_view english;
  std::string_view key;
};

// An item bound to a row: its place in the tree (the index at each level).
struct MenuBinding {
  std::vector<size_t> path;
  std::string_view key;
};

// The tree with English labels, but for the vault submenu, which is in
// `locale`'s labels.
MenuItem BuildMenuTree(std::string_view locale);

// Each row of the table bound to the first item (depth first, in menu
// order) whose label is the row's English label; rows found nowhere bind
// nothing.
std::vector<MenuBinding> PlatformMenuLocalizer(const MenuItem& root);

// Every bound item labelled with its id's text in `locale` (normalised).
void RelabelMenu(MenuItem& root, const std::vector<MenuBinding>& bindings, std::string_view locale);

// The vault submenu's title and its one item: "Vault" and "Manage vaults…"
// for en-US, "仓库" and "仓库管理…" otherwise.
struct VaultMenuLabels {
  std::string title;
  std::string manage;
};
VaultMenuLabels VaultMenuLabelsFor(std::string_view locale);

// The tray's menu in `locale`: show or hide the main window, then quit.
struct TrayLabels {
  std::string toggle;
  std::string quit;
};
TrayLabels TrayMenuLabels(std::string_view locale);

// The page zoom one step in `direction` (+1 in, -1 out) from `current`,
// along the usual browser steps; the ends stay.
double NextZoomLevel(double current, int direction);

// The installed menus (user-interface thread only).
struct DesktopMenu {
  MenuItem root;
  std::vector<MenuBinding> bindings;
  std::string locale;  // the menu locale
  size_t vault_index = 0;
};

// At start-up: the tree in the menu locale (the saved interface language,
// else the system's), the relabelling installed as LocaleChangedHook, the
// tree set as the application menu.
void InstallVaultMenu(DesktopShell& shell);

// LocaleChangedHook: queues ApplyMenuLocale on the user-interface thread
// and returns.
void RelabelNativeMenus(DesktopShell& shell, const std::string& locale);

// The menus and the tray's menu relabelled in `locale`, the native menu
// updated.
void ApplyMenuLocale(DesktopShell& shell, const std::string& locale);

// What an item does.
void RunMenuCommand(DesktopShell& shell, MenuCommand command);

// Something to show the tray icon (a status notifier host) came or went; on
// the user-interface thread. While there is one, closing the main window
// hides it in the tray; without, closing quits, and a main window hidden in
// the tray is shown again: nothing else could bring it back.
void SetTrayHostPresent(DesktopShell& shell, bool present);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_MENU_H_
