// The desktop application on GTK 3 and WebKitGTK 4.1 (the X11 backend: the
// window's moves, resizes and focus need it): the backend on a loopback port
// behind this run's access token, one frameless window showing the page,
// and the shut-down that frees the vault.
//
// Built into the module that the desktop command loads (loader.cpp); the
// core's functions are the executable's own.
#include <glib-unix.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/backend.h"
#include "cmd/desktop/dialogs.h"
#include "cmd/desktop/instance.h"
#include "cmd/desktop/links.h"
#include "cmd/desktop/loader.h"
#include "cmd/desktop/menu.h"
#include "cmd/desktop/native_gtk.h"
#include "cmd/desktop/pdf_export.h"
#include "cmd/desktop/shell.h"
#include "cmd/desktop/window_routes.h"
#include "cmd/desktop/window_state.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/loopback.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "controller/setup.h"
#include "localize/catalog.h"
#include "router/router.h"
#include "router/server.h"
#include "service/documents/openfile.h"
#include "service/vault/vaultswitch.h"

namespace qel {

namespace {

// The application's id on the session bus, where GTK publishes its menu.
constexpr const char* kApplicationId = "org.orvelrazo.Qel";
constexpr int kWindowWidth = 1440;
constexpr int kWindowHeight = 900;
// The smallest a window may be made: the drawn title bar keeps its buttons,
// and the side bar and the main area their room.
constexpr int kMinWindowWidth = 640;
constexpr int kMinWindowHeight = 400;
constexpr GdkRGBA kBackground = {247 / 255.0, 248 / 255.0, 250 / 255.0, 1.0};

// ---- Calls onto the user-interface thread -------------------------------------
//
// A request thread queues its call on the main context and waits until it
// has run. Once shut-down begins (`g_quitting`, set on the user-interface
// thread, which therefore never runs a call at that moment) queued calls are
// dropped and their waiters released, so no request holds up the server's
// stop.

std::thread::id g_ui_thread;
std::mutex g_ui_mu;
std::condition_variable g_ui_cv;
bool g_quitting = false;  // under g_ui_mu

struct UiCall {
  const std::function<void()>* fn = nullptr;
  bool done = false;  // under g_ui_mu
};

gboolean RunUiCall(gpointer data) {
  const std::shared_ptr<UiCall>& call = *static_cast<std::shared_ptr<UiCall>*>(data);
  {
    std::lock_guard<std::mutex> lock(g_ui_mu);
    if (g_quitting) return G_SOURCE_REMOVE;  // the waiter has gone
  }
  (*call->fn)();
  {
    std::lock_guard<std::mutex> lock(g_ui_mu);
    call->done = true;
  }
  g_ui_cv.notify_all();
  return G_SOURCE_REMOVE;
}

void DropUiCall(gpointer data) { delete static_cast<std::shared_ptr<UiCall>*>(data); }

bool RunOnUi(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == g_ui_thread) {
    fn();
    return true;
  }
  auto call = std::make_shared<UiCall>();
  call->fn = &fn;
  {
    std::lock_guard<std::mutex> lock(g_ui_mu);
    if (g_quitting) return false;
  }
  // Always a source on the main context, never a direct call: before the
  // main loop runs, invoking would run GTK on this thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunUiCall, new std::shared_ptr<UiCall>(call), DropUiCall);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  std::unique_lock<std::mutex> lock(g_ui_mu);
  g_ui_cv.wait(lock, [&] { return call->done || g_quitting; });
  return call->done;
}

// Queues `fn` on the main context without waiting; dropped once shut-down
// began.
gboolean RunPosted(gpointer data) {
  {
    std::lock_guard<std::mutex> lock(g_ui_mu);
    if (g_quitting) return G_SOURCE_REMOVE;
  }
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void DropPosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void PostToUi(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(g_ui_mu);
    if (g_quitting) return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(fn)), DropPosted);
}

}  // namespace

bool RunOnUiThread(const std::function<void()>& fn) { return RunOnUi(fn); }

bool AwaitUi(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(g_ui_mu);
  auto stop = [&] { return done() || g_quitting; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    g_ui_cv.wait(lock, stop);
  } else {
    g_ui_cv.wait_until(lock, deadline, stop);
  }
  return done();
}

void SignalUi(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(g_ui_mu);
    change();
  }
  g_ui_cv.notify_all();
}

namespace {

// ---- The application ----------------------------------------------------------

// What the user-interface thread keeps; made by RunDesktopShell.
struct ShellApp {
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  NativeWindow main;
  std::string origin;    // http://127.0.0.1:<port>
  std::string main_url;  // origin + /?token=...
  WebviewProfile profile;
  std::unique_ptr<HttpServer> server;
  std::future<void> served;
  bool server_stopped = false;
  // What the page's file input about to open a chooser asks for: a folder
  // (webkitdirectory) or files. Told by the page just before (see
  // kChooserHint).
  bool next_chooser_folder = false;
};

ShellApp* g_app = nullptr;  // user-interface thread only

void QuitApplication() {
  if (g_app != nullptr && g_app->app != nullptr) g_application_quit(G_APPLICATION(g_app->app));
}

// The window's state as the window manager last reported it (GDK keeps it
// before the window's own handlers run); none before it is realised.
bool HasState(GtkWindow* w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk != nullptr && (gdk_window_get_state(gdk) & state) != 0;
}

bool IsIconified(GtkWindow* w) { return HasState(w, GDK_WINDOW_STATE_ICONIFIED); }

// The pointer's position on the screen, for a move or resize that starts
// where the page saw the press.
bool PointerPosition(GtkWindow* w, int* x, int* y) {
  if (!gtk_widget_get_realized(GTK_WIDGET(w))) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

GdkWindowEdge ToGdkEdge(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::kNorth:
      return GDK_WINDOW_EDGE_NORTH;
    case WindowEdge::kNorthEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case WindowEdge::kEast:
      return GDK_WINDOW_EDGE_EAST;
    case WindowEdge::kSouthEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case WindowEdge::kSouth:
      return GDK_WINDOW_EDGE_SOUTH;
    case WindowEdge::kSouthWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case WindowEdge::kWest:
      return GDK_WINDOW_EDGE_WEST;
    case WindowEdge::kNorthWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

void PresentWindow(NativeWindow* w) {
  if (IsIconified(w->window)) gtk_window_deiconify(w->window);
  gtk_widget_show(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
}

// The main window's close: hidden while a tray icon can bring it back;
// otherwise a hidden window could never come back and would hold the vault,
// so the application quits.
void CloseMainWindow(NativeWindow* w) {
  if (Shell().tray_shown.load()) {
    gtk_widget_hide(GTK_WIDGET(w->window));
    return;
  }
  QuitApplication();
}

NativeWindow* OpenPopout(const PopoutSpec& spec, std::function<void()> on_closing);

WindowSystem MakeWindowSystem() {
  WindowSystem s;
  s.run = RunOnUi;
  s.minimise = [](NativeWindow* w) { gtk_window_iconify(w->window); };
  s.is_maximised = [](NativeWindow* w) { return HasState(w->window, GDK_WINDOW_STATE_MAXIMIZED); };
  s.is_fullscreen = [](NativeWindow* w) { return HasState(w->window, GDK_WINDOW_STATE_FULLSCREEN); };
  s.set_maximised = [](NativeWindow* w, bool on) {
    if (on) {
      gtk_window_maximize(w->window);
    } else {
      gtk_window_unmaximize(w->window);
    }
  };
  s.set_keep_above = [](NativeWindow* w, bool on) { gtk_window_set_keep_above(w->window, on ? TRUE : FALSE); };
  s.present = PresentWindow;
  s.close_main = CloseMainWindow;
  s.begin_move = [](NativeWindow* w) {
    int x = 0, y = 0;
    if (PointerPosition(w->window, &x, &y)) gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
  };
  s.begin_resize = [](NativeWindow* w, WindowEdge edge) {
    int x = 0, y = 0;
    if (PointerPosition(w->window, &x, &y)) {
      gtk_window_begin_resize_drag(w->window, ToGdkEdge(edge), 1, x, y, GDK_CURRENT_TIME);
    }
  };
  s.set_title = [](NativeWindow* w, const std::string& title) { gtk_window_set_title(w->window, title.c_str()); };
  s.open_uri = [](const std::string& url) { return StartDetached({"xdg-open", url}); };
  s.post = PostToUi;
  s.quit = QuitApplication;

  s.is_minimised = [](NativeWindow* w) {
    return HasState(w->window, static_cast<GdkWindowState>(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
  };
  s.bounds = [](NativeWindow* w) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w->window, &x, &y);
    gtk_window_get_size(w->window, &width, &height);
    return WindowPrefs{x, y, width, height, false};
  };
  s.set_bounds = [](NativeWindow* w, const WindowPrefs& b) {
    gtk_window_move(w->window, static_cast<int>(b.X), static_cast<int>(b.Y));
    gtk_window_resize(w->window, static_cast<int>(b.Width), static_cast<int>(b.Height));
  };
  s.screens = [] {
    std::vector<ScreenRect> screens;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area;
      gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
      screens.push_back({area.x, area.y, area.width, area.height});
    }
    return screens;
  };

  s.active_window = []() -> NativeWindow* {
    GtkWindow* active = g_app->app != nullptr ? gtk_application_get_active_window(g_app->app) : nullptr;
    return active != nullptr && active == g_app->main.window ? &g_app->main : nullptr;
  };
  s.is_visible = [](NativeWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE; };
  s.hide = [](NativeWindow* w) { gtk_widget_hide(GTK_WIDGET(w->window)); };
  s.editing_command = [](NativeWindow* w, std::string_view command) {
    webkit_web_view_execute_editing_command(w->view, std::string(command).c_str());
  };
  s.reload = [](NativeWindow* w, bool bypass_cache) {
    if (bypass_cache) {
      webkit_web_view_reload_bypass_cache(w->view);
    } else {
      webkit_web_view_reload(w->view);
    }
  };
  s.zoom = [](NativeWindow* w) { return webkit_web_view_get_zoom_level(w->view); };
  s.set_zoom = [](NativeWindow* w, double level) { webkit_web_view_set_zoom_level(w->view, level); };
  s.set_fullscreen = [](NativeWindow* w, bool on) {
    if (on) {
      gtk_window_fullscreen(w->window);
    } else {
      gtk_window_unfullscreen(w->window);
    }
  };
  s.run_script = [](NativeWindow* w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  s.set_app_menu = [](const MenuItem& root) { SetNativeAppMenu(g_app->app, root); };
  s.set_tray_menu = SetTrayMenuLabels;
  s.set_tray_title = SetTrayTitle;
  s.open_popout = OpenPopout;
  s.close_window = [](NativeWindow* w) { gtk_window_close(w->window); };
  s.choose_file = ChooseFileNative;
  s.print_pdf = PrintPDFNative;
  return s;
}

// ---- The main window ----------------------------------------------------------

// The window shows the backend's pages only; see links.h.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  switch (ClassifyNavigation(uri != nullptr ? uri : "", g_app->origin, gesture)) {
    case NavigationVerdict::kStay:
      // A second window of the page's own is a pop-out's business.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::kExternal:
      if (Error err = Shell().system.open_uri(uri)) QLOG("desktop: open external url %s: %v", uri, err);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavigationVerdict::kRefuse:
      break;
  }
  QLOG("[desktop] navigation away from the application refused");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open() of the page asks for a new view here: an outside address
// goes to the system as a link of its own would; no second view is made.
GtkWidget* OnCreateView(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  if (ClassifyNavigation(uri != nullptr ? uri : "", g_app->origin, gesture) == NavigationVerdict::kExternal) {
    if (Error err = Shell().system.open_uri(uri)) QLOG("desktop: open external url %s: %v", uri, err);
  } else {
    QLOG("[desktop] new window refused");
  }
  return nullptr;
}

// ---- File choosers -----------------------------------------------------------------
//
// The page's file inputs are answered by a chooser of the shell's own, in
// the interface language and opening in the home folder: WebKit's chooses
// only files, and its request does not say when the input wants a folder
// (webkitdirectory). A
// script of the shell's own world (the page's scripts cannot see or call
// it) tells, as an input is clicked, which kind the chooser that follows is
// for; the message comes before the request on the same channel. For a
// folder WebKit lists its files for the page as a folder upload.

constexpr const char* kShellWorld = "qel-shell";
constexpr const char* kChooserHandler = "qelChooser";
constexpr const char* kChooserHint =
    "document.addEventListener('click', function (e) {"
    "  var t = e.target;"
    "  if (t && t.tagName === 'INPUT' && t.type === 'file')"
    "    window.webkit.messageHandlers.qelChooser.postMessage(t.webkitdirectory ? 'folder' : 'files');"
    "}, true);";

void OnChooserHint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  g_app->next_chooser_folder = text != nullptr && std::string_view(text) == "folder";
  g_free(text);
}

void OnChosen(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  GSList* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)) : nullptr;
  if (chosen != nullptr) {
    std::vector<const char*> files;
    for (GSList* f = chosen; f != nullptr; f = f->next) files.push_back(static_cast<const char*>(f->data));
    files.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, files.data());
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_slist_free_full(chosen, g_free);
  g_object_unref(request);
  g_object_unref(dialog);
}

gboolean OnRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  const bool folder = g_app->next_chooser_folder;
  g_app->next_chooser_folder = false;
  const std::string locale = InterfaceLocale();
  const std::string title =
      catalog::Value(folder ? "desktop.dialog.choose_folder" : "desktop.dialog.choose_files", locale);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), g_app->main.window, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // GTK opens on its list of recent files, where no folder can be chosen.
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  if (!folder) {
    gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
      // WebKit's filter (the input's accept list) has no name of its own.
      gtk_file_filter_set_name(filter, catalog::Value("desktop.dialog.supported_files", locale).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
      gtk_file_chooser_set_filter(chooser, filter);
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(OnChosen), g_object_ref(request));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

// ---- Tooltips ------------------------------------------------------------------
//
// The page's titles are shown as GTK tooltips, which lie above everything,
// the page's own pop-up menus too. While one of those menus is open (the
// page's menus are children of its body of class "menu"), a script of the
// shell's world says so, and the view shows no tooltip.

constexpr const char* kMenuHandler = "qelMenu";
constexpr const char* kMenuWatch =
    "document.addEventListener('DOMContentLoaded', function () {"
    "  var open = false;"
    "  new MutationObserver(function () {"
    "    var now = !!document.querySelector('body > .menu');"
    "    if (now === open) return;"
    "    open = now;"
    "    window.webkit.messageHandlers.qelMenu.postMessage(now);"
    "  }).observe(document.body, { childList: true });"
    "});";
constexpr const char* kMenuOpenKey = "qel-menu-open";

void OnMenuWatch(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  GtkWidget* view = GTK_WIDGET(data);
  const bool open = jsc_value_to_boolean(webkit_javascript_result_get_js_value(result)) != FALSE;
  g_object_set_data(G_OBJECT(view), kMenuOpenKey, GINT_TO_POINTER(open ? 1 : 0));
  // A tooltip shown already is asked for again, and goes.
  if (open) gtk_widget_trigger_tooltip_query(view);
}

gboolean OnQueryTooltip(GtkWidget* view, int, int, gboolean, GtkTooltip*, gpointer) {
  if (g_object_get_data(G_OBJECT(view), kMenuOpenKey) == nullptr) return FALSE;
  // Not the view's own handler either: no tooltip.
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

void AddShellScript(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script =
      webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

WebKitUserContentManager* MakeUserContent() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(content, kChooserHandler, kShellWorld);
  g_signal_connect(content, (std::string("script-message-received::") + kChooserHandler).c_str(),
                   G_CALLBACK(OnChooserHint), nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kMenuHandler, kShellWorld);
  AddShellScript(content, kChooserHint);
  AddShellScript(content, kMenuWatch);
  return content;
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer) {
  CloseMainWindow(&g_app->main);
  return TRUE;  // the window itself stays until the application ends
}

// Each show: the icon, the stored geometry (the first time only), the focus.
gboolean OnMapped(GtkWidget* widget, GdkEvent*, gpointer) {
  ApplyWindowIcon(GTK_WINDOW(widget));
  ApplyStartupGeometry(Shell(), &g_app->main);
  gtk_window_present(GTK_WINDOW(widget));
  QLOG("[desktop] main window shown and focused");
  return FALSE;
}

// Moves, resizes and changes of state (maximised, restored, minimised).
gboolean OnConfigured(GtkWidget*, GdkEvent*, gpointer) {
  CaptureWindowState(Shell(), &g_app->main);
  return FALSE;
}

// Maximised or full screen, on or off: the page's title bar asks for the
// window's state again (a resize alone can come before the new state).
gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer view) {
  constexpr int kShown = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if ((event->changed_mask & kShown) != 0) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "window.qelWindowStateChanged?.()", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return FALSE;
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  QLOG("desktop: the page's web process ended (%s)",
       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit");
}

// A web view of the page with the shell's rules for links, windows and
// file inputs.
WebKitWebView* NewPageView(ShellApp& s) {
  WebKitUserContentManager* content = MakeUserContent();
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", content, nullptr));
  g_signal_connect_object(content, (std::string("script-message-received::") + kMenuHandler).c_str(),
                          G_CALLBACK(OnMenuWatch), view, static_cast<GConnectFlags>(0));
  g_signal_connect(view, "query-tooltip", G_CALLBACK(OnQueryTooltip), nullptr);
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &kBackground);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreateView), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(OnRunFileChooser), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), nullptr);
  return view;
}

// A frameless window of the application (the page draws its own title
// bar) with the application's icon and the menus' keys.
GtkWindow* NewShellWindow(ShellApp& s, const std::string& title) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(s.app));
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_decorated(window, FALSE);
  GdkGeometry least = {};
  least.min_width = kMinWindowWidth;
  least.min_height = kMinWindowHeight;
  gtk_window_set_geometry_hints(window, nullptr, &least, GDK_HINT_MIN_SIZE);
  ApplyWindowIcon(window);
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnWindowKeyPress), nullptr);
  return window;
}

void CreateMainWindow(ShellApp& s) {
  GtkWindow* window = NewShellWindow(s, DesktopWindowTitle());
  // Where it was left in this vault, else the default size, centred.
  const std::optional<WindowPrefs> startup = StartupWindowGeometry();
  if (startup) {
    gtk_window_set_default_size(window, static_cast<int>(startup->Width), static_cast<int>(startup->Height));
    gtk_window_move(window, static_cast<int>(startup->X), static_cast<int>(startup->Y));
  } else {
    gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }

  WebKitWebView* view = NewPageView(s);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigured), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnConfigured), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), view);
  webkit_web_view_load_uri(view, s.main_url.c_str());
  s.main.window = window;
  s.main.view = view;
  InstallWindowStateTracking(Shell(), startup);
  gtk_widget_show_all(GTK_WIDGET(window));
  Shell().main_window.store(&s.main);
}

// ---- Pop-out windows ----------------------------------------------------------------

constexpr int kPopoutWidth = 900;
constexpr int kPopoutHeight = 680;

struct Popout {
  NativeWindow native;
  std::function<void()> on_closing;  // run once
};

void PopoutClosing(Popout* p) {
  if (!p->on_closing) return;
  std::function<void()> fn = std::move(p->on_closing);
  p->on_closing = nullptr;
  fn();
}

gboolean OnPopoutDelete(GtkWidget*, GdkEvent*, gpointer data) {
  PopoutClosing(static_cast<Popout*>(data));
  return FALSE;  // it closes
}

void OnPopoutDestroyed(GtkWidget*, gpointer data) {
  auto* p = static_cast<Popout*>(data);
  PopoutClosing(p);
  delete p;
}

gboolean OnPopoutMapped(GtkWidget* widget, GdkEvent*, gpointer) {
  ApplyWindowIcon(GTK_WINDOW(widget));
  return FALSE;
}

NativeWindow* OpenPopout(const PopoutSpec& spec, std::function<void()> on_closing) {
  ShellApp& s = *g_app;
  if (s.app == nullptr) return nullptr;
  auto* p = new Popout{{}, std::move(on_closing)};
  GtkWindow* window = NewShellWindow(s, spec.title);
  gtk_window_set_default_size(window, kPopoutWidth, kPopoutHeight);
  gtk_window_move(window, spec.x, spec.y);
  WebKitWebView* view = NewPageView(s);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(OnPopoutDelete), p);
  g_signal_connect(window, "destroy", G_CALLBACK(OnPopoutDestroyed), p);
  g_signal_connect(window, "map-event", G_CALLBACK(OnPopoutMapped), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), view);
  webkit_web_view_load_uri(view, spec.url.c_str());
  p->native.window = window;
  p->native.view = view;
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
  return &p->native;
}

void OnActivate(GApplication*, gpointer) {
  if (g_app->main.window != nullptr) return;
  if (GList* icons = AppIconList()) gtk_window_set_default_icon_list(icons);  // the dialogs' too
  // The menu first: GTK names it on the window as the window is made.
  InstallVaultMenu(Shell());
  CreateMainWindow(*g_app);
  SetupSystemTray(Shell());
}

// The shut-down, once, on the user-interface thread when the application
// quits: no more calls onto this thread, the server stopped (5 s at most),
// the vault closed.
void OnShutdown(GApplication*, gpointer) {
  StopWindowStateTracking(Shell());
  {
    std::lock_guard<std::mutex> lock(g_ui_mu);
    g_quitting = true;
  }
  g_ui_cv.notify_all();
  RemoveSystemTray();
  ShellApp& s = *g_app;
  s.server->Stop();
  s.server_stopped = s.served.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!s.server_stopped) QLOG("desktop: backend shutdown: %v", Error::New("context deadline exceeded"));
  CloseVault();
}

gboolean OnQuitSignal(gpointer) {
  QuitApplication();
  return G_SOURCE_CONTINUE;
}

// GLib's, GTK's and WebKit's warnings and errors go to the process log.
GLogWriterOutput WriteFrameworkLog(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "", message = "";
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // only text values
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  QLOG("desktop: %s: %s", domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

WebKitWebContext* MakeWebContext(const WebviewProfile& profile) {
  if (profile.dir.empty()) return webkit_web_context_new_ephemeral();
  const std::string cache = profile.dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", profile.dir.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

namespace {

int RunDesktopShell() {
  g_log_set_writer_func(WriteFrameworkLog, nullptr, nullptr);
  // Read by WebKit when it starts the page's process; a setting of the
  // person's own environment stands.
  if (NeedsSoftwareRendering("/dev/dri")) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return kDesktopNoDisplay;
  g_set_prgname("qel");
  g_set_application_name("Orvel Razo");
  g_ui_thread = std::this_thread::get_id();

  DesktopShell& shell = Shell();
  shell.system = MakeWindowSystem();
  static ShellApp app;
  g_app = &app;

  const std::string token = NewAccessToken();
  std::shared_ptr<Router> router = PrepareBackend(token, "linux");
  OpenVaultWindowHook = LaunchVaultInstance;
  FocusVaultWindowHook = FocusVaultWindow;
  BeforeVaultSwitchHook = [&shell] { FlushWindowState(shell); };
  AfterVaultSwitchHook = [&shell] { RefreshNativeVaultIdentity(shell); };
  LocaleChangedHook = [&shell](const std::string& locale) { RelabelNativeMenus(shell, locale); };
  RegisterDesktopWindowRoutes(*router, shell);
  RegisterDesktopDialogRoutes(*router, shell);
  RegisterDesktopPdfRoutes(*router, shell);

  const int last_port = LastVaultPort(VaultRoot());
  Result<LoopbackListener> listener = ListenLoopback(last_port);
  if (!listener.ok()) {
    QLOG("desktop: listen on loopback: %v", listener.error());
    CloseVault();
    return 1;
  }
  if (last_port != 0 && !listener->reused) QLOG("desktop: last port %d busy, falling back to a random one", last_port);
  app.server = std::make_unique<HttpServer>(router);
  Result<int> port = app.server->Adopt(listener->fd);
  if (!port.ok()) {
    QLOG("desktop: listen on loopback: %v", port.error());
    CloseVault();
    return 1;
  }
  app.served = std::async(std::launch::async, [server = app.server.get()] {
    if (Error err = server->Serve()) QLOG("desktop: backend server stopped: %v", err);
  });
  app.origin = "http://127.0.0.1:" + std::to_string(*port);
  app.main_url = app.origin + "/?token=" + token;
  QLOG("desktop: backend listening at %s", app.origin);
  shell.popout_prefix.store(new std::string(app.main_url + "&popout="));

  shell.contact.store(new VaultContactInfo{*port, token});
  WriteShellVaultLockAddr(shell);

  // The profile is the one of the vault open at start-up, for the whole run.
  if (Result<WebviewProfile> profile = WebviewUserDataPath(); profile.ok()) {
    app.profile = *profile;
  } else {
    QLOG("desktop: %v; web storage is kept for this run only", profile.error());
  }
  app.context = MakeWebContext(app.profile);
  InitPdfPrinting(app.profile);

  // One process per vault: no single instance through the bus.
  app.app = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app.app, "activate", G_CALLBACK(OnActivate), nullptr);
  g_signal_connect(app.app, "shutdown", G_CALLBACK(OnShutdown), nullptr);
  g_unix_signal_add(SIGINT, OnQuitSignal, nullptr);
  g_unix_signal_add(SIGTERM, OnQuitSignal, nullptr);
  shell.app_ready.store(true);

  QLOG("desktop: opening window at %s", app.origin);
  const int status = g_application_run(G_APPLICATION(app.app), 0, nullptr);
  if (status != 0) QLOG("desktop: %v", Errorf("main loop ended with status %d", status));

  if (!app.server_stopped) {
    // Requests still running past the limit: end without waiting for them.
    std::fflush(nullptr);
    std::_Exit(status == 0 ? 0 : 1);
  }
  return status == 0 ? 0 : 1;
}

}  // namespace

}  // namespace qel

extern "C" __attribute__((visibility("default"))) int qel_desktop_main() { return qel::RunDesktopShell(); }
