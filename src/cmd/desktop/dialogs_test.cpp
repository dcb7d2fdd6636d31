/*
 * Drives the dialog routes through a fake shell and checks their JSON answers and the files they
 * leave in a temporary folder. The system's chooser is replaced by a function that records each
 * spec and takes its reply from a queue, so a test queues its answers before the request that uses
 * them. A folder pick is started by one request and read by others, so those tests poll for its
 * end, while a save has its outcome in its own response. A mutex and a condition variable
 * coordinate the chooser with the test body.
 */
#include "cmd/desktop/dialogs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/desktop/window_fake.h"
#include "common/base64.h"
#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/logger.h"
#include "common/test_support.h"

namespace qel {

namespace {

// The dialog answers from a queue (a path, or "" for a cancel), and
// records what each dialog was asked to show. A folder dialog can be held
// open until Release().
class DialogRoutesTest : public DesktopRoutesTest {
 protected:
  void SetUp() override {
    RegisterDesktopDialogRoutes(*router_, shell_);
    // The spec is recorded and announced before the wait, so WaitShown can return while a held
    // dialog is still open. An empty queue counts as a cancel, so a test that expects one need not
    // queue "".
    shell_.system.choose_file = [this](const FileDialogSpec& spec) -> Result<std::string> {
      std::unique_lock<std::mutex> lock(mu_);
      shown_.push_back(spec);
      cv_.notify_all();
      // The wait gives up mu_ while the dialog is held; otherwise Answer, Release and WaitShown
      // would block on it.
      cv_.wait(lock, [&] { return !hold_; });
      if (answers_.empty()) return std::string();
      std::string next = answers_.front();
      answers_.pop_front();
      return next;
    };
  }
  // Runs also after a failed ASSERT, so a chooser still held is let go before the fixture's mutex
  // and condition variable are destroyed.
  void TearDown() override { Release(); }

  void Answer(std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(path));
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Has no time limit: it blocks until `n` dialogs are on record, counted since shown_ was last
  // cleared.
  void WaitShown(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return shown_.size() >= n; });
  }
  // Polls the pick's result until it is done.
  nlohmann::json PollDone(const std::string& id) {
    for (;;) {
      Response res = Call("GET", "/api/desktop/dialog/pick-vault-dir/result?id=" + id);
      EXPECT_EQ(res.status, 200);
      // EXPECT_EQ only notes the failure and ASSERT cannot be used in a function that returns a
      // value, so this return is what keeps an unknown id from being polled forever.
      if (res.status != 200) return {};
      nlohmann::json body = Body(res);
      if (body["done"] == true) return body;
      std::this_thread::yield();
    }
  }
  Response Save(const nlohmann::json& body) { return Call("POST", "/api/desktop/dialog/save-diagram", body.dump()); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> answers_;
  std::vector<FileDialogSpec> shown_;
  bool hold_ = false;
  ScopedTempDir dir_;
};

TEST_F(DialogRoutesTest, OneFolderPickAtATimeAndItsResultByItsId) {
  OpenWindow();
  EXPECT_EQ(Call("GET", "/api/desktop/dialog/pick-vault-dir/result?id=1").status, 404);

  // Held before the request, so the dialog cannot finish before the checks for 409 and "done":
  // false. The answer is queued already; only the hold delays it.
  Hold();
  Answer("/home/someone/notes");
  Response started = Call("POST", "/api/desktop/dialog/pick-vault-dir?title=Open%20a%20vault");
  ASSERT_EQ(started.status, 202);
  EXPECT_EQ(Body(started), nlohmann::json({{"id", "1"}}));
  // The 202 may arrive before the chooser has run, and shown_[0] exists only once it has.
  WaitShown(1);
  EXPECT_TRUE(shown_[0].choose_folder);
  Response busy = Call("POST", "/api/desktop/dialog/pick-vault-dir");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy), nlohmann::json({{"error", "目录选择窗口已打开"}}));
  EXPECT_EQ(Call("GET", "/api/desktop/dialog/pick-vault-dir/result?id=1").body, R"({"done":false,"path":""})");
  Release();
  EXPECT_EQ(PollDone("1")["path"], "/home/someone/notes");
  EXPECT_EQ(PollDone("1")["path"], "/home/someone/notes");  // stays readable

  // The next one (cancelled; its title the default) replaces it.
  started = Call("POST", "/api/desktop/dialog/pick-vault-dir");
  // Nothing is queued for this pick, so the chooser returns "" as for a cancel. Its id is "2"
  // although it is the third POST: the one refused with 409 used up no id.
  ASSERT_EQ(started.status, 202);
  EXPECT_EQ(Body(started)["id"], "2");
  EXPECT_EQ(PollDone("2")["path"], "");
  EXPECT_EQ(shown_[1].title, "选择资料库(vault)目录");
  Response stale = Call("GET", "/api/desktop/dialog/pick-vault-dir/result?id=1");
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(Body(stale), nlohmann::json({{"error", "目录选择请求已失效，请重试"}}));
}

TEST_F(DialogRoutesTest, FolderPickBeforeTheApplicationShowsNothing) {
  // OpenWindow was not called. The pick is accepted all the same, then ends with an empty path
  // without reaching the chooser.
  ASSERT_EQ(Call("POST", "/api/desktop/dialog/pick-vault-dir").status, 202);
  EXPECT_EQ(PollDone("1")["path"], "");
  EXPECT_TRUE(shown_.empty());
}

TEST_F(DialogRoutesTest, SaveDiagramFormats) {
  OpenWindow();
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // Only the signature is that of a PNG; the rest is plain text. Finding the same bytes in the
  // file shows that the route stores the picture as sent.
  const std::string png = "\x89PNG\r\n\x1a\n-picture";
  // One save: what the page sends, what the user picks, and the file, format and filters expected.
  // `chosen` and `written` are both relative to dir_.
  struct Case {
    std::string preferred;  // "" absent
    bool with_png;
    bool data_url;
    std::string chosen;  // under dir_
    std::string written;
    std::string format;
    std::vector<std::string> filters;
  };
  // A name without an extension gets that of the preferred format, or .png without a usable
  // preference: "d" becomes "d.png". In the last row the dot of "dir.x" belongs to the folder, so
  // "g" still counts as having none, and the unknown preference "weird" offers both filters as an
  // absent one does.
  const std::vector<Case> cases = {
      {"svg", false, false, "a", "a.svg", "svg", {"*.svg"}},
      {"png", true, true, "b", "b.png", "png", {"*.png"}},
      {"", true, false, "c.SVG", "c.SVG", "svg", {"*.png", "*.svg"}},  // the extension decides
      {"", true, true, "d", "d.png", "png", {"*.png", "*.svg"}},
      {"svg", true, false, "e.jpg", "e.jpg", "png", {"*.svg"}},  // another extension: PNG bytes, name kept
      {"svg", false, false, "f.png", "f.png", "png", {"*.svg"}},  // no PNG data: a background only
      {"weird", true, false, "dir.x/g", "dir.x/g.png", "png", {"*.png", "*.svg"}},
  };
  // The last row saves into this folder, so it has to exist first. An Error converts to true on
  // failure, hence ASSERT_FALSE.
  ASSERT_FALSE(EnsureDir(dir_.Sub("dir.x")));
  for (const Case& c : cases) {
    // Cleared for each row so that the later size check counts this row's dialogs alone. Each row
    // writes a new name, so one showing is enough.
    shown_.clear();
    Answer(dir_.Sub(c.chosen));
    nlohmann::json body = {{"filename", "map." + (c.preferred.empty() ? std::string("png") : c.preferred)},
                           {"text", svg}};
    if (!c.preferred.empty()) body["preferredFormat"] = c.preferred;
    if (c.with_png) body["png"] = (c.data_url ? "data:image/png;base64," : "") + Base64Encode(png);
    Response res = Save(body);
    EXPECT_EQ(res.body, R"({"status":"saved","format":")" + c.format + R"("})") << c.chosen;
    Result<std::string> got = ReadFile(dir_.Sub(c.written));
    ASSERT_TRUE(got.ok()) << c.written;
    if (c.format == "svg") {
      EXPECT_EQ(*got, svg) << c.chosen;
    } else if (c.with_png) {
      EXPECT_EQ(*got, png) << c.chosen;
    } else {
      // No picture was sent, so the route made its own; its exact bytes are not fixed here, only
      // that it begins as a PNG.
      EXPECT_TRUE(got->starts_with("\x89PNG\r\n\x1a\n")) << c.chosen;
    }
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].title, "保存图片");
    EXPECT_EQ(shown_[0].name, body["filename"]);
    std::vector<std::string> patterns;
    for (const FileFilter& f : shown_[0].filters) patterns.push_back(f.pattern);
    EXPECT_EQ(patterns, c.filters) << c.chosen;
  }
}

TEST_F(DialogRoutesTest, SaveDiagramRefusalsAndCancels) {
  const nlohmann::json good = {{"filename", "m.svg"}, {"text", "<svg/>"}};
  EXPECT_EQ(Body(Save(good))["status"], "failed");  // no application yet
  OpenWindow();
  {
    ScopedLogCapture cap;
    // In turn: no JSON, no text, no filename, a filename that is not a string, bad Base64, and a
    // data URL with bad Base64. Each must be refused before a dialog opens, so the user is not
    // asked for a name in vain.
    for (const std::string& bad : {std::string("not json"), std::string(R"({"filename":"m.svg"})"),
                                   std::string(R"({"text":"<svg/>"})"), std::string(R"({"filename":1,"text":"x"})"),
                                   std::string(R"({"filename":"m.png","text":"<svg/>","png":"@@notbase64"})"),
                                   std::string(R"({"filename":"m.png","text":"<svg/>","png":"data:image/png;base64,abc"})")}) {
      EXPECT_EQ(Call("POST", "/api/desktop/dialog/save-diagram", bad).body, R"({"status":"failed"})") << bad;
    }
    EXPECT_TRUE(shown_.empty());  // no dialog for any of them
    bool logged = false;
    for (const std::string& line : cap.Lines()) logged |= line.find("malformed png data url") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  Answer("");
  EXPECT_EQ(Save(good).body, R"({"status":"cancelled"})");
  // A chooser that returns an error is reported to the page as a cancel, not as "failed".
  shell_.system.choose_file = [](const FileDialogSpec&) -> Result<std::string> { return Error::New("no portal"); };
  EXPECT_EQ(Save(good).body, R"({"status":"cancelled"})");
}

TEST_F(DialogRoutesTest, NoFileIsReplacedUnaskedAndAFailedWriteKeepsTheOldOne) {
  OpenWindow();
  ASSERT_FALSE(WriteFileAtomic(dir_.Sub("map.svg"), "old"));
  // "map" would become map.svg, which exists: the dialog opens again on
  // that name in its folder; the user then confirms it there.
  Answer(dir_.Sub("map"));
  // The second answer already has its extension and was confirmed in the dialog, so it is accepted
  // without a third showing.
  Answer(dir_.Sub("map.svg"));
  const nlohmann::json body = {{"filename", "map.svg"}, {"preferredFormat", "svg"}, {"text", "<svg>new</svg>"}};
  EXPECT_EQ(Body(Save(body))["status"], "saved");
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].name, "map.svg");
  EXPECT_EQ(shown_[1].folder, dir_.path());
  EXPECT_EQ(*ReadFile(dir_.Sub("map.svg")), "<svg>new</svg>");

  // Cancelled on the second showing: nothing written.
  Answer(dir_.Sub("map"));
  Answer("");
  EXPECT_EQ(Body(Save(body))["status"], "cancelled");
  EXPECT_EQ(*ReadFile(dir_.Sub("map.svg")), "<svg>new</svg>");

  // The first rename fails as on a full disk. The new text must not reach map.svg by then, so the
  // earlier content has to survive the failed save.
  FaultyFileSystem faults;
  faults.FailNthRename(1, ENOSPC);
  ScopedFileSystemOverride use(faults.fs());
  Answer(dir_.Sub("map.svg"));
  EXPECT_EQ(Body(Save({{"filename", "map.svg"}, {"text", "<svg>lost</svg>"}}))["status"], "failed");
  EXPECT_EQ(*ReadFile(dir_.Sub("map.svg")), "<svg>new</svg>");
}

// A dot in a folder's name does not count, with either separator. A leading dot does, so ".hidden"
// is all extension, and a final dot gives ".".
TEST(PathExtensionTest, FromTheLastDotOfTheLastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.png", ".png"}, {"/a/b", ""},       {"/a.b/c", ""},          {"C:\\x.y\\z", ""},
      {"/a/b.tar.gz", ".gz"}, {"/a/.hidden", ".hidden"}, {"/a/b.", "."},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(PathExtension(path), ext) << path;
}

}  // namespace
}  // namespace qel
