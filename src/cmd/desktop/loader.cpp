// The desktop command as the core sees it: load the window module (which
// links GTK and WebKitGTK) and run it. Loading it only here keeps every other
// command free of those libraries and of a display.
#include "cmd/desktop/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/commands.h"
#include "cmd/desktop/instance.h"
#include "cmd/root.h"
#include "common/logger.h"
#include "common/module_path.h"
#include "common/recent_vaults.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"
#include "localize/catalog.h"

namespace qel {

namespace {

constexpr const char* kModuleName = "qel-desktop.so";

// Shows `text` in a GTK message dialog, GTK reached by name so that this
// works where the module itself cannot load (GTK present, WebKitGTK not).
// False when GTK or a display is missing.
bool ShowNoticeDialog(const std::string& text) {
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (gtk == nullptr) return false;
  // The few calls needed, with GTK's own values for a warning with one OK
  // button.
  using InitCheck = int (*)(int*, char***);
  using DialogNew = void* (*)(void*, int, int, int, const char*, ...);
  using SetTitle = void (*)(void*, const char*);
  using DialogRun = int (*)(void*);
  using Destroy = void (*)(void*);
  using Pending = int (*)();
  using Iterate = int (*)();
  auto init = reinterpret_cast<InitCheck>(::dlsym(gtk, "gtk_init_check"));
  auto dialog_new = reinterpret_cast<DialogNew>(::dlsym(gtk, "gtk_message_dialog_new"));
  auto set_title = reinterpret_cast<SetTitle>(::dlsym(gtk, "gtk_window_set_title"));
  auto run = reinterpret_cast<DialogRun>(::dlsym(gtk, "gtk_dialog_run"));
  auto destroy = reinterpret_cast<Destroy>(::dlsym(gtk, "gtk_widget_destroy"));
  auto pending = reinterpret_cast<Pending>(::dlsym(gtk, "gtk_events_pending"));
  auto iterate = reinterpret_cast<Iterate>(::dlsym(gtk, "gtk_main_iteration"));
  if (!init || !dialog_new || !set_title || !run || !destroy || !pending || !iterate) return false;
  if (!init(nullptr, nullptr)) return false;
  constexpr int kMessageWarning = 1;
  constexpr int kButtonsOk = 1;
  void* dialog = dialog_new(nullptr, 0, kMessageWarning, kButtonsOk, "%s", text.c_str());
  if (dialog == nullptr) return false;
  set_title(dialog, "Orvel Razo");
  run(dialog);
  destroy(dialog);
  while (pending()) iterate();
  return true;
}

}  // namespace

std::string DesktopModulePath() { return ModuleBesideExecutable(kModuleName); }

std::string MissingRuntimeNotice(const DesktopMissing& missing, const std::string& locale) {
  auto text = [&locale](std::string_view id) { return catalog::Value(id, locale); };
  std::string notice;
  auto add = [&notice](const std::string& paragraph) { notice += (notice.empty() ? "" : "\n\n") + paragraph; };
  if (missing.display) {
    add(missing.display_name.empty() ? text("desktop.notice.no_display")
                                     : Sprintf(text("desktop.notice.display_unreachable"), missing.display_name));
  }
  if (missing.module) {
    add(Sprintf(text("desktop.notice.no_module"), DesktopModulePath()));
  } else if (!missing.library.empty()) {
    add(Sprintf(text("desktop.notice.no_webkit"), missing.library));
  }
  add(text("desktop.notice.use_server"));
  return notice;
}

void ReportMissingWebview(const DesktopMissing& missing) {
  std::string what;
  auto add = [&what](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
  if (missing.display)
    add(missing.display_name.empty() ? "DISPLAY is not set" : "cannot open display " + missing.display_name);
  if (missing.module) {
    add("no window module at " + DesktopModulePath());
  } else if (!missing.library.empty()) {
    add(missing.library);
  }
  QLOG("desktop: the window cannot start here (%s); `qel server` serves the application to a browser", what);
  const std::string notice = MissingRuntimeNotice(missing, StartupLocale());
  // Without a display no dialog can show it.
  if (missing.display || !ShowNoticeDialog(notice)) {
    std::fprintf(stderr, "%s\n", notice.c_str());
    std::fflush(stderr);
  }
}

int RunDesktop() {
  InitLogger();
  // One window per vault: a vault held by another process brings that
  // process's window forward, and this one ends before anything started.
  const std::string root = VaultRoot();
  if (!root.empty() && VaultLocked(root)) {
    if (Error err = FocusVaultWindow(root)) {
      QLOG("[desktop] existing vault could not be focused; continuing with setup fallback: %v", err);
    } else {
      QLOG("[desktop] existing vault window focused; exiting duplicate launch");
      if (StartupVaultNamed()) RecordVaultUse(root);
      return 0;
    }
  }
  DesktopMissing missing;
  const char* display = std::getenv("DISPLAY");
  missing.display = display == nullptr || display[0] == '\0';
  const std::string path = DesktopModulePath();
  // Never unloaded: GTK cannot be.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  DesktopMainFn entry = nullptr;
  if (module != nullptr) entry = reinterpret_cast<DesktopMainFn>(::dlsym(module, kDesktopEntrySymbol));
  if (entry == nullptr) {
    const char* why = ::dlerror();
    if (::access(path.c_str(), F_OK) != 0) {
      missing.module = true;
    } else {
      missing.library = why != nullptr ? why : path;
    }
    ReportMissingWebview(missing);
    return 1;
  }
  const int status = entry();
  if (status == kDesktopNoDisplay) {
    missing.display = true;
    if (display != nullptr) missing.display_name = display;
    ReportMissingWebview(missing);
    return 1;
  }
  if (status != 0) {
    QLOG("command failed: %v", Errorf("desktop: exit status %d", status));
    return 1;
  }
  return 0;
}

}  // namespace qel
