/*
 * Checks which programs the open and reveal operations start, with which arguments, and which
 * requests they refuse. Shell scripts placed first on PATH take the place of the real launchers
 * and leave their arguments in files. Since the programs run on their own, a test polls for such a
 * file when it expects a start, and sleeps briefly before it concludes that there was none. An
 * argument file has to be removed before the same program's next start is checked, or the old one
 * would be read.
 */
#include "service/documents/openfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "service/documents/reveal.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Puts recording stand-ins for xdg-open and dbus-send first on PATH: each
// writes its arguments, one a line, to <bin>/<name>.args.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Sub("v");
    ASSERT_TRUE(OpenVaultAt(root_).ok());
    bin_ = tmp_.Sub("bin");
    fs::create_directories(bin_);
    Fake("xdg-open", 0);
    Fake("dbus-send", 0);
    path_.emplace("PATH", bin_ + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : ""));
  }
  void Fake(const std::string& name, int exit_code) {
    const std::string script = bin_ + "/" + name;
    // The script writes to a temporary name and renames it at the end, so a polling test sees a
    // complete argument file or none. "$@" in quotes keeps an argument with spaces on one line.
    ASSERT_FALSE(WriteFileAtomic(script,
                                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + script + ".args.tmp\"\nmv \"" + script +
                                     ".args.tmp\" \"" + script + ".args\"\nexit " + std::to_string(exit_code) + "\n",
                                 0755));
  }
  // The arguments `name` was started with, waiting up to 5 s for them.
  std::string Args(const std::string& name) {
    const std::string file = bin_ + "/" + name + ".args";
    for (int i = 0; i < 500 && !FileExists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a timeout the placeholder text makes the comparison fail with a readable message.
    return ReadFile(file).value_or("<not started>");
  }
  // Looks once without waiting, so a caller gives a possible start some time first.
  bool Started(const std::string& name) { return FileExists(bin_ + "/" + name + ".args"); }
  // The default mode has no execute bits, as OpenAttachment demands; a test passes 0755 to be
  // refused.
  void Put(const std::string& rel, mode_t mode = 0644) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    ASSERT_FALSE(WriteFileAtomic(root_ + "/" + rel, "x", mode));
  }

  // tmp_ comes before the members built from it, and being destroyed last it outlives the
  // environment overrides that name its folders.
  ScopedTempDir tmp_{"qel_launch"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  // Optional because its value needs bin_, known only in SetUp, and because a test drops it early.
  std::optional<ScopedEnv> path_;
  std::string root_, bin_;
  StubbedBootVaults vaults_;
};

// The space shows that the path travels as one argument without a shell, the upper-case ".PNG"
// that extensions are compared in lower case. The second href has no leading slash and is opened
// all the same.
TEST_F(LauncherTest, OpenAttachmentStartsXdgOpenWithThePath) {
  Put("personal/attachments/2026/a b.PNG");
  ScopedLogCapture cap;
  ASSERT_FALSE(OpenAttachment(CurrentSession(), "/attachments/2026/a b.PNG"));
  EXPECT_EQ(Args("xdg-open"), root_ + "/personal/attachments/2026/a b.PNG\n");
  EXPECT_NE(cap.Lines().back().find("[openfile] opened: cmd=xdg-open"), std::string::npos);
  // Without this the next Args call would return at once with the first path.
  fs::remove(bin_ + "/xdg-open.args");
  Put("personal/attachments/files/2026/report.pdf");
  ASSERT_FALSE(OpenAttachment(CurrentSession(), "attachments/files/2026/report.pdf"));
  EXPECT_EQ(Args("xdg-open"), root_ + "/personal/attachments/files/2026/report.pdf\n");
}

TEST_F(LauncherTest, OpenAttachmentRefusesWhatCouldRunOrLeaveTheVault) {
  Put("personal/attachments/files/2026/app.desktop");
  Put("personal/attachments/files/2026/tool.EXE");
  Put("personal/attachments/files/2026/run.sh");
  // Its extension is allowed, so the execute bits alone cause the refusal.
  Put("personal/attachments/files/2026/script.pdf", 0755);
  // A sibling of the vault folder, reached below through links and through "..".
  const std::string outside = tmp_.Sub("outside");
  fs::create_directories(outside);
  ASSERT_FALSE(WriteFileAtomic(outside + "/secret.pdf", "x"));
  fs::create_symlink(outside + "/secret.pdf", root_ + "/personal/attachments/files/link.pdf");
  fs::create_directory_symlink(outside, root_ + "/personal/attachments/files/dir");
  // A folder whose name ends like an allowed file: the regular-file test has to catch it.
  fs::create_directories(root_ + "/personal/attachments/folder.pdf");
  const char* kBlocked = "出于安全考虑，不支持直接打开该类型文件";
  struct Case {
    const char* href;
    std::string want;
  } cases[] = {
      {"/attachments/files/2026/app.desktop", kBlocked},
      {"/attachments/files/2026/tool.EXE", kBlocked},
      {"/attachments/files/2026/run.sh", kBlocked},
      {"/attachments/files/2026/script.pdf", kBlocked},
      // Links out of the vault fail the path check.
      {"/attachments/files/link.pdf", "非法路径: /attachments/files/link.pdf"},
      {"/attachments/files/dir/secret.pdf", "非法路径: /attachments/files/dir/secret.pdf"},
      {"/attachments/folder.pdf", kBlocked},
      {"/attachments/2026/missing.png", "附件不存在: 2026/missing.png"},
      {"../x", "非法路径: ../x"},
      {"/attachments/../../outside/secret.pdf", "非法路径: ../../outside/secret.pdf"},
  };
  for (const Case& c : cases) {
    Error err = OpenAttachment(CurrentSession(), c.href);
    EXPECT_EQ(err.message(), c.want) << c.href;
  }
  // Gives a launcher started by mistake time to leave its argument file, so that the check below
  // means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Started("xdg-open"));
}

TEST_F(LauncherTest, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
  Put("personal/post/notes/a.md");
  ASSERT_FALSE(RevealInFileManager(CurrentSession(), "personal/post/notes/a.md"));
  EXPECT_EQ(Args("dbus-send"),
            "--session\n--print-reply\n--dest=org.freedesktop.FileManager1\n"
            "--type=method_call\n/org/freedesktop/FileManager1\n"
            "org.freedesktop.FileManager1.ShowItems\narray:string:" +
                FileURI(root_ + "/personal/post/notes/a.md") + "\nstring:\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Started("xdg-open"));

  // No file manager answers: the folder opens instead.
  Fake("dbus-send", 1);
  fs::remove(bin_ + "/dbus-send.args");
  ASSERT_FALSE(RevealInFileManager(CurrentSession(), "personal/post/notes/a.md"));
  // The fallback receives the folder, without the file name.
  EXPECT_EQ(Args("xdg-open"), root_ + "/personal/post/notes\n");

  EXPECT_EQ(RevealInFileManager(CurrentSession(), "personal/post/none.md").message(),
            "文件不存在: personal/post/none.md");
  fs::remove(bin_ + "/xdg-open.args");
  ASSERT_FALSE(RevealVaultDir(CurrentSession()));
  EXPECT_EQ(Args("xdg-open"), root_ + "\n");
}

TEST_F(LauncherTest, AMissingProgramIsAStartFailure) {
  path_.reset();
  // The one folder on PATH holds neither program, so the start itself fails.
  ScopedEnv empty_path("PATH", tmp_.Sub("nothing-here"));
  Put("personal/attachments/2026/a.png");
  Error err = OpenAttachment(CurrentSession(), "2026/a.png");
  EXPECT_TRUE(err.message().starts_with("打开文件失败: ")) << err.message();
  EXPECT_TRUE(RevealVaultDir(CurrentSession()).message().starts_with("启动文件管理器失败: "));
  CloseVault();
  // With the vault closed the message differs though PATH is still bare: the missing vault is
  // noticed before a start is tried.
  EXPECT_EQ(RevealVaultDir(CurrentSession()).message(), "尚未打开任何仓库");
}

TEST(FileURITest, EscapesAllButUnreservedBytes) {
  EXPECT_EQ(FileURI("/v/a b/c#d?.md"), "file:///v/a%20b/c%23d%3F.md");
  // Escaping works on UTF-8 bytes: two characters of three bytes each become six escapes, while
  // the slashes stay.
  EXPECT_EQ(FileURI("/v/笔记.md"), "file:///v/%E7%AC%94%E8%AE%B0.md");
}

}  // namespace
}  // namespace qel
