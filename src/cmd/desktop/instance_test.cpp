/*
 * Checks the focus request against a real HTTP server on loopback and the launch with a small
 * shell script. The server runs on a thread of its own and drives a fake window, so a focus that
 * gets through shows up as a recorded "present". Each focus test writes the contact file itself,
 * since that file decides which port and token are used. Failures are told apart by the start of
 * their message, which names the stage.
 */
#include "cmd/desktop/instance.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cmd/desktop/window_fake.h"
#include "cmd/desktop/window_routes.h"
#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "common/vaultlock.h"
#include "router/server.h"

namespace qel {

namespace {

// A holder: the window routes served on a loopback port, its contact file
// in a vault of the test's own.
class SiblingFocusTest : public DesktopRoutesTest {
 protected:
  void SetUp() override {
    secrets_.keyring().available = false;
    RegisterDesktopWindowRoutes(*router_, shell_);
    server_ = std::make_unique<HttpServer>(router_);
    // Port 0 lets the system choose a free one; the contact files need the actual number, so it is
    // kept in port_.
    Result<int> port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    // Serve blocks until Stop, so it needs its own thread.
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    ASSERT_FALSE(EnsureDir(vault_.Sub(".qel")));
  }
  void TearDown() override {
    // Stop has to come first, or the wait would never end. NobodyListening has then stopped the
    // server already, so a second Stop must do no harm.
    server_->Stop();
    served_.wait();
  }

  FakeLocalSecrets secrets_;
  ScopedTempDir vault_;
  std::unique_ptr<HttpServer> server_;
  std::future<Error> served_;
  int port_ = 0;
};

TEST_F(SiblingFocusTest, TheHolderComesForwardOnlyWithItsToken) {
  // Port and token are both right here, so the 503 comes from the missing window alone.
  ASSERT_FALSE(WriteVaultLockAddr(vault_.path(), port_, kToken));
  // Still starting: no main window yet.
  Error early = FocusVaultWindow(vault_.path());
  EXPECT_EQ(early.message(), "sibling focus request failed: 503 Service Unavailable");

  OpenWindow();
  // Drops what opening the window recorded, leaving only the call that the focus request causes.
  window_.calls.clear();
  ScopedLogCapture cap;
  EXPECT_FALSE(FocusVaultWindow(vault_.path()));
  EXPECT_EQ(window_.calls, std::vector<std::string>{"present"});
  bool logged = false;
  for (const std::string& line : cap.Lines()) {
    logged |= line.find("[desktop] focused sibling window (port=" + std::to_string(port_) + ")") != std::string::npos;
    // The token travels in the URL, so this makes sure that no log line repeats it.
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);

  // A stale file: another token, then only the port line a close leaves.
  window_.calls.clear();
  // Well formed but not the holder's token: the file is read without error and the holder's gate
  // refuses the request.
  ASSERT_FALSE(WriteVaultLockAddr(vault_.path(), port_, std::string(64, 'e')));
  EXPECT_EQ(FocusVaultWindow(vault_.path()).message(), "sibling focus request failed: 403 Forbidden");
  // A port without a token is already refused while reading the file, so the holder is not
  // contacted.
  ASSERT_FALSE(WriteFileAtomic(vault_.Sub(".qel/qel.lock.addr"), std::to_string(port_) + "\n"));
  EXPECT_EQ(FocusVaultWindow(vault_.path()).message(),
            "read sibling contact info: malformed vault lock contact file");
  EXPECT_TRUE(window_.calls.empty());
}

TEST_F(SiblingFocusTest, NobodyListening) {
  OpenWindow();
  // The port was real a moment ago and now has no listener, so the request fails at the connection
  // stage.
  server_->Stop();
  served_.wait();
  ASSERT_FALSE(WriteVaultLockAddr(vault_.path(), port_, kToken));
  const auto start = std::chrono::steady_clock::now();
  Error err = FocusVaultWindow(vault_.path());
  EXPECT_TRUE(err.message().starts_with("contact sibling window: ")) << err.message();
  // Leaves one second of margin over the request's own limit of 2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(FocusVaultWindow(vault_.Sub("missing")).message().starts_with("read sibling contact info: "));
}

// Whether process `pid` is gone, reaped included (a zombie still answers).
bool ProcessReaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(LaunchInstanceTest, StartsTheProgramOnTheVaultAndReapsIt) {
  ScopedTempDir dir;
  const std::string script = dir.Sub("stand-in.sh");
  // Writes each argument on a line of its own to a file named after the script, so a root split at
  // its space would show as two lines. Mode 0755 lets it be executed directly.
  ASSERT_FALSE(WriteFileAtomic(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$0.args\"\n", 0755));
  ScopedLogCapture cap;
  const std::string root = dir.Sub("my vault");
  ASSERT_FALSE(LaunchInstance(script, root));
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  const std::string lead = "desktop: opened new instance for vault " + root + " (pid ";
  ASSERT_NE(line.find(lead), std::string::npos) << line;
  // stoi stops at the closing bracket, so only the digits after "(pid " are read. The log line is
  // the one place where the test can learn the pid.
  const pid_t pid = std::stoi(line.substr(line.find(lead) + lead.size()));
  // Reaping happens on a detached thread, so the test polls for it, for 30 seconds at most. Once
  // the script is reaped, its output file is complete.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ProcessReaped(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ProcessReaped(pid));
  EXPECT_EQ(*ReadFile(script + ".args"), "desktop\n--vault\n" + root + "\n");

  Error err = LaunchInstance(dir.Sub("no-such-program"), root);
  EXPECT_TRUE(err.message().starts_with("launch instance: ")) << err.message();
}

}  // namespace
}  // namespace qel
