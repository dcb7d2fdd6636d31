// The main window reopens where it was left, per vault: its normal bounds
// and maximised state are kept in the open vault's UI preferences
// (service/vault/window_prefs.h), corrected against the monitors present at
// the first show, and captured on every move, resize, maximise and restore.
// A capture is written 600 ms after the last change (one write per drag),
// before a vault switch and at shut-down. Pop-out windows are not tracked.
//
// Threads: captures and the first show run on the user-interface thread;
// the debounce fires on the background executor; the flush before a switch
// runs on that request's thread. `mu` guards the last geometry, dirty,
// stopped and the timer, and is never held while the file is written, so it
// never nests with UIConfigMutex(). `flush_mu` orders the flushes: one that
// returns has written what was pending, so the switch and the shut-down that
// follow it close the vault only after the write.
#ifndef QEL_CMD_DESKTOP_WINDOW_STATE_H_
#define QEL_CMD_DESKTOP_WINDOW_STATE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/executor.h"
#include "service/vault/window_prefs.h"

namespace qel {

struct DesktopShell;
struct NativeWindow;

struct WindowStateTracking {
  std::mutex mu;
  WindowPrefs last;      // under mu
  bool dirty = false;    // under mu: `last` waits to be saved
  bool stopped = false;  // under mu: shut-down began
  TaskHandle timer;      // under mu
  std::mutex flush_mu;
  // Set once the first show has been handled; captures before are ignored.
  std::atomic<bool> ready{false};
  std::optional<WindowPrefs> startup;  // user-interface thread only

  // Seams for the tests; set before tracking starts.
  std::chrono::milliseconds debounce{600};
  std::function<Error(const WindowPrefs&)> save = SaveWindowPrefs;
};

// The stored geometry of the open vault, when it is usable (checked without
// screens: those are known only once the window exists).
std::optional<WindowPrefs> StartupWindowGeometry();

// The work areas of `raw` that have a positive size, in their order.
std::vector<ScreenRect> CurrentScreens(const std::vector<ScreenRect>& raw);

// Starts tracking with the geometry the window was made with (nullopt: the
// default size, centred). Once, before the window is first shown.
void InstallWindowStateTracking(DesktopShell& shell, std::optional<WindowPrefs> startup);

// The main window's first show: the startup geometry moved onto the
// monitors present (logged when it changed), maximised when it says so,
// then tracking begins with a first capture. Later calls do nothing.
void ApplyStartupGeometry(DesktopShell& shell, NativeWindow* win);

// After a move, resize or change of state: the normal bounds (kept while
// maximised) and the maximised flag. A minimised window, and a geometry
// equal to the last, change nothing; a changed one is saved after the quiet
// period.
void CaptureWindowState(DesktopShell& shell, NativeWindow* win);

// Saves a pending geometry now (into the vault open at this moment); the
// failure is logged. The debounce's action and the hook before a switch.
void FlushWindowState(DesktopShell& shell);

// The first step of the shut-down: no more captures or timer, then the
// pending geometry saved.
void StopWindowStateTracking(DesktopShell& shell);

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_WINDOW_STATE_H_
