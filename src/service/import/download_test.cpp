// The downloads of the Markdown import against real servers on addresses
// the guard takes for public ones (rows the special-purpose registries mark
// globally reachable; the documentation ranges are refused), inside a network namespace that
// tests/netns/import_downloads.sh makes (run as root): its loopback holds
// the addresses below, its /etc/hosts the names, and nothing it sends can
// leave it, even were the guard to fail. Elsewhere these tests are skipped.
//
//   192.31.196.10  pics.test, redirect.test   the picture server
//   192.52.193.11  mixed.test (also 192.168.1.1)
//   192.175.48.30  full.test                  a listener that takes no one
//   127.0.0.1, 192.168.1.1                    traps that count connections
//                  loopback.test, private.test
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "common/fileio.h"
#include "service/import/markdown.h"
#include "service/import/outbound.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kPNG("\x89PNG\r\n\x1a\n0000IHDR", 16);

bool InNamespace() { return std::getenv("QEL_IMPORT_NETNS") != nullptr; }

// A listener that accepts and counts connections, and answers none.
class Trap {
 public:
  Trap(const char* ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~Trap() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An HTTP server on one address that counts the requests of each path.
class Site {
 public:
  Site(const char* ip, int port) {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      ++hits_[req.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
    ok_ = server_.bind_to_port(ip, port);
    if (ok_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Site() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  bool ok() const { return ok_; }
  bool stopping() const { return stopping_; }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }

 private:
  httplib::Server server_;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

class ImportDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!InNamespace()) return;
    pics_ = new Site("192.31.196.10", 80);
    mixed_ = new Site("192.52.193.11", 80);
    loopback_trap_ = new Trap("127.0.0.1", 80);
    private_trap_ = new Trap("192.168.1.1", 80);
    Serve();
  }
  static void TearDownTestSuite() {
    delete pics_;
    delete mixed_;
    delete loopback_trap_;
    delete private_trap_;
  }
  void SetUp() override {
    if (!InNamespace()) {
      GTEST_SKIP() << "needs the network namespace of tests/netns/import_downloads.sh";
    }
    ASSERT_TRUE(pics_->ok() && mixed_->ok() && loopback_trap_->ok() && private_trap_->ok())
        << "the namespace lacks its addresses";
    fs::create_directories(vault_.Full("personal/post/inbox"));
    trapped_ = loopback_trap_->accepted() + private_trap_->accepted();
  }
  void TearDown() override {
    if (!InNamespace()) return;
    EXPECT_EQ(loopback_trap_->accepted() + private_trap_->accepted(), trapped_)
        << "a download reached 127.0.0.1 or 192.168.1.1";
  }

  static void Serve() {
    httplib::Server& s = pics_->server();
    auto png = [](const httplib::Request&, httplib::Response& res) { res.set_content(kPNG, "image/png"); };
    s.Get("/logo.png", png);
    s.Get(R"(/a_\(1\)\.png)", png);
    s.Get("/docs/report.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("%PDF-1.4 report", "application/pdf");
    });
    s.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><p>not a picture</p>", "text/html");
    });
    s.Get("/setup.exe", [](const httplib::Request&, httplib::Response& res) { res.set_content("MZ", "x/y"); });
    // Redirect chains: /hop/N/x.png sends to /hop/N-1/x.png, /hop/0/ answers.
    s.Get(R"(/hop/(\d+)/x\.png)", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content(kPNG, "image/png");
      const std::string next = "/hop/" + std::to_string(n - 1) + "/x.png";
      // Relative and absolute targets, and another host name, in turn.
      res.set_redirect(n % 2 ? next : "http://redirect.test" + next, n % 3 ? 302 : 307);
    });
    s.Get("/to/loopback",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.1/a.png", 302); });
    s.Get("/to/private",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://192.168.1.1/a.png", 301); });
    s.Get("/to/private-name",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://private.test/a.png", 308); });
    s.Get("/to/ftp",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://pics.test/a.png", 302); });
    // Sizes: exactly 10 MiB, one byte more, and a body without end.
    s.Get("/max.png", [](const httplib::Request&, httplib::Response& res) {
      std::string body = kPNG;
      body.resize(kMaxImportImage, 'x');
      res.set_content(body, "image/png");
    });
    s.Get("/over.png", [](const httplib::Request&, httplib::Response& res) {
      std::string body = kPNG;
      body.resize(kMaxImportImage + 1, 'x');
      res.set_content(body, "image/png");
    });
    s.Get(R"(/endless\.(png|zip))", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        const std::string chunk = kPNG + std::string(64 * 1024 - kPNG.size(), 'x');
        for (size_t sent = 0; sent < (size_t{200} << 20); sent += chunk.size()) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
          endless_sent_ += chunk.size();
        }
        sink.done();
        return true;
      });
    });
    // A picture that trickles in, a byte every 50 ms, for a long while; it
    // ends once the client has gone.
    s.Get(R"(/stall/.*)", [](const httplib::Request&, httplib::Response& res) {
      const int now = ++stalled_now_;
      for (int max = stalled_max_; now > max && !stalled_max_.compare_exchange_weak(max, now);) {
      }
      res.set_chunked_content_provider(
          "image/png",
          [](size_t offset, httplib::DataSink& sink) {
            if (offset > 2000 || pics_->stopping()) return false;
            std::this_thread::sleep_for(milliseconds(50));
            return sink.write(kPNG.data() + offset % kPNG.size(), 1);
          },
          [](bool) { --stalled_now_; });
    });
    mixed_->server().Get("/m.png", png);
  }

  // The document's text after an import.
  std::string Doc(const ImportResult& r) { return ReadFile(vault_.Full(r.doc_path)).value_or("<missing>"); }
  Result<ImportResult> Import(const std::string& text) {
    return ImportMarkdown(vault_.session(), "Trip.md", "personal/post/inbox", "", text);
  }
  static std::map<std::string, std::string> Reasons(const ImportResult& r) {
    std::map<std::string, std::string> out;
    for (const ImportFailure& f : r.failures) out[f.url] = f.reason;
    return out;
  }

  TestVault vault_{"qel_import_dl"};
  int trapped_ = 0;
  static inline Site* pics_ = nullptr;
  static inline Site* mixed_ = nullptr;
  static inline Trap* loopback_trap_ = nullptr;
  static inline Trap* private_trap_ = nullptr;
  static inline std::atomic<size_t> endless_sent_{0};
  static inline std::atomic<int> stalled_now_{0};
  static inline std::atomic<int> stalled_max_{0};
};

TEST_F(ImportDownloadTest, StoresPicturesAndFilesAndRewritesTheirReferences) {
  // Downloads go direct: a proxy named in the environment (here the
  // loopback trap) is never used.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:80");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:80");
  const std::string text =
      "# Trip\n"
      "![Logo](http://pics.test/logo.png \"The logo\")\n"
      "![](<http://pics.test/logo.png>) and [the logo](http://pics.test/logo.png)\n"
      "![](http://pics.test/a_(1).png).\n"
      "[Q3 report](http://pics.test/docs/report.pdf?x=1)\n"
      "[tool](http://pics.test/setup.exe) [page](http://pics.test/page)\n"
      "![missing](http://pics.test/missing.png)\n"
      "![page](http://pics.test/page.html)\n";
  Result<ImportResult> r = Import(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->action, "created");
  EXPECT_EQ(r->images, 2);
  EXPECT_EQ(r->files, 1);
  EXPECT_EQ(Reasons(*r), (std::map<std::string, std::string>{{"http://pics.test/missing.png", "HTTP 404"},
                                                             {"http://pics.test/page.html", "非图片类型"}}));
  EXPECT_EQ(pics_->hits("/logo.png"), 1);
  EXPECT_EQ(pics_->hits("/a_(1).png"), 1);
  EXPECT_EQ(pics_->hits("/setup.exe"), 0);

  const std::string y = ImportStampNow().year;
  const std::regex want(
      "# Trip\n"
      "!\\[Logo\\]\\(/attachments/" +
      y +
      "/Logo\\.png\\)\n"
      "!\\[\\]\\(/attachments/" +
      y + "/Logo\\.png\\) and \\[the logo\\]\\(/attachments/" + y +
      "/Logo\\.png\\)\n"
      "!\\[\\]\\(/attachments/" +
      y +
      "/img-\\d{8}-\\d{6}\\.png\\)\\.\n"
      "\\[Q3 report\\]\\(/attachments/files/" +
      y +
      "/Q3-report\\.pdf\\)\n"
      "\\[tool\\]\\(http://pics\\.test/setup\\.exe\\) \\[page\\]\\(http://pics\\.test/page\\)\n"
      "!\\[missing\\]\\(http://pics\\.test/missing\\.png\\)\n"
      "!\\[page\\]\\(http://pics\\.test/page\\.html\\)\n");
  EXPECT_TRUE(std::regex_match(Doc(*r), want)) << Doc(*r);
  EXPECT_EQ(*ReadFile(vault_.paths().AttachmentsDir + "/" + y + "/Logo.png"), kPNG);
  EXPECT_EQ(*ReadFile(vault_.paths().AttachmentFilesDir + "/" + y + "/Q3-report.pdf"), "%PDF-1.4 report");

  // Again: the pictures are fetched anew and stored under new names, so the
  // document is updated.
  Result<ImportResult> again = Import(text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->action, "updated");
  EXPECT_NE(Doc(*again).find("/attachments/" + y + "/Logo-1.png"), std::string::npos);
}

// Each refused address fails the way it is refused (before the request, at
// a redirect, or when its name resolves to a refused address), its
// reference stays as written, and no connection reaches a trap.
TEST_F(ImportDownloadTest, RefusedAddressesNeverConnect) {
  const char* addresses[] = {
      "http://localhost/a.png",       "http://printer.local/a.png",
      "http://api.internal/a.png",    "http://127.0.0.1/a.png",
      "http://10.1.2.3/a.png",        "http://[::1]/a.png",
      "http://0.0.0.0/a.png",         "http://[::ffff:127.0.0.1]/a.png",
      "http://192.168.1.1/a.png",
      "http://loopback.test/a.png",  // names that resolve to refused addresses
      "http://private.test/a.png",
      "http://2130706433/a.png",  // other spellings of 127.0.0.1
      "http://0x7f.1/a.png",          "http://127.1/a.png",
      "http://pics.test/to/loopback",  // redirects to refused addresses
      "http://pics.test/to/private",  "http://pics.test/to/private-name",
  };
  std::string text;
  for (const char* a : addresses) text += std::string("![x](") + a + ")\n";
  Result<ImportResult> r = Import(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->images, 0);
  EXPECT_EQ(Doc(*r), text);
  const std::map<std::string, std::string> reasons = Reasons(*r);
  EXPECT_EQ(reasons.size(), std::size(addresses));
  for (const char* a : addresses) {
    ASSERT_TRUE(reasons.count(a)) << a;
    EXPECT_TRUE(reasons.at(a).ends_with("拒绝内网地址")) << a << ": " << reasons.at(a);
  }
  EXPECT_EQ(reasons.at("http://localhost/a.png"), "拒绝内网地址");
  EXPECT_EQ(reasons.at("http://pics.test/to/private"), "Get \"http://192.168.1.1/a.png\": 拒绝内网地址");
}

// Four redirects are followed and a fifth is refused, whatever the form of
// the new address; a redirect may only lead to http or https.
TEST_F(ImportDownloadTest, FollowsFourRedirects) {
  Result<ImportResult> r = Import(
      "![four](http://pics.test/hop/4/x.png)\n![five](http://pics.test/hop/5/x.png)\n"
      "![ftp](http://pics.test/to/ftp)\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->images, 1);
  EXPECT_EQ(Doc(*r).find("![four](/attachments/"), 0u) << Doc(*r);
  const std::map<std::string, std::string> reasons = Reasons(*r);
  EXPECT_EQ(reasons.size(), 2u);
  EXPECT_TRUE(reasons.at("http://pics.test/hop/5/x.png").ends_with("重定向过多"))
      << reasons.at("http://pics.test/hop/5/x.png");
  EXPECT_EQ(reasons.at("http://pics.test/to/ftp"), "Get \"ftp://pics.test/a.png\": 拒绝非 http(s) 地址");
  EXPECT_EQ(pics_->hits("/hop/0/x.png"), 1);
}

// A name with a private and a public address is reached at the public one.
TEST_F(ImportDownloadTest, ANameWithAPrivateAddressConnectsOnlyToItsPublicOne) {
  Result<ImportResult> r = Import("![m](http://mixed.test/m.png)\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->images, 1) << (r->failures.empty() ? "" : r->failures[0].reason);
  EXPECT_EQ(mixed_->hits("/m.png"), 1);
}

// A body is read no further than its limit: exactly 10 MiB is a picture,
// one byte more or a body without end is refused by its size.
TEST_F(ImportDownloadTest, BodiesAreCutAtTheirLimit) {
  endless_sent_ = 0;
  Result<ImportResult> r = Import(
      "![max](http://pics.test/max.png)\n![over](http://pics.test/over.png)\n"
      "![endless](http://pics.test/endless.png)\n[endless](http://pics.test/endless.zip)\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->images, 1);
  EXPECT_EQ(Reasons(*r), (std::map<std::string, std::string>{{"http://pics.test/over.png", "图片大小非法"},
                                                             {"http://pics.test/endless.png", "图片大小非法"},
                                                             {"http://pics.test/endless.zip", "附件大小非法"}}));
  // What the server managed to send before the client let go: its limits
  // and what the sockets buffer, far below the 400 MiB on offer.
  EXPECT_LT(endless_sent_.load(), size_t{100} << 20);
}

TEST_F(ImportDownloadTest, TimeLimits) {
  const ImportStamp stamp = ImportStampNow();
  auto one = [&](const ImportHTTPClient& client, const std::string& url, milliseconds deadline) {
    const auto start = Clock::now();
    DownloadResult d = downloadAssets(vault_.session(), client, {{url, true, "x"}}, stamp, deadline);
    EXPECT_EQ(d.failures.size(), 1u) << url;
    return std::make_pair(d.failures.empty() ? "" : d.failures[0].reason,
                          std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  };
  // A server that sends its headers and then nothing: the request limit.
  ImportHTTPClient short_requests({.dial = milliseconds(5000), .request = milliseconds(400)});
  auto [stalled, stalled_took] = one(short_requests, "http://pics.test/stall/a", std::chrono::seconds(30));
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
  EXPECT_LT(stalled_took, milliseconds(4000));

  // A listener whose queue is full: the dial limit.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.175.48.30", &a.sin_addr);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(c);
  }
  std::this_thread::sleep_for(milliseconds(100));  // (the handshakes of the queued two)
  ImportHTTPClient short_dials({.dial = milliseconds(300), .request = milliseconds(5000)});
  auto [undialled, undialled_took] = one(short_dials, "http://full.test/a.png", std::chrono::seconds(30));
  // curl words a dial that runs out of time one of two ways, by which of its
  // clocks notices first.
  EXPECT_TRUE(undialled.find("Failed to connect to full.test") != std::string::npos ||
              undialled.find("Connection timeout after") != std::string::npos)
      << undialled;
  EXPECT_LT(undialled_took, milliseconds(3000));
  for (int c : queued) ::close(c);
  ::close(full);

  // The import's deadline: five downloads run and are cut off, the two
  // still waiting fail at once.
  stalled_max_ = 0;
  std::vector<assetRef> refs;
  for (int i = 0; i < 7; ++i) refs.push_back({"http://pics.test/stall/" + std::to_string(i), true, "x"});
  ImportHTTPClient patient({.dial = milliseconds(5000), .request = milliseconds(20000)});
  const auto start = Clock::now();
  DownloadResult d = downloadAssets(vault_.session(), patient, refs, stamp, milliseconds(800));
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  ASSERT_EQ(d.failures.size(), 7u);
  for (const ImportFailure& f : d.failures) EXPECT_TRUE(f.reason.ends_with("context deadline exceeded")) << f.reason;
  EXPECT_EQ(stalled_max_.load(), 5);
  int started = 0;
  for (int i = 0; i < 7; ++i) started += pics_->hits("/stall/" + std::to_string(i));
  EXPECT_EQ(started, 5);
}

}  // namespace
}  // namespace qel
