// The desktop command as the core sees it: load the window module (which
// links GTK and WebKitGTK) and run it. Loading it only here keeps every other
// command free of those libraries and of a display.
#include "cmd/desktop/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/commands.h"
#include "cmd/desktop/instance.h"
#include "common/logger.h"
#include "common/vault_paths.h"
#include "common/vaultlock.h"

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

std::string DesktopModulePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return kModuleName;
  std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" + kModuleName;
}

std::string MissingRuntimeNotice() {
  return "Orvel Razo 桌面版需要 WebKitGTK 运行库（libwebkit2gtk-4.1）和图形桌面，现在无法打开桌面窗口。\n"
         "\n"
         "请先安装 WebKitGTK（Debian / Ubuntu：sudo apt install libwebkit2gtk-4.1-0），并在图形桌面中运行本程序。\n"
         "\n"
         "也可以改用服务模式：命令行运行 qel server，再用浏览器打开 http://localhost:8092";
}

void ReportMissingWebview(const std::string& reason) {
  QLOG("desktop: WebKitGTK runtime unavailable (%s); install libwebkit2gtk-4.1-0 or run `qel server`", reason);
  const std::string notice = MissingRuntimeNotice();
  if (!ShowNoticeDialog(notice)) {
    std::fprintf(stderr, "%s\n", notice.c_str());
    std::fflush(stderr);
  }
}

Error RunDesktop() {
  InitLogger();
  // One window per vault: a vault held by another process brings that
  // process's window forward, and this one ends before anything started.
  const std::string root = VaultRoot();
  if (!root.empty() && VaultLocked(root)) {
    if (Error err = FocusVaultWindow(root)) {
      QLOG("[desktop] existing vault could not be focused; continuing with setup fallback: %v", err);
    } else {
      QLOG("[desktop] existing vault window focused; exiting duplicate launch");
      return Error();
    }
  }
  const Error unavailable =
      Error::New("the desktop window cannot start here; run `qel server` to use the same application in a browser");
  const std::string path = DesktopModulePath();
  // Never unloaded: GTK cannot be.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  DesktopMainFn entry = nullptr;
  if (module != nullptr) entry = reinterpret_cast<DesktopMainFn>(::dlsym(module, kDesktopEntrySymbol));
  if (entry == nullptr) {
    const char* why = ::dlerror();
    ReportMissingWebview(why != nullptr ? why : path);
    return unavailable;
  }
  const int status = entry();
  if (status == kDesktopNoDisplay) {
    ReportMissingWebview("no display could be opened");
    return unavailable;
  }
  if (status != 0) return Errorf("desktop: exit status %d", status);
  return Error();
}

}  // namespace qel
