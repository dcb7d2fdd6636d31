/*
 * Checks the HTTP file trees at two levels. The pure functions for content types, Range headers
 * and attachment names are run over tables of cases and over fuzzed input. The handlers are then
 * exercised through the real router: a fixture packs a small asset tree, fills a temporary vault,
 * serves both on a loopback port from a second thread, and the tests talk to it as an HTTP client.
 * The open vault is process-wide state, so the fixture opens it before serving and closes it after
 * the server thread has ended.
 */
#include "router/files.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/file_tree_pack.h"
#include "common/fuzz_test_support.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "router/router.h"
#include "router/server.h"
#include "service/documents/version.h"

namespace qel {
namespace {

// An empty result means that the table has no entry, not that the request fails: the LICENSE
// request further down shows the server then picking a type from the file's bytes.
TEST(ContentTypeTest, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"css/style.css", "text/css; charset=utf-8"},
      {"js/app/00-state.js", "text/javascript; charset=utf-8"},
      // Module scripts are refused unless served as JavaScript.
      {"vendor/excalidraw-1.0/excalidraw-AB12.mjs", "text/javascript; charset=utf-8"},
      {"templates/index.html", "text/html; charset=utf-8"},
      {"2026/photo.PNG", "image/png"},  // case does not matter
      {"a.jpeg", "image/jpeg"},
      {"draw.svg", "image/svg+xml"},
      {"vendor/font-1.0/a.woff2", "font/woff2"},
      {"files/report.pdf", "application/pdf"},
      {"x.tar.gz", "application/gzip"},  // the last extension counts
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"README", ""},
      {"a.unknownext", ""},
      {"dir.css/file", ""},  // the extension is the last element's
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeByExtension(c.name), c.want) << c.name;
}

// Both ends of a spec are inclusive, so "0-9" gives start 0 and length 10. A suffix counts back
// from the end: "-10" against 100 bytes starts at 90. One malformed spec makes the header
// kInvalid, while a spec that merely starts past the end is dropped, and becomes kNoOverlap only
// when no other is left. An empty file has no byte to start at, so even "0-" fails to overlap.
TEST(ByteRangeTest, ParsesAgainstTheFileSize) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* header;
    uint64_t size;
    RangeError error;
    R ranges;
  } cases[] = {
      {"", 100, RangeError::kNone, {}},
      {"bytes=0-9", 100, RangeError::kNone, {{0, 10}}},
      {"bytes=90-", 100, RangeError::kNone, {{90, 10}}},
      {"bytes=-10", 100, RangeError::kNone, {{90, 10}}},
      {"bytes=-500", 100, RangeError::kNone, {{0, 100}}},    // suffix longer than the file
      {"bytes=50-500", 100, RangeError::kNone, {{50, 50}}},  // end clipped
      {"bytes= 0-1 , 5-6", 100, RangeError::kNone, {{0, 2}, {5, 2}}},
      {"bytes=0-0,,", 100, RangeError::kNone, {{0, 1}}},
      {"bytes=", 100, RangeError::kNone, {}},
      {"bytes=200-, 0-1", 100, RangeError::kNone, {{0, 2}}},  // a range past the end is dropped
      {"bytes=100-", 100, RangeError::kNoOverlap, {}},
      {"bytes=-0", 100, RangeError::kNoOverlap, {}},
      {"bytes=0-", 0, RangeError::kNoOverlap, {}},
      {"bytes=-5", 0, RangeError::kNoOverlap, {}},
      {"items=0-1", 100, RangeError::kInvalid, {}},
      {"bytes=5", 100, RangeError::kInvalid, {}},
      {"bytes=9-5", 100, RangeError::kInvalid, {}},
      {"bytes=-", 100, RangeError::kInvalid, {}},
      {"bytes=a-5", 100, RangeError::kInvalid, {}},
      {"bytes=+1-5", 100, RangeError::kInvalid, {}},
      {"bytes=--5", 100, RangeError::kInvalid, {}},
      {"bytes=0-99999999999999999999999", 100, RangeError::kInvalid, {}},
  };
  for (const Case& c : cases) {
    ParsedRanges got = ParseByteRanges(c.header, c.size);
    EXPECT_EQ(got.error, c.error) << c.header;
    // Ranges are compared in the error cases too, so a failed parse must hand back an empty list
    // and not the specs it had already read.
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

// Cleaning comes with refusal, not repair: dot elements and doubled slashes are folded away, but a
// forbidden character or device name in any element rejects the whole name. Device names match
// without regard to case, with an extension or with a trailing space, yet only as a whole stem, so
// "console.png" and "com10.txt" pass.
TEST(AttachmentNameTest, CleansAndRefuses) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"2026/a.png", "2026/a.png"},
      {"", ""},
      {"/", ""},
      {"2026//./b/../a.png", "2026/a.png"},
      {"../../etc/passwd", "etc/passwd"},  // rooted: cannot climb out
      {"files/报告.pdf", "files/报告.pdf"},
      {"console.png", "console.png"},
      {"com10.txt", "com10.txt"},
      {"2026\\a.png", nullptr},
      {"C:/Windows/a.png", nullptr},
      {"c:a.png", nullptr},
      {"a.png:stream", nullptr},
      {"CON", nullptr},
      {"2026/nul.txt", nullptr},
      {"aux /a.png", nullptr},
      {"Com1.png", nullptr},
      {"LPT9", nullptr},
      {"com\xC2\xB9.txt", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CleanAttachmentName(c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      // Must be fatal, because the next line dereferences the result and an error holds no string.
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The length is passed explicitly because a plain C string would end at the NUL and arrive as
  // "a", which is a valid name. For the same reason this case cannot sit in the table above.
  EXPECT_FALSE(CleanAttachmentName(std::string("a\0b.png", 7)).ok());
}

// Range headers and attachment names as a client may send them.
TEST(InputFuzzTest, ByteRangesAndAttachmentNames) {
  // The returned values are discarded, so the parser is only asked to survive the input; what it
  // returns is covered by the tables above.
  Fuzz({"bytes=0-99", "bytes=-500", "bytes=100-", "bytes=0-0,5-9"}, 3000,
       [](const std::string& h) { (void)ParseByteRanges(h, 1000); });
  Fuzz({"personal/post/a.md", "2026/图片.png", "files/2026/a b.pdf", "../x"}, 3000,
       [](const std::string& p) { (void)CleanAttachmentName(p); });
}

// Used on both sides: the server is configured with it and Send puts it in the cookie, so the two
// always agree.
const std::string kToken(64, 'e');

// The real route table served on a loopback port, over a packed asset tree
// and a vault with attachments.
class FilesServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_env_ = std::make_unique<ScopedEnv>("QEL_CONFIG_HOME", config_.path());
    std::string css;
    // 300 copies of a 20-byte rule make 6000 bytes, repetitive enough that the gzip reply is sure
    // to be smaller than the file.
    for (int i = 0; i < 300; ++i) css += "body { margin: 0; } ";
    css_ = css;
    blob_ = PackTree({
        {"css/style.css", css_},
        {"js/app/00-state.js", "var a = 1;"},
        {"vendor/lib-1.0/LICENSE", "plain license text"},
        {"vendor/lib-1.0/index.html", "<p>lib</p>"},
        {"templates/index.html", "index"},
        {"templates/settings.html", "settings"},
        {"templates/_partials.html", ""},
    });
    // The tree is built from bare pointers into blob_, which is why the packed bytes live in a
    // member and not in a local of SetUp.
    Result<FileTree> tree = FileTree::FromBlob(blob_.data(), blob_.data() + blob_.size());
    ASSERT_TRUE(tree.ok());

    att_ = vault_.Sub("personal/attachments");
    std::filesystem::create_directories(att_ + "/2026");
    std::filesystem::create_directories(att_ + "/files");
    // The letters repeat only every 26 bytes (a, h, o, v, c, ...), so a chunk that is lost,
    // doubled or shifted shows up in the comparison unless the shift is a multiple of 26.
    for (size_t i = 0; i < 300000; ++i) big_ += static_cast<char>('a' + (i * 7) % 26);
    Write(att_ + "/2026/big.png", big_);
    Write(att_ + "/2026/图片 一.png", "chinese");
    Write(att_ + "/files/report.pdf", "%PDF-1.4");
    Write(att_ + "/2026/noext", "just text");
    Write(vault_.Sub("secret.txt"), "outside");
    // Three links for three outcomes: escape.png leads to a file outside the attachments folder,
    // up leads to the folder above it, and inside.png stays within it. The first two must not be
    // served, the last must.
    std::filesystem::create_symlink(vault_.Sub("secret.txt"), att_ + "/2026/escape.png");
    std::filesystem::create_symlink(vault_.Sub("personal"), att_ + "/up");
    std::filesystem::create_symlink(att_ + "/2026/big.png", att_ + "/2026/inside.png");
    // A plain blocking open of a FIFO waits until a writer appears, and none ever does here. A
    // handler that opened it that way would hang, and the request would run into the client's read
    // timeout instead of getting its 404.
    ASSERT_EQ(::mkfifo((att_ + "/2026/pipe.png").c_str(), 0600), 0);
    SetupVault(vault_.path());

    RouterOptions options;
    options.AccessToken = kToken;
    options.Assets = std::move(tree).value();
    server_ = std::make_unique<HttpServer>(SetupRouter(std::move(options)));
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; the chosen
    // number comes back as the result.
    Result<int> port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    // Serve blocks until the server is stopped, hence the separate thread. It starts only after
    // port_ is set, and Serve is expected to return success after Stop.
    thread_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  }

  // Runs even when an ASSERT in SetUp gave up early, so the server may be null and the thread not
  // started. Stop has to come before join, or join would wait forever, and a thread still joinable
  // at destruction would end the process.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    SetupVault("");
  }

  static void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

  // Sends one request on a connection of its own. Redirects are not followed, which is the
  // client's default, so the tests see the 301 itself. The result converts to false when no reply
  // arrived, so callers assert on it before reading the status.
  httplib::Result Send(const std::string& method, const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    // Keeps the body as it came over the wire; otherwise the client could unpack gzip itself and
    // the size comparison would mean nothing.
    c.set_decompress(false);
    c.set_read_timeout(5, 0);
    headers.emplace("Cookie", "qel_token=" + kToken);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    return c.send(req);
  }

  ScopedTempDir config_;
  ScopedTempDir vault_;
  // Declared after config_ so that it is destroyed first, while the folder that the variable names
  // still exists.
  std::unique_ptr<ScopedEnv> config_env_;
  std::string blob_;
  std::string css_;
  std::string big_;
  std::string att_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(FilesServerTest, StaticFilesWithTypeHeadAndCompression) {
  auto res = Send("GET", "/static/css/style.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->body, css_);

  // HEAD: the length, no body.
  res = Send("HEAD", "/static/css/style.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The length is that of the file, 6000, although no body follows.
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(css_.size()));
  EXPECT_EQ(res->body, "");

  // A client that takes gzip gets the whole file compressed; a range of it
  // is sent as it is.
  // Packed files are compressed once; every later request gets the same
  // bytes, and they unpack to the file.
  for (int i = 0; i < 2; ++i) {
    res = Send("GET", "/static/css/style.css", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_LT(res->body.size(), css_.size());
    Result<std::string> unpacked = gunzipBytes(res->body);
    ASSERT_TRUE(unpacked.ok());
    EXPECT_EQ(*unpacked, css_);
  }
  res = Send("GET", "/static/css/style.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=5-9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  // "5-9" covers five bytes, both ends included, taken from the uncompressed file.
  EXPECT_EQ(res->body, css_.substr(5, 5));

  // Unknown extension: guessed from the bytes.
  res = Send("GET", "/static/vendor/lib-1.0/LICENSE");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  res = Send("GET", "/static/css/missing.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The dot elements climb out of /static, and nothing beyond the asset tree may answer.
  res = Send("GET", "/static/css/../../etc/passwd");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// Locations are relative to the requested URL. "css/" against /static/css gives /static/css/, and
// "../style.css" against /static/css/style.css/ drops the wrong trailing slash. A query string is
// carried over to the new address.
TEST_F(FilesServerTest, FoldersRedirectAndList) {
  struct Case {
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"/static/css", 301, "css/"},
      {"/static/css/style.css/", 301, "../style.css"},
      {"/static/vendor/lib-1.0/index.html", 301, "./"},
      {"/attachments/2026", 301, "2026/"},
      {"/attachments/2026?x=1", 301, "2026/?x=1"},
  };
  for (const Case& c : cases) {
    auto res = Send("GET", c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.path;
  }

  auto res = Send("GET", "/static/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("<a href=\"css/\">css/</a>"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("<a href=\"templates/\">templates/</a>"), std::string::npos);

  // A folder with an index.html serves it.
  res = Send("GET", "/static/vendor/lib-1.0/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "<p>lib</p>");

  // Attachment listings escape names and keep symbolic links as plain
  // entries.
  res = Send("GET", "/attachments/2026/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The link target is the percent-encoded UTF-8 name with the space as %20, while the visible
  // text keeps the name as it is.
  EXPECT_NE(res->body.find("<a href=\"%E5%9B%BE%E7%89%87%20%E4%B8%80.png\">图片 一.png</a>"), std::string::npos)
      << res->body;
  res = Send("GET", "/attachments/");
  ASSERT_TRUE(res);
  // The link points at a folder but is listed without a trailing slash. Being listed does not make
  // it reachable: the next test expects 404 for /attachments/up/.
  EXPECT_NE(res->body.find("<a href=\"up\">up</a>"), std::string::npos) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox");
}

TEST_F(FilesServerTest, AttachmentsStreamRangesAndStaySandboxed) {
  // A file larger than one read chunk arrives whole.
  auto res = Send("GET", "/attachments/2026/big.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(big_.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
  EXPECT_TRUE(res->body == big_);
  EXPECT_FALSE(res->has_header("Content-Disposition"));
  // Kept as the validator for the If-Range and If-Modified-Since requests below, which must send
  // back exactly what the server issued.
  const std::string modified = res->get_header_value("Last-Modified");
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  struct RangeCase {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } ranges[] = {
      {"bytes=0-3", 206, "bytes 0-3/300000", big_.substr(0, 4)},
      {"bytes=100000-", 206, "bytes 100000-299999/300000", big_.substr(100000)},
      {"bytes=-2", 206, "bytes 299998-299999/300000", big_.substr(299998)},
      {"bytes=0-1,5-6", 200, "", big_},  // several ranges: the whole file
      {"bytes=300000-", 416, "bytes */300000", "invalid range: failed to overlap\n"},
  };
  for (const RangeCase& r : ranges) {
    res = Send("GET", "/attachments/2026/big.png", {{"Range", r.range}});
    ASSERT_TRUE(res) << r.range;
    EXPECT_EQ(res->status, r.status) << r.range;
    // A missing header reads as an empty string, which is how the 200 row checks that no
    // Content-Range is sent. For "-2" the start is 300000 - 2 = 299998.
    EXPECT_EQ(res->get_header_value("Content-Range"), r.content_range) << r.range;
    EXPECT_TRUE(res->body == r.body) << r.range;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox") << r.range;
  }
  // A stale If-Range gets the whole file.
  res =
      Send("GET", "/attachments/2026/big.png", {{"Range", "bytes=0-3"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // With a matching date the range is honoured again, so the 200 above came from the date and not
  // from the mere presence of If-Range.
  res = Send("GET", "/attachments/2026/big.png", {{"Range", "bytes=0-3"}, {"If-Range", modified}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);

  res = Send("GET", "/attachments/2026/big.png", {{"If-Modified-Since", modified}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 304);
  EXPECT_TRUE(res->body.empty());

  res = Send("HEAD", "/attachments/2026/big.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(big_.size()));
  EXPECT_TRUE(res->body.empty());

  // The connection stays usable after a streamed reply.
  httplib::Client c("127.0.0.1", port_);
  // One client is reused here, unlike in Send. If a reply carried more or fewer bytes than
  // announced, the next one on the same connection would be misread.
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto again = c.Get("/attachments/2026/big.png", {{"Cookie", "qel_token=" + kToken}, {"Range", "bytes=1-2"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, big_.substr(1, 2));
  }

  res = Send("GET", "/attachments/files/report.pdf");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The PDF is sent as a download, whereas the PNG above carries no such header.
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");

  // Percent-encoded Chinese names; a link that stays inside is followed.
  res = Send("GET", "/attachments/2026/%E5%9B%BE%E7%89%87%20%E4%B8%80.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "chinese");
  res = Send("GET", "/attachments/2026/inside.png", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);

  res = Send("GET", "/attachments/2026/noext");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Refused and missing names: 404, still sandboxed.
  for (const char* path : {"/attachments/2026/escape.png", "/attachments/up/", "/attachments/up/post/",
                           "/attachments/2026/pipe.png", "/attachments/2026/none.png", "/attachments/2026%5Cbig.png",
                           "/attachments/C:/2026/big.png", "/attachments/2026/con.png", "/attachments/../secret.txt"}) {
    // The cases fail for different reasons: links leading outside, a FIFO, an absent file, an
    // encoded backslash, a drive letter, a device name and a climbing path. All give the same 404,
    // and the sandbox headers must be on error replies as well.
    res = Send("GET", path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox") << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }

  // No vault open: nothing under /attachments.
  SetupVault("");
  // The same file was served earlier by this same running server, so the 404 shows that the vault
  // is looked up on each request and not fixed when the router is built.
  res = Send("GET", "/attachments/2026/big.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace qel
