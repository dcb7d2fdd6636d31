/*
 * Checks how window geometry is restored, tracked and saved, against a fake window system. The
 * fixture fills the shell's window calls with lambdas over a plain struct and catches what
 * tracking would save in a vector. Its tests install tracking, apply the start-up geometry, and
 * only then report moves through CaptureWindowState. A save is forced by a flush or a stop, or
 * awaited from the debounce timer. The last test uses real vaults instead, to show which vault
 * receives a pending geometry on a switch.
 */
#include "cmd/desktop/window_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "cmd/desktop/window_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "controller/setup.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

WindowPrefs G(int64_t x, int64_t y, int64_t w, int64_t h, bool maximised = false) {
  return WindowPrefs{x, y, w, h, maximised};
}

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSystem& s = shell_.system;
    s.is_minimised = [](NativeWindow* w) { return w->minimised; };
    s.is_maximised = [](NativeWindow* w) { return w->maximised; };
    s.bounds = [](NativeWindow* w) { return w->bounds; };
    s.set_bounds = [](NativeWindow* w, const WindowPrefs& b) {
      w->bounds = b;
      // Only calls that change the window are recorded, in order, so a test can compare the whole
      // list, or expect it empty when the window must be left alone.
      w->calls.push_back("bounds " + std::to_string(b.Width) + "x" + std::to_string(b.Height) + "+" +
                         std::to_string(b.X) + "+" + std::to_string(b.Y));
    };
    s.set_maximised = [](NativeWindow* w, bool on) {
      w->maximised = on;
      w->calls.push_back(on ? "maximise" : "unmaximise");
    };
    s.screens = [this] { return screens_; };
    shell_.tracking.debounce = 1h;  // flushed by hand unless a test says otherwise
    // Each attempt is recorded before the result is returned, so Saved() also counts saves that
    // fail with save_error_. The lock and the notification let the test thread wait in WaitSaved
    // while a save arrives from another thread.
    shell_.tracking.save = [this](const WindowPrefs& g) {
      std::lock_guard<std::mutex> lock(mu_);
      saved_.push_back(g);
      cv_.notify_all();
      return save_error_;
    };
  }
  // The callbacks hold `this`, so tracking has to end before the fixture's members go. Some tests
  // have stopped it already, so a repeated stop must do no harm.
  void TearDown() override { StopWindowStateTracking(shell_); }

  std::vector<WindowPrefs> Saved() {
    std::lock_guard<std::mutex> lock(mu_);
    return saved_;
  }
  // Waits for at least `n` saves and gives up with false after 30 seconds. Surplus saves pass
  // here, so a test that needs an exact number compares Saved() as well.
  bool WaitSaved(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return saved_.size() >= n; });
  }
  // Shown at `b`, tracking ready.
  void Show(const WindowPrefs& b, std::optional<WindowPrefs> startup = std::nullopt) {
    win_.bounds = b;
    InstallWindowStateTracking(shell_, startup);
    ApplyStartupGeometry(shell_, &win_);
  }
  // Writes the bounds straight into the fake, as a user's drag would, so nothing is added to
  // `calls`; then reports the change to tracking.
  void MoveTo(const WindowPrefs& b) {
    win_.bounds = b;
    CaptureWindowState(shell_, &win_);
  }

  DesktopShell shell_;
  NativeWindow win_;
  // The second screen has no width, so it must never be chosen as a place for the window.
  std::vector<ScreenRect> screens_ = {{0, 0, 1920, 1080}, {0, 0, 0, 768}};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WindowPrefs> saved_;
  Error save_error_;
};

TEST_F(WindowStateTest, FirstShowMovesAStoredGeometryOntoTheScreensOnce) {
  ScopedLogCapture log;
  Show(G(2200, 200, 1600, 1000), G(2200, 200, 1600, 1000, true));
  // x = 2200 lies beyond the 1920 wide screen. The size fits, so the window goes to the nearest
  // position that shows all of it: 1920 - 1600 = 320 and 1080 - 1000 = 80. The bounds come before
  // maximising, so they become the normal ones.
  EXPECT_EQ(win_.calls, (std::vector<std::string>{"bounds 1600x1000+320+80", "maximise"}));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("desktop: stored window geometry 1600x1000+2200+200 is off-screen for the current "
                                "monitors, moved to 1600x1000+320+80"),
            std::string::npos)
      << log.Lines()[0];
  // Maximised: the stored normal bounds stay, nothing new to save.
  FlushWindowState(shell_);
  EXPECT_TRUE(Saved().empty());

  // Later shows do nothing here.
  ApplyStartupGeometry(shell_, &win_);
  EXPECT_EQ(win_.calls.size(), 2u);

  // A usable geometry is applied as it is, with no line.
  DesktopShell other;
  other.system = shell_.system;
  NativeWindow w;
  w.bounds = G(10, 10, 800, 600);
  InstallWindowStateTracking(other, G(10, 10, 800, 600));
  ApplyStartupGeometry(other, &w);
  // The window already stands at the stored bounds, so not even a set_bounds call is expected.
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(WindowStateTest, ADragIsSavedOnceAfterItsLastMove) {
  shell_.tracking.debounce = 600ms;
  Show(G(100, 100, 800, 600), G(100, 100, 800, 600));
  MoveTo(G(100, 100, 800, 600));  // unchanged: no timer
  // The last move, i = 40, gives 100 + 40 = 140 and 100 + 20 = 120, the one geometry expected
  // below.
  for (int i = 1; i <= 40; ++i) MoveTo(G(100 + i, 100 + i / 2, 800, 600));
  ASSERT_TRUE(WaitSaved(1));
  // Stopping flushes what is still pending, so a wrongly left second save would show up in the
  // comparison.
  StopWindowStateTracking(shell_);
  EXPECT_EQ(Saved(), std::vector<WindowPrefs>{G(140, 120, 800, 600)});
}

TEST_F(WindowStateTest, MaximisedKeepsTheNormalBoundsAndMinimisedWritesNothing) {
  // With no stored geometry the bounds at first show count as new, so the first flush saves them.
  Show(G(100, 100, 800, 600));
  FlushWindowState(shell_);
  ASSERT_EQ(Saved(), std::vector<WindowPrefs>{G(100, 100, 800, 600)});

  // Maximised (and moved to another monitor meanwhile): only the flag.
  win_.maximised = true;
  MoveTo(G(1920, 0, 1280, 1024));
  FlushWindowState(shell_);
  EXPECT_EQ(Saved().back(), G(100, 100, 800, 600, true));
  win_.maximised = false;
  MoveTo(G(100, 100, 800, 600));
  FlushWindowState(shell_);
  EXPECT_EQ(Saved().back(), G(100, 100, 800, 600));
  const size_t n = Saved().size();

  // Minimised and restored where it was: nothing.
  win_.minimised = true;
  MoveTo(G(-32000, -32000, 160, 28));
  win_.minimised = false;
  MoveTo(G(100, 100, 800, 600));
  // The width of 0 differs from the last geometry, yet it must not be taken for a change.
  MoveTo(G(100, 100, 0, 600));  // a window without a size yet
  FlushWindowState(shell_);
  EXPECT_EQ(Saved().size(), n);
}

TEST_F(WindowStateTest, QuitWithinTheQuietPeriodStillSaves) {
  Show(G(100, 100, 800, 600), G(100, 100, 800, 600));
  MoveTo(G(300, 200, 800, 600));
  // The debounce is an hour here, so this save can only come from the stop.
  StopWindowStateTracking(shell_);
  EXPECT_EQ(Saved(), std::vector<WindowPrefs>{G(300, 200, 800, 600)});
  MoveTo(G(500, 200, 800, 600));  // after the stop: ignored
  StopWindowStateTracking(shell_);
  EXPECT_EQ(Saved().size(), 1u);
}

TEST_F(WindowStateTest, CapturesBeforeTheFirstShowAndFailedSaves) {
  InstallWindowStateTracking(shell_, G(100, 100, 800, 600));
  // Tracking is installed but the window has not been shown through ApplyStartupGeometry, so this
  // capture must leave nothing to flush.
  MoveTo(G(300, 300, 800, 600));
  FlushWindowState(shell_);
  EXPECT_TRUE(Saved().empty());

  ApplyStartupGeometry(shell_, &win_);  // at 300,300: a change
  save_error_ = Error::New("disk full");
  {
    ScopedLogCapture log;
    FlushWindowState(shell_);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("desktop: persist window geometry: disk full"), std::string::npos);
  }
  // Dropped: the next change tries again.
  save_error_ = Error();
  FlushWindowState(shell_);
  // The one entry is the failed attempt above; the flush after it did not retry.
  EXPECT_EQ(Saved().size(), 1u);
  MoveTo(G(310, 300, 800, 600));
  FlushWindowState(shell_);
  EXPECT_EQ(Saved().back(), G(310, 300, 800, 600));
}

TEST(WindowStateVaultTest, StartupGeometryAndTheFlushBeforeASwitch) {
  // An empty pipeline keeps the boot work out of the vault opens in this test; the nullptr at the
  // end takes it away again.
  SetBootPipelineForTest([](const BootJob&) {});
  ScopedTempDir tmp("qel_window_state");
  ScopedEnv config("QEL_CONFIG_HOME", tmp.Sub("config"));
  const std::string a = tmp.Sub("a"), b = tmp.Sub("b");
  ASSERT_TRUE(OpenVaultAt(a).ok());
  EXPECT_EQ(StartupWindowGeometry(), std::nullopt);
  // SaveWindowPrefs returns an Error, which is true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(SaveWindowPrefs(G(-5000, 40, 300, 200)));
  EXPECT_EQ(StartupWindowGeometry(), G(-5000, 40, 300, 200));  // no screens yet: as stored

  DesktopShell shell;
  NativeWindow win;
  win.bounds = G(50, 60, 900, 700);
  shell.system.is_minimised = [](NativeWindow*) { return false; };
  shell.system.is_maximised = [](NativeWindow*) { return false; };
  shell.system.bounds = [](NativeWindow* w) { return w->bounds; };
  shell.system.screens = [] { return std::vector<ScreenRect>{}; };
  // The save callback is left as it is, so the flush has to reach the open vault's own
  // preferences, which LoadWindowPrefs reads back below.
  shell.tracking.debounce = 1h;
  InstallWindowStateTracking(shell, std::nullopt);
  ApplyStartupGeometry(shell, &win);
  // Has to run while the old vault is still open, or its geometry would land in the new one. The
  // hook refers to the local `shell`, so it is cleared before the test returns.
  BeforeVaultSwitchHook = [&shell] { FlushWindowState(shell); };

  Request req;
  req.method = "POST";
  req.body = nlohmann::json{{"path", b}}.dump();
  EXPECT_EQ(HandleOpenVault(req).status, 200);
  EXPECT_EQ(VaultRoot(), b);
  EXPECT_EQ(LoadWindowPrefs(), WindowPrefs{});  // the new vault's comes with the next change
  CloseVault();
  ASSERT_TRUE(OpenVaultAt(a).ok());
  EXPECT_EQ(LoadWindowPrefs(), G(50, 60, 900, 700));

  StopWindowStateTracking(shell);
  BeforeVaultSwitchHook = nullptr;
  CloseVault();
  SetBootPipelineForTest(nullptr);
}

}  // namespace
}  // namespace qel
