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

// The notice that the desktop window cannot run here, with the way to use
// the application instead.
std::string MissingRuntimeNotice();

// Logs why (`reason`) and shows the notice: in a message dialog when GTK can
// show one, else on standard error. Returns once the user closed it.
void ReportMissingWebview(const std::string& reason);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_LOADER_H_
