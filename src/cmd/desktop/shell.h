// The desktop shell's process-wide state, and the seam between the shell's
// own logic and the window framework.
//
// The shell is split in two. The files named *_gtk.cpp hold everything that
// touches GTK and WebKitGTK; they are built as a module that only the
// desktop command loads (loader.cpp), so the other commands never need a
// display or the libraries. The rest of this folder (the routes, the title,
// the profile, the contact file, the address rules) is plain C++ in the
// core library, reached by the module and by the unit tests, which drive it
// through a fake WindowSystem.
//
// Threads: the framework's user-interface thread runs the main loop and
// every call of WindowSystem but `run`. Routes run on request threads and
// reach the window through `run`, which waits for the call. The references
// below are published once, after what they point at is ready, and read
// without locks; a reader treats an absent one as "not ready yet".
#ifndef QEL_CMD_DESKTOP_SHELL_H_
#define QEL_CMD_DESKTOP_SHELL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/desktop/menu.h"
#include "cmd/desktop/window_state.h"
#include "common/error.h"
#include "service/vault/window_prefs.h"

namespace qel {

// A native window of the framework; opaque outside the *_gtk.cpp files.
struct NativeWindow;

// The borders and corners a resize can start from.
enum class WindowEdge { kNorth, kNorthEast, kEast, kSouthEast, kSouth, kSouthWest, kWest, kNorthWest };

// The page's names of the edges ("n-resize", "ne-resize", ..., "nw-resize");
// nullopt for any other text.
std::optional<WindowEdge> ParseWindowEdge(std::string_view name);

// A pop-out window to make (window_routes.h).
struct PopoutSpec {
  std::string title;
  std::string url;
  int x = 0, y = 0;  // its first position on the screen
};

// A native file dialog, owned by the main window.
struct FileFilter {
  std::string name;     // "PNG 图片"
  std::string pattern;  // "*.png"
};
struct FileDialogSpec {
  bool choose_folder = false;  // a folder to open; otherwise a file to save
  std::string title;
  std::string name;    // save: the suggested file name
  std::string folder;  // save: the folder it opens in ("" the dialog's own choice)
  std::vector<FileFilter> filters;
};

// A page printed to a PDF file by a hidden web view (pdf_export.h).
struct PrintJob {
  std::string url;  // the print page
  std::string out;  // the PDF file the print writes (a temporary one)
  // From the start of the job: the page must be ready within `ready_limit`
  // and printed within `overall`; a loaded page whose pictures or fonts
  // never finish is printed `settle` after its load.
  std::chrono::milliseconds ready_limit{25000};
  std::chrono::milliseconds overall{120000};
  std::chrono::milliseconds settle{8000};
};

// What the shell asks of the window framework.
struct WindowSystem {
  // Runs `fn` on the user-interface thread and returns once it has run
  // (at once when called on that thread). False when it did not run and
  // never will: the application is quitting.
  std::function<bool(const std::function<void()>& fn)> run;

  // The rest run only on the user-interface thread, inside `run`.
  std::function<void(NativeWindow*)> minimise;
  std::function<bool(NativeWindow*)> is_maximised;
  std::function<bool(NativeWindow*)> is_fullscreen;
  std::function<void(NativeWindow*, bool maximised)> set_maximised;
  std::function<void(NativeWindow*, bool above)> set_keep_above;
  // Restores it when minimised, shows and focuses it.
  std::function<void(NativeWindow*)> present;
  // The close of the main window: hidden while a tray icon can bring it
  // back, else the application quits.
  std::function<void(NativeWindow*)> close_main;
  // The framework's own move or resize loop, from the pointer's position.
  std::function<void(NativeWindow*)> begin_move;
  std::function<void(NativeWindow*, WindowEdge)> begin_resize;
  std::function<void(NativeWindow*, const std::string& title)> set_title;

  // Hands an address to the system's handler and does not wait for it.
  // Any thread.
  std::function<Error(const std::string& url)> open_uri;
  // Queues `fn` for the user-interface thread and returns. Any thread;
  // dropped once the application is quitting.
  std::function<void(std::function<void()> fn)> post;
  // Ends the application through its shut-down.
  std::function<void()> quit;

  // Geometry (window_state.h): whether the window is minimised or hidden
  // (its bounds then say nothing), the normal bounds as the window layer
  // gives them (the maximised flag is not read), the monitors' work areas.
  std::function<bool(NativeWindow*)> is_minimised;
  std::function<WindowPrefs(NativeWindow*)> bounds;
  std::function<void(NativeWindow*, const WindowPrefs& bounds)> set_bounds;
  std::function<std::vector<ScreenRect>()> screens;

  // What the menus act on (menu.h): the window that has (or last had) the
  // focus, null when none of ours.
  std::function<NativeWindow*()> active_window;
  std::function<bool(NativeWindow*)> is_visible;
  std::function<void(NativeWindow*)> hide;
  std::function<void(NativeWindow*, std::string_view command)> editing_command;
  std::function<void(NativeWindow*, bool bypass_cache)> reload;
  std::function<double(NativeWindow*)> zoom;
  std::function<void(NativeWindow*, double level)> set_zoom;
  std::function<void(NativeWindow*, bool on)> set_fullscreen;
  std::function<void(NativeWindow*, const std::string& script)> run_script;
  // Makes the native application menu match `root` (again).
  std::function<void(const MenuItem& root)> set_app_menu;
  // The tray's menu labels and its title (which stands for a tooltip).
  std::function<void(const TrayLabels& labels)> set_tray_menu;
  std::function<void(const std::string& title)> set_tray_title;

  // Pop-outs (window_routes.h), on the user-interface thread: a new frameless
  // window shown at once; `on_closing` runs (on that thread) as it starts
  // closing, whoever closes it. Null when it could not be made.
  std::function<NativeWindow*(const PopoutSpec& spec, std::function<void()> on_closing)> open_popout;
  std::function<void(NativeWindow*)> close_window;

  // From a request thread (never the user-interface one), waiting for the
  // answer: a native dialog owned by the main window; the chosen path, ""
  // when the user cancelled (or the application quits meanwhile). A save
  // dialog asks before it lets an existing file be chosen.
  std::function<Result<std::string>(const FileDialogSpec& spec)> choose_file;
  // From a request thread: prints `job` and returns once the job is over
  // and its web view gone; a failure or a time limit ends the print first.
  std::function<Error(const PrintJob& job)> print_pdf;
};

// The pop-out windows by id ("ai", "<kind>:<path>"). Changed only on the
// user-interface thread (where windows are made and closed); read there
// too, and by the state route from request threads under the lock.
class PopoutTable {
 public:
  NativeWindow* Find(const std::string& id) const;
  void Put(const std::string& id, NativeWindow* win);
  // Removes `id` when it still names `win` (null: whatever it names).
  void Remove(const std::string& id, NativeWindow* win = nullptr);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, NativeWindow*> windows_;
};

// The folder picker of the dialog routes (dialogs.h): the one request that
// is current, and the counter its ids come from. Under `mu`, held only
// for the short changes, never while a dialog is open.
struct FolderPicker {
  std::mutex mu;
  uint64_t counter = 0;
  bool active = false;  // a request exists
  std::string id;
  bool done = false;
  std::string path;
};

// The PDF export (pdf_export.h): one job at a time under `job_mu`; the
// pages parked for the print view under `pages_mu`.
struct PdfExports {
  std::mutex job_mu;
  std::mutex pages_mu;
  std::map<std::string, std::string> pages;  // page id -> HTML
  // The limits every job gets.
  PrintJob limits;
};

// How another process reaches this one: the listener's port and the access
// token (kept in memory; the contact file holds it sealed).
struct VaultContactInfo {
  int port = 0;
  std::string token;
};

struct DesktopShell {
  // Filled before the backend serves its first request; only read after.
  WindowSystem system;

  // Published once each (see the file comment).
  std::atomic<bool> app_ready{false};
  std::atomic<NativeWindow*> main_window{nullptr};
  std::atomic<const VaultContactInfo*> contact{nullptr};

  // Whether the main window stays on top.
  std::atomic<bool> pinned{false};
  // True while a tray icon is shown that can bring a hidden main window
  // back; closing the window then hides it instead of quitting.
  std::atomic<bool> tray_shown{false};
  // The tray icon exists (published once).
  std::atomic<bool> tray_ready{false};

  // The main window's geometry (window_state.h).
  WindowStateTracking tracking;
  // The menus (menu.h); user-interface thread only.
  DesktopMenu menu;

  // base address + "/?token=...&popout=" (published once).
  std::atomic<const std::string*> popout_prefix{nullptr};
  PopoutTable popouts;
  // Pop-outs placed without a position so far.
  std::atomic<unsigned> popout_count{0};

  FolderPicker picker;
  PdfExports exports;
};

// The process's shell (the desktop command's; tests make their own).
DesktopShell& Shell();

// ---- Identity of the window --------------------------------------------------

// The open vault's name in the saved interface language (else the
// system's); "" when no vault is open.
std::string DesktopVaultDisplayName();

// "Orvel Razo — <vault name>", or "Orvel Razo" when no vault is open.
std::string DesktopWindowTitle();

// Writes the open vault's contact file from `shell.contact`; does nothing
// when that is not published yet or no vault is open. A failure is logged.
void WriteShellVaultLockAddr(const DesktopShell& shell);

// After the open vault changed (a switch, or the page's load): the main
// window's title, the tray's title, then the contact file.
void RefreshNativeVaultIdentity(DesktopShell& shell);

// ---- Browser profile ---------------------------------------------------------

struct WebviewProfile {
  std::string dir;         // "" for a profile kept in memory
  bool temporary = false;  // this process's own; gone when it ends
};

// The web view's data folder for the vault open now: one per vault under
// <global configuration>/webview2-profiles, named by the vault token; with
// no vault open, a private profile of this process kept in memory.
Result<WebviewProfile> WebviewUserDataPath();

// ---- Rendering ---------------------------------------------------------------

// Whether the web view should draw without DMA-BUF buffers: true where the
// folder of device nodes (normally /dev/dri) holds no render node, as under
// Xvfb or on a machine without a GPU driver. There WebKit's DMA-BUF renderer
// only tries, fails and falls back, which costs about half a second before
// the first paint.
bool NeedsSoftwareRendering(const std::string& dri_dir);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_SHELL_H_
