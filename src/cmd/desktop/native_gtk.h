// What the files of the window module (*_gtk.cpp) share: the native window
// and the parts each file offers the others. Only those files include this.
#ifndef QEL_CMD_DESKTOP_NATIVE_GTK_H_
#define QEL_CMD_DESKTOP_NATIVE_GTK_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "cmd/desktop/menu.h"
#include "cmd/desktop/shell.h"

namespace qel {

// A window of this module: the GTK window and the web view it holds.
struct NativeWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// ---- app_gtk.cpp -----------------------------------------------------------------

// Runs `fn` on the user-interface thread and waits for it (at once there);
// false when it did not run: the application is quitting.
bool RunOnUiThread(const std::function<void()>& fn);
// From another thread: waits until `done` (read under the lock of the
// user-interface calls) holds, the application quits, or `deadline`;
// whether `done` holds. `done` is changed through SignalUi.
bool AwaitUi(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
void SignalUi(const std::function<void()>& change);
// A web context keeping its data in `profile` (ephemeral when it names no
// folder).
WebKitWebContext* MakeWebContext(const WebviewProfile& profile);

// ---- dialogs_gtk.cpp -------------------------------------------------------------

// WindowSystem::choose_file with GtkFileChooserNative.
Result<std::string> ChooseFileNative(const FileDialogSpec& spec);

// ---- print_gtk.cpp ---------------------------------------------------------------

// The print view's profile: the main one's folder + "-print" (kept apart
// from the window's storage); a temporary main profile prints from memory.
void InitPdfPrinting(const WebviewProfile& main_profile);
// WindowSystem::print_pdf: an offscreen web view, then WebKitPrintOperation.
Error PrintPDFNative(const PrintJob& job);

// ---- icon_gtk.cpp ----------------------------------------------------------------

// The application's icon at every size it is drawn in, made once per
// process (the first caller loads, others wait); null when it could not be
// loaded. Owned by this module.
GList* AppIconList();
// Gives `window` the application's icon (nothing when it could not be
// loaded: the window keeps the default one).
void ApplyWindowIcon(GtkWindow* window);
// Writes the largest image as `<dir>/<name>.png`; false on failure.
bool WriteAppIconFile(const std::string& dir, const std::string& name);

// ---- menu_gtk.cpp ----------------------------------------------------------------

// Makes the application menu of `app` match `root`: the first call sets it
// (with an action and the accelerators of each item), later ones replace
// its items.
void SetNativeAppMenu(GtkApplication* app, const MenuItem& root);
// A key pressed in `window` (its key-press-event): the page gets it first;
// only a key it left alone reaches the menu's accelerators.
gboolean OnWindowKeyPress(GtkWidget* window, GdkEventKey* event, gpointer);

// ---- tray_gtk.cpp ----------------------------------------------------------------

// The tray icon with its menu and title, published in `shell`; from then on
// the shell's close hides the main window while a status notifier host is
// registered on the session bus. Logs "[desktop] system tray configured".
void SetupSystemTray(DesktopShell& shell);
void SetTrayMenuLabels(const TrayLabels& labels);
void SetTrayTitle(const std::string& title);
// At shut-down: the icon removed from the bus, its file deleted.
void RemoveSystemTray();

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_NATIVE_GTK_H_
