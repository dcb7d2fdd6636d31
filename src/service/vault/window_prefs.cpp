#include "service/vault/window_prefs.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/logger.h"
#include "common/vault_paths.h"

namespace qel {

namespace {

// Beyond this no screen layer places a window; a stored value past it is
// damage, and the sums below stay far from overflowing.
constexpr int64_t kMaxCoordinate = int64_t{1} << 30;

bool InRange(int64_t v) { return v >= -kMaxCoordinate && v <= kMaxCoordinate; }

// How much of [a, a + len) lies in [b, b + blen); wide so that no sum of
// two values can overflow.
__int128 Overlap(int64_t a, int64_t len, int64_t b, int64_t blen) {
  const __int128 lo = std::max<__int128>(a, b);
  const __int128 hi = std::min<__int128>(__int128{a} + len, __int128{b} + blen);
  return std::max<__int128>(0, hi - lo);
}

}  // namespace

bool WindowIsReachable(int64_t x, int64_t y, int64_t w, int64_t h, std::span<const ScreenRect> screens) {
  const __int128 need_w = std::min<int64_t>(w, 160);
  const __int128 need_h = std::min<int64_t>(h, 32);
  for (const ScreenRect& s : screens) {
    if (Overlap(x, w, s.X, s.Width) >= need_w && Overlap(y, h, s.Y, s.Height) >= need_h) return true;
  }
  return false;
}

ScreenRect NearestScreen(int64_t x, int64_t y, int64_t w, int64_t h, std::span<const ScreenRect> screens) {
  const ScreenRect* best = nullptr;
  __int128 best_distance = 0;
  for (const ScreenRect& s : screens) {
    const __int128 dx = (__int128{x} + w / 2) - (__int128{s.X} + s.Width / 2);
    const __int128 dy = (__int128{y} + h / 2) - (__int128{s.Y} + s.Height / 2);
    const __int128 distance = dx * dx + dy * dy;
    if (best == nullptr || distance < best_distance) {
      best = &s;
      best_distance = distance;
    }
  }
  return best != nullptr ? *best : ScreenRect{};
}

std::optional<WindowPrefs> NormalizeWindowGeometry(const WindowPrefs& g, std::span<const ScreenRect> screens) {
  if (g.Width < 1 || g.Height < 1) return std::nullopt;
  if (!InRange(g.X) || !InRange(g.Y) || !InRange(g.Width) || !InRange(g.Height)) return std::nullopt;
  if (screens.empty()) return g;

  int64_t max_w = 0, max_h = 0;
  for (const ScreenRect& s : screens) {
    max_w = std::max(max_w, s.Width);
    max_h = std::max(max_h, s.Height);
  }
  WindowPrefs out = g;
  out.Width = std::max(kMinWindowWidth, std::min(g.Width, std::max(kMinWindowWidth, max_w)));
  out.Height = std::max(kMinWindowHeight, std::min(g.Height, std::max(kMinWindowHeight, max_h)));
  if (WindowIsReachable(out.X, out.Y, out.Width, out.Height, screens)) return out;

  const ScreenRect s = NearestScreen(out.X, out.Y, out.Width, out.Height, screens);
  out.X = std::max(s.X, std::min(out.X, std::max(s.X, s.X + s.Width - out.Width)));
  out.Y = std::max(s.Y, std::min(out.Y, std::max(s.Y, s.Y + s.Height - out.Height)));
  return out;
}

WindowPrefs LoadWindowPrefs() {
  const std::string path = VaultUIConfigPath();
  if (path.empty()) return {};
  std::shared_lock<std::shared_mutex> lock(UIConfigMutex());
  return LoadUIConfig(path).Window;
}

Error SaveWindowPrefs(const WindowPrefs& geometry) {
  const std::string path = VaultUIConfigPath();
  if (path.empty()) return {};
  std::unique_lock<std::shared_mutex> lock(UIConfigMutex());
  // A file that does not decode is left as it is: rewriting it from the
  // defaults would drop its other sections.
  Result<UIConfig> cfg = ReadUIConfigFile(path);
  Error err = cfg.ok() ? Error() : Errorf("read %s: %w", path, cfg.error());
  if (cfg.ok()) {
    if (cfg->Window == geometry) return {};
    cfg->Window = geometry;
    err = SaveUIConfig(path, *cfg);
  }
  if (err) QLOG("[uiconfig] save window geometry: %v", err);
  return err;
}

}  // namespace qel
