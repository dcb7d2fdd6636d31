// The application menu as a GMenuModel of the GtkApplication, its actions
// and accelerators, and the order in which a key press is offered: to the
// page first, to the accelerators only when the page left it alone.
//
// The frameless window shows no menu bar (show-menubar is off), so the menu
// acts through its accelerators; it is set as the application menu, which
// GTK publishes on the session bus beside the window.
#include <string>

#include "cmd/desktop/native_gtk.h"

namespace qel {

namespace {

GMenu* g_app_menu = nullptr;  // user-interface thread only

void OnMenuAction(GSimpleAction*, GVariant*, gpointer command) {
  RunMenuCommand(Shell(), static_cast<MenuCommand>(GPOINTER_TO_INT(command)));
}

bool HasSeparator(const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (item.separator) return true;
  }
  return false;
}

// `items` into `menu`; separators become sections.
void AppendItems(GMenu* menu, const std::vector<MenuItem>& items) {
  const bool sections = HasSeparator(items);
  GMenu* part = sections ? g_menu_new() : menu;
  for (const MenuItem& item : items) {
    if (item.separator) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
      g_object_unref(part);
      part = g_menu_new();
    } else if (!item.items.empty()) {
      GMenu* sub = g_menu_new();
      AppendItems(sub, item.items);
      g_menu_append_submenu(part, item.label.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    } else {
      const std::string action = "app." + std::string(item.action);
      GMenuItem* entry = g_menu_item_new(item.label.c_str(), action.c_str());
      if (!item.accel.empty()) g_menu_item_set_attribute(entry, "accel", "s", std::string(item.accel).c_str());
      g_menu_append_item(part, entry);
      g_object_unref(entry);
    }
  }
  if (sections) {
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
    g_object_unref(part);
  }
}

void AddActions(GtkApplication* app, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    AddActions(app, item.items);
    if (item.command == MenuCommand::kNone) continue;
    const std::string name(item.action);
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(OnMenuAction), GINT_TO_POINTER(static_cast<int>(item.command)));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    if (!item.accel.empty()) {
      const std::string accel(item.accel);
      const char* accels[] = {accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(app, ("app." + name).c_str(), accels);
    }
  }
}

}  // namespace

void SetNativeAppMenu(GtkApplication* app, const MenuItem& root) {
  if (g_app_menu == nullptr) {
    g_app_menu = g_menu_new();
    AppendItems(g_app_menu, root.items);
    AddActions(app, root.items);
    gtk_application_set_app_menu(app, G_MENU_MODEL(g_app_menu));
    return;
  }
  // In place: the published menu stays the same object.
  g_menu_remove_all(g_app_menu);
  AppendItems(g_app_menu, root.items);
}

// WebKit takes every key it is given and answers later: a key the page did
// not handle comes back through gtk_main_do_event with the view set to pass
// it on, and only then does the view's own handler decline it.
gboolean OnWindowKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  gtk_window_activate_key(window, event);
  // Not to GtkWindow's own handler: it would give the key to the page a
  // second time.
  return TRUE;
}

}  // namespace qel
