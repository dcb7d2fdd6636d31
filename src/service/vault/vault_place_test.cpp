#include "service/vault/vault_place.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Folders beside an open vault at <tmp>/vault, by their spelling, through
// links and /proc.
TEST(VaultPlace, InsideHoldingAndProc) {
  ScopedTempDir tmp("qel_vault_place");
  const std::string t = fs::canonical(tmp.path()).string();
  const std::string open = t + "/vault";
  fs::create_directories(open + "/personal/post/notes");
  fs::create_directories(open + "/.qel");
  fs::create_directories(t + "/vault2");
  fs::create_directory_symlink(open + "/personal/post", t + "/to-post");
  fs::create_directory_symlink("vault", t + "/same");
  fs::create_directory_symlink("/proc/self/cwd", t + "/to-proc");
  fs::create_directory_symlink("loop", t + "/loop");
  struct Case {
    std::string root;
    VaultPlace want;
  } cases[] = {
      {t + "/vault2", VaultPlace::kFree},  // a name that only begins like the vault's
      {t + "/other/new", VaultPlace::kFree},
      {t + "/loop/x", VaultPlace::kFree},  // a link to itself resolves no further
      {open, VaultPlace::kOpenVault},
      {t + "/same", VaultPlace::kOpenVault},
      {open + "/.qel", VaultPlace::kInsideOpen},
      {open + "/personal/post", VaultPlace::kInsideOpen},
      {open + "/personal/post/notes/not-yet-made", VaultPlace::kInsideOpen},
      {t + "/to-post/x", VaultPlace::kInsideOpen},
      {t + "/same/personal", VaultPlace::kInsideOpen},
      {t, VaultPlace::kHoldsOpen},
      {"/", VaultPlace::kHoldsOpen},
      {"/proc/self/cwd", VaultPlace::kUnderProc},
      {"/proc", VaultPlace::kUnderProc},
      {t + "/to-proc", VaultPlace::kUnderProc},
      {t + "/to-proc/sub", VaultPlace::kUnderProc},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckVaultPlace(c.root, open), c.want) << c.root;
  }
  // With no vault open only /proc is refused.
  EXPECT_EQ(CheckVaultPlace(open + "/.qel", ""), VaultPlace::kFree);
  EXPECT_EQ(CheckVaultPlace(t + "/to-proc", ""), VaultPlace::kUnderProc);
  // The open vault's own root is resolved too.
  EXPECT_EQ(CheckVaultPlace(open + "/.qel", t + "/same"), VaultPlace::kInsideOpen);
  EXPECT_EQ(ResolveVaultPath(t + "/to-post/a/../b"), open + "/personal/post/b");
}

}  // namespace
}  // namespace qel
