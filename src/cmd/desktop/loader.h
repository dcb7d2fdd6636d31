// Between the desktop command and the window module: the module's file and
// entry, and the notice shown when the window cannot start.
#ifndef QEL_CMD_DESKTOP_LOADER_H_
#define QEL_CMD_DESKTOP_LOADER_H_

#include <string>

namespace qel {

// The module's entry, exported by it as "qel_desktop_main": runs the
// desktop application and returns the process's exit status, or
// kDesktopNoDisplay before anything started.
using DesktopMainFn = int (*)();
inline constexpr const char* kDesktopEntrySymbol = "qel_desktop_main";
inline constexpr int kDesktopNoDisplay = 70;

// The module beside the running executable.
std::string DesktopModulePath();

// What keeps the desktop window from starting here.
struct DesktopMissing {
  bool display = false;      // no display to show it on
  std::string display_name;  // the unreachable display; "" when none is set
  bool module = false;       // the window's module is not beside the executable
  std::string library;       // why the module (WebKitGTK, GTK) did not load
};

// The notice that the desktop window cannot run here, in `locale`: what is
// missing, then the way to use the application instead.
std::string MissingRuntimeNotice(const DesktopMissing& missing, const std::string& locale);

// Logs what is missing and shows the notice in the command line's language:
// in a message dialog when GTK can show one, else on standard error.
// Returns once the user closed it.
void ReportMissingWebview(const DesktopMissing& missing);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_LOADER_H_
