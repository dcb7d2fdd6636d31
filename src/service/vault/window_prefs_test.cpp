/*
 * Checks the geometry rules against fixed lists of screens, and the load and save against a vault
 * opened in a temporary folder. The table rows go through NormalizeWindowGeometry and are compared
 * whole, so a lost flag fails like a wrong position. The fixture opens its vault before the test
 * body runs; the body closes it midway and repeats the calls without one, reading the file back
 * both times to show it was not rewritten.
 */
#include "service/vault/window_prefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

WindowPrefs G(int64_t x, int64_t y, int64_t w, int64_t h, bool maximised = false) {
  return WindowPrefs{x, y, w, h, maximised};
}

TEST(NormalizeWindowGeometryTest, Cases) {
  const std::vector<ScreenRect> none;
  const std::vector<ScreenRect> one = {{0, 0, 1920, 1040}};
  const std::vector<ScreenRect> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 984}};
  const std::vector<ScreenRect> stacked = {{0, 0, 800, 600}, {0, 600, 1600, 400}};
  const struct {
    const char* name;
    WindowPrefs in;
    // A reference, so the screen lists above must outlive the table.
    const std::vector<ScreenRect>& screens;
    std::optional<WindowPrefs> want;
  } cases[] = {
      {"no width", G(100, 100, 0, 800), one, std::nullopt},
      {"no height", G(100, 100, 800, -3), none, std::nullopt},
      {"past any screen layer", G(int64_t{1} << 40, 0, 800, 600), none, std::nullopt},
      {"huge size", G(0, 0, INT64_MAX, 600), one, std::nullopt},
      {"no screens: unchanged", G(-5000, 0, 300, 200, true), none, G(-5000, 0, 300, 200, true)},
      {"grown to the minimum", G(100, 100, 300, 200), one, G(100, 100, 640, 480)},
      {"shrunk to the work area", G(0, 0, 2500, 1400), one, G(0, 0, 1920, 1040)},
      {"unreachable: moved in", G(3000, 500, 1200, 800), one, G(720, 240, 1200, 800)},
      {"mostly on the second screen", G(1800, 100, 1200, 700), two, G(1800, 100, 1200, 700)},
      {"159 px shown: moved", G(1761, 100, 800, 600), one, G(1120, 100, 800, 600)},
      {"160 px shown: stays", G(1760, 100, 800, 600), one, G(1760, 100, 800, 600)},
      {"31 px of the height shown: moved", G(100, 1009, 800, 600), one, G(100, 440, 800, 600)},
      {"above every screen", G(100, -700, 800, 600), one, G(100, 0, 800, 600)},
      {"maximised passes through", G(5000, 5000, 800, 600, true), one, G(1120, 440, 800, 600, true)},
      {"second screen gone: onto the first", G(2200, 50, 1000, 700), one, G(920, 50, 1000, 700)},
      // Width from one screen, height from the other; the nearest centre is
      // the lower screen's, which is smaller than the window.
      {"sides bounded apart", G(3000, 900, 1800, 900), stacked, G(0, 600, 1600, 600)},
  };
  // In the row with 159 px shown, x 1761 leaves 1920 - 1761 = 159 pixels on the screen, one short
  // of 160, so x becomes 1920 - 800 = 1120.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeWindowGeometry(c.in, c.screens), c.want) << c.name;
  }
}

TEST(NormalizeWindowGeometryTest, NearestScreenPrefersTheEarlierOnATie) {
  const std::vector<ScreenRect> screens = {{0, 0, 1000, 1000}, {2000, 0, 1000, 1000}};
  // The window's centre is at x 1500, 1000 away from both screen centres (500 and 2500); one pixel
  // to the right tips it to the second.
  EXPECT_EQ(NearestScreen(1000, 0, 1000, 1000, screens), screens[0]);
  EXPECT_EQ(NearestScreen(1001, 0, 1000, 1000, screens), screens[1]);
  EXPECT_FALSE(WindowIsReachable(0, 0, 100, 100, {}));
}

class WindowPrefsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenVaultAt(tmp_.Sub("vault")).ok());
  }

  ScopedTempDir tmp_{"qel_window_prefs"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  StubbedBootVaults vaults_;
};

TEST_F(WindowPrefsFileTest, DamagedFileAndNoVaultAreLeftAlone) {
  const std::string file = VaultUIConfigPath();
  // create_directories returns false for a folder that is already there, hence the second test.
  ASSERT_TRUE(fs::create_directories(fs::path(file).parent_path()) || fs::exists(fs::path(file).parent_path()));
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // save reads it.
  std::ofstream(file) << "sidebar: [unclosed\n";
  {
    ScopedLogCapture log;
    Error err = SaveWindowPrefs(G(1, 2, 800, 600));
    EXPECT_TRUE(err);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("[uiconfig] save window geometry: "), std::string::npos) << log.Lines()[0];
  }
  EXPECT_EQ(*ReadFile(file), "sidebar: [unclosed\n");
  EXPECT_EQ(LoadWindowPrefs(), WindowPrefs{});

  // Without a vault the save returns an empty error and the load gives the defaults; `file` keeps
  // the old path for the last check.
  CloseVault();
  EXPECT_FALSE(SaveWindowPrefs(G(1, 2, 800, 600)));
  EXPECT_EQ(LoadWindowPrefs(), WindowPrefs{});
  EXPECT_EQ(*ReadFile(file), "sidebar: [unclosed\n");
}

}  // namespace
}  // namespace qel
