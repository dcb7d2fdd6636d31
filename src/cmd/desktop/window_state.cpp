/*
 * Carries the main window's geometry between the stored preferences and the live window, through
 * the state in `shell.tracking`. Installing seeds the last known geometry, and the first show
 * corrects it and sets `ready`. From then on a capture that finds a change marks it dirty and
 * restarts a delayed flush, which copies the geometry under `mu` and saves it after letting go.
 */
#include "cmd/desktop/window_state.h"

#include "cmd/desktop/shell.h"
#include "common/logger.h"

namespace qel {

std::optional<WindowPrefs> StartupWindowGeometry() { return NormalizeWindowGeometry(LoadWindowPrefs(), {}); }

std::vector<ScreenRect> CurrentScreens(const std::vector<ScreenRect>& raw) {
  std::vector<ScreenRect> screens;
  for (const ScreenRect& s : raw) {
    if (s.Width > 0 && s.Height > 0) screens.push_back(s);
  }
  return screens;
}

void InstallWindowStateTracking(DesktopShell& shell, std::optional<WindowPrefs> startup) {
  WindowStateTracking& t = shell.tracking;
  t.startup = startup;
  std::lock_guard<std::mutex> lock(t.mu);
  t.last = startup.value_or(WindowPrefs{});
}

void ApplyStartupGeometry(DesktopShell& shell, NativeWindow* win) {
  WindowStateTracking& t = shell.tracking;
  if (t.ready.load()) return;
  if (t.startup) {
    const WindowPrefs& stored = *t.startup;
    std::optional<WindowPrefs> fixed = NormalizeWindowGeometry(stored, CurrentScreens(shell.system.screens()));
    if (fixed && *fixed != stored) {
      QLOG("desktop: stored window geometry %dx%d+%d+%d is off-screen for the current monitors, moved to %dx%d+%d+%d",
           stored.Width, stored.Height, stored.X, stored.Y, fixed->Width, fixed->Height, fixed->X, fixed->Y);
      shell.system.set_bounds(win, *fixed);
    }
    if (fixed.value_or(stored).Maximised) shell.system.set_maximised(win, true);
  }
  // Set after the corrections, so captures made during them are ignored, but before the first
  // capture, which would otherwise return at once.
  t.ready.store(true);
  CaptureWindowState(shell, win);
}

void CaptureWindowState(DesktopShell& shell, NativeWindow* win) {
  WindowStateTracking& t = shell.tracking;
  if (!t.ready.load() || win == nullptr || shell.system.is_minimised(win)) return;
  const bool maximised = shell.system.is_maximised(win);
  std::optional<WindowPrefs> bounds;
  if (!maximised) {
    bounds = shell.system.bounds(win);
    if (bounds->Width <= 0 || bounds->Height <= 0) return;
  }

  std::lock_guard<std::mutex> lock(t.mu);
  if (t.stopped) return;
  WindowPrefs next = bounds.value_or(t.last);  // while maximised the normal bounds stay
  next.Maximised = maximised;
  if (next == t.last) return;
  t.last = next;
  t.dirty = true;
  // Each change restarts the wait: with 600 ms, changes at 0 and 400 ms lead to one write at about
  // 1000 ms.
  t.timer.Cancel();
  t.timer = BackgroundExecutor().PostDelayed(t.debounce, [&shell] { FlushWindowState(shell); });
}

void FlushWindowState(DesktopShell& shell) {
  WindowStateTracking& t = shell.tracking;
  std::lock_guard<std::mutex> flushing(t.flush_mu);
  WindowPrefs pending;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (!t.dirty) return;
    pending = t.last;
    // Cleared before the write, so a change captured during it sets the flag again and gets its
    // own flush.
    t.dirty = false;
  }
  if (Error err = t.save(pending)) QLOG("desktop: persist window geometry: %v", err);
}

void StopWindowStateTracking(DesktopShell& shell) {
  WindowStateTracking& t = shell.tracking;
  TaskHandle timer;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.stopped = true;
    timer = t.timer;
  }
  // Waits without holding `mu`: a flush already running needs that lock to finish. `stopped` is
  // already set, so no capture can start another timer.
  timer.CancelAndWait();
  FlushWindowState(shell);
}

}  // namespace qel
