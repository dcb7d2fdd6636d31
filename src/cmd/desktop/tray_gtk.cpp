// The tray icon: an ayatana AppIndicator (a StatusNotifierItem on the
// session bus). It has no click, so its menu starts with the click's
// action, showing or hiding the main window, above quitting; its title
// stands for the tooltip. Its image is the application's icon, written to a
// private folder of this run and named by its full path.
//
// Whether anything shows the icon is told by the StatusNotifierWatcher's
// IsStatusNotifierHostRegistered, watched here with the watcher's name and
// its signals: while it is true, closing the main window hides it, else the
// application quits and a window hidden meanwhile is shown again (a hidden
// window could never come back; SetTrayHostPresent).
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/desktop/native_gtk.h"
#include "common/logger.h"

namespace qel {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kIconName = "qel";

// User-interface thread only.
struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* toggle = nullptr;
  GtkWidget* quit = nullptr;
  std::string icon_dir;
  guint name_watch = 0;
  GDBusConnection* bus = nullptr;
  guint signals[3] = {0, 0, 0};
  GCancellable* reading = nullptr;
};
Tray g_tray;

void SetHostRegistered(bool registered) { SetTrayHostPresent(Shell(), registered); }

void OnHostProperty(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) SetHostRegistered(false);
    g_error_free(error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  SetHostRegistered(g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value));
  g_variant_unref(value);
  g_variant_unref(reply);
}

void ReadHostRegistered() {
  if (g_tray.bus == nullptr) return;
  if (g_tray.reading != nullptr) {
    g_cancellable_cancel(g_tray.reading);
    g_object_unref(g_tray.reading);
  }
  g_tray.reading = g_cancellable_new();
  g_dbus_connection_call(g_tray.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, g_tray.reading, OnHostProperty,
                         nullptr);
}

void OnWatcherSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer) {
  ReadHostRegistered();
}

void Unsubscribe() {
  for (guint& id : g_tray.signals) {
    if (id != 0 && g_tray.bus != nullptr) g_dbus_connection_signal_unsubscribe(g_tray.bus, id);
    id = 0;
  }
  if (g_tray.reading != nullptr) {
    g_cancellable_cancel(g_tray.reading);
    g_clear_object(&g_tray.reading);
  }
  g_clear_object(&g_tray.bus);
}

void OnWatcherAppeared(GDBusConnection* bus, const char*, const char* owner, gpointer) {
  Unsubscribe();
  g_tray.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  auto subscribe = [&](const char* interface, const char* member) {
    return g_dbus_connection_signal_subscribe(bus, owner, interface, member, kWatcherPath, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, OnWatcherSignal, nullptr, nullptr);
  };
  g_tray.signals[0] = subscribe("org.freedesktop.DBus.Properties", "PropertiesChanged");
  g_tray.signals[1] = subscribe(kWatcherName, "StatusNotifierHostRegistered");
  g_tray.signals[2] = subscribe(kWatcherName, "StatusNotifierHostUnregistered");
  ReadHostRegistered();
}

void OnWatcherVanished(GDBusConnection*, const char*, gpointer) {
  Unsubscribe();
  SetHostRegistered(false);
}

void OnToggle(GtkMenuItem*, gpointer) { RunMenuCommand(Shell(), MenuCommand::kToggleMainWindow); }
void OnQuit(GtkMenuItem*, gpointer) { RunMenuCommand(Shell(), MenuCommand::kTrayQuit); }

// A folder of this run's own for the icon's file.
std::string MakeIconDir() {
  std::string pattern = std::string(g_get_user_runtime_dir()) + "/qel-tray-" + std::to_string(::getpid()) + "-XXXXXX";
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) return "";
  return pattern;
}

}  // namespace

void SetupSystemTray(DesktopShell& shell) {
  g_tray.icon_dir = MakeIconDir();
  if (g_tray.icon_dir.empty() || !WriteAppIconFile(g_tray.icon_dir, kIconName)) {
    QLOG("desktop: the tray icon's image could not be written; the tray shows a default image");
  }
  // The file by its full path: with an icon theme path instead, the
  // library's fallback icon (no watcher yet) reads past the theme's list.
  const std::string icon = g_tray.icon_dir + "/" + kIconName + ".png";
  g_tray.indicator = app_indicator_new("qel", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  const TrayLabels labels = TrayMenuLabels(shell.menu.locale);
  g_tray.menu = gtk_menu_new();
  g_tray.toggle = gtk_menu_item_new_with_label(labels.toggle.c_str());
  g_tray.quit = gtk_menu_item_new_with_label(labels.quit.c_str());
  g_signal_connect(g_tray.toggle, "activate", G_CALLBACK(OnToggle), nullptr);
  g_signal_connect(g_tray.quit, "activate", G_CALLBACK(OnQuit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_tray.menu), g_tray.toggle);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_tray.menu), g_tray.quit);
  gtk_widget_show_all(g_tray.menu);
  app_indicator_set_menu(g_tray.indicator, GTK_MENU(g_tray.menu));
  app_indicator_set_title(g_tray.indicator, DesktopWindowTitle().c_str());
  app_indicator_set_status(g_tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  shell.tray_ready.store(true);
  g_tray.name_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       OnWatcherAppeared, OnWatcherVanished, nullptr, nullptr);
  QLOG("[desktop] system tray configured");
}

void SetTrayMenuLabels(const TrayLabels& labels) {
  if (g_tray.toggle == nullptr) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(g_tray.toggle), labels.toggle.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(g_tray.quit), labels.quit.c_str());
}

void SetTrayTitle(const std::string& title) {
  if (g_tray.indicator != nullptr) app_indicator_set_title(g_tray.indicator, title.c_str());
}

void RemoveSystemTray() {
  if (g_tray.name_watch != 0) g_bus_unwatch_name(g_tray.name_watch);
  g_tray.name_watch = 0;
  Unsubscribe();
  Shell().tray_shown.store(false);
  if (g_tray.indicator != nullptr) {
    app_indicator_set_status(g_tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_clear_object(&g_tray.indicator);
  }
  if (!g_tray.icon_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_tray.icon_dir, ignored);
  }
}

}  // namespace qel
