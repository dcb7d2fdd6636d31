// The desktop window's geometry in the open vault's UI preferences (the
// `window` section of .qel/ui_config.yml), and the rules that keep a stored
// geometry usable on the monitors present now.
//
// The rules are pure functions over a list of screens (each monitor's work
// area, in the window layer's coordinates). The load and the save take
// UIConfigMutex() (models/uiconfig.h) like the preferences routes, so a
// geometry save never interleaves with a route's rewrite of the same file.
#ifndef QEL_SERVICE_VAULT_WINDOW_PREFS_H_
#define QEL_SERVICE_VAULT_WINDOW_PREFS_H_

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "models/uiconfig.h"

namespace qel {

// One monitor's work area (the monitor less its panels).
struct ScreenRect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The smallest size a window is given back once screens are known.
inline constexpr int64_t kMinWindowWidth = 640;
inline constexpr int64_t kMinWindowHeight = 480;

// A stored geometry made usable on `screens`:
//   - nullopt when its width or height is below 1, or a value lies beyond
//     what any screen layer holds (±2^30): no stored geometry;
//   - unchanged without screens;
//   - else the size kept within 640 × 480 and the largest work area (each
//     side on its own), and, when the window is not reachable on any screen,
//     moved into the nearest one. The maximised flag passes through.
std::optional<WindowPrefs> NormalizeWindowGeometry(const WindowPrefs& geometry, std::span<const ScreenRect> screens);

// Whether some screen shows at least min(w, 160) pixels of the window's
// width and at the same time min(h, 32) of its height.
bool WindowIsReachable(int64_t x, int64_t y, int64_t w, int64_t h, std::span<const ScreenRect> screens);

// The screen whose centre is nearest the window's centre (integer halves,
// squared distance; the earlier one on a tie). `screens` must not be empty.
ScreenRect NearestScreen(int64_t x, int64_t y, int64_t w, int64_t h, std::span<const ScreenRect> screens);

// The open vault's stored geometry; all zero when there is none, the file
// cannot be read, or no vault is open. Takes UIConfigMutex() shared.
WindowPrefs LoadWindowPrefs();

// Stores `geometry` as the open vault's `window` section when it differs
// from the stored one, keeping every other section of the file; holds
// UIConfigMutex() exclusively across the load, the compare and the save.
// Nothing happens when no vault is open. A file that exists but does not
// decode is left as it is (an error). A failure is logged as
// "[uiconfig] save window geometry: %v" and returned.
Error SaveWindowPrefs(const WindowPrefs& geometry);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_WINDOW_PREFS_H_
