// The engine served on a loopback port and spoken to over HTTP.
#include "router/router.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "router/server.h"
#include "router/server_test_support.h"

namespace qel {
namespace {

// The fixtures here and the cookie below share this 64-character token. The gate tests send 64
// 'd's as the wrong token, so right and wrong differ in content and not in length.
const std::string kToken(64, 'c');
// The name=value pair serves both as the Cookie header a test sends and as the start of the
// Set-Cookie value that AccessTokenGate expects. It must stay below kToken, because constants in
// one file are initialised from top to bottom.
const std::string kCookie = "qel_token=" + kToken;

// Builds 4000 bytes, 200 repeats of a 20-character rule. The /static/ handler and the checks both
// call it, so an uncompressed reply can be compared whole.
std::string StaticBody() {
  std::string css;
  for (int i = 0; i < 200; ++i) css += "body { margin: 0; } ";
  return css;
}

// The Host header line of a request to this machine's port.
std::string HostLine(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Sends raw bytes and reads until the server closes or a second passes.
std::string RawExchange(int port, const std::string& data, bool* closed) {
  int s = ConnectLoopback(port);
  EXPECT_EQ(::send(s, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  // The timeout bounds each recv, not the whole exchange: every piece that arrives starts a new
  // second, and only a silent second ends the loop.
  timeval tv{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  *closed = false;
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // Zero means the server closed its side in order, and only that sets *closed. A timeout or a
    // reset gives -1 and leaves it false, so a test can tell a closed connection from one kept
    // alive.
    if (n <= 0) {
      *closed = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

// Serves a full engine plus the rows of AddTestRoutes on a loopback port. Each test starts without
// a vault; tests that need one call SetupVault themselves, and TearDown undoes it so that nothing
// carries over to the next test.
class RouterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration directory is redirected before SetupVault is first called, so the calls
    // that follow run with the temporary one in place.
    config_env_ = std::make_unique<ScopedEnv>("QEL_CONFIG_HOME", config_.path());
    SetupVault("");
    // The assets hold one real file, vendor/lib-1.0/lib.js. The cache test asks for it and for
    // gone.js beside it, which does not exist, and expects a long cache life for the real one
    // alone.
    std::filesystem::create_directories(assets_.Sub("vendor/lib-1.0"));
    std::ofstream(assets_.Sub("vendor/lib-1.0/lib.js")) << "x";

    RouterOptions options;
    options.AccessToken = kToken;
    options.Assets = FileTree::OnDisk(assets_.path());
    options.Version = "1.2.3";
    router_ = SetupRouter(std::move(options));
    // The test rows go in before Start, since the table may change only until serving begins.
    AddTestRoutes(*router_);

    Result<int> port = served_.Start(router_);
    // The message matters when a machine has no port to give. An assertion failing here also keeps
    // the test body from running against port 0.
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
  }

  // The server stops first, so no request is under way when the vault is dropped. A vault
  // directory made inside a test body is already deleted by now, because locals of the body are
  // destroyed before TearDown runs.
  void TearDown() override {
    served_.Stop();
    SetupVault("");
  }

  // Adds rows in all three groups, so that the tests can see which steps and guards a request
  // passes. The rows under /api/ other than /api/setup/test need a vault before their handlers
  // run.
  static void AddTestRoutes(Router& router) {
    auto echo = [](const Request& req) { return Text(200, req.body); };
    router.AddRoute({"POST", "/api/echo", RouteGroup::kApi, echo});
    router.AddRoute({"GET", "/api/echo", RouteGroup::kApi, [](const Request&) { return Text(200, "get"); }});
    router.AddRoute({"POST", "/api/setup/test", RouteGroup::kApi, echo});
    router.AddRoute({"POST", "/api/setupx", RouteGroup::kApi, echo});
    Route small{"POST", "/api/small", RouteGroup::kApi, echo};
    // The limit is inclusive: BodiesAndLimits posts 10 bytes and gets them back, while 11 bytes
    // give 413.
    small.body_limit = 10;
    router.AddRoute(small);
    router.AddRoute({"POST", "/api/parts", RouteGroup::kApi, [](const Request& req) {
                       nlohmann::json out = nlohmann::json::object();
                       // Each part becomes name -> "filename:content". A file part "file" named
                       // a.txt holding hello gives "a.txt:hello", and a plain field has nothing
                       // before the colon. Of two parts with the same name the later one wins.
                       for (const FormPart& p : req.parts) out[p.name] = p.filename + ":" + p.content;
                       return JSON(200, out);
                     }});
    // The handler throws on purpose, to show that the engine turns an exception into a reply and
    // goes on serving.
    router.AddRoute({"GET", "/boom", RouteGroup::kEngine,
                     [](const Request&) -> Response { throw std::runtime_error("handler failed"); }});
    router.AddRoute({"GET", "/static/", RouteGroup::kStatic,
                     [](const Request& req) {
                       // The engine fills "filepath" with what lies below the row:
                       // /static/css/app.css gives css/app.css. The handler answers 200 whether or
                       // not such an asset exists, so the cache test can ask for a missing file
                       // and still look at its headers.
                       const std::string& file = req.path_params.at("filepath");
                       bool png = file.ends_with(".png");
                       return Text(200, StaticBody(), png ? "image/png" : "text/css; charset=utf-8");
                     },
                     /*tree=*/true});
    // The row is in kEngine because the download disposition is added after the kStatic routes
    // have been answered; a kStatic row would never meet that step.
    router.AddRoute({"GET", "/attachments/", RouteGroup::kEngine,
                     [](const Request&) { return Text(200, "file", "application/pdf"); },
                     /*tree=*/true});
  }

  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Without this the library would unpack a gzip reply itself, and the compression test could
    // not look at the bytes that were really sent.
    c->set_decompress(false);
    return c;
  }

  // Adds the session cookie to the given headers. The headers are a multimap, so a Cookie already
  // in `extra` would stay and go out as a second one, which the server answers with 400.
  httplib::Headers Authed(httplib::Headers extra = {}) {
    extra.emplace("Cookie", kCookie);
    return extra;
  }

  // The origin of a page this server itself delivered, port included; a write bearing another
  // port's origin is refused.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  ScopedTempDir config_;
  ScopedTempDir assets_;
  // Held by pointer because it is made in SetUp. Members are destroyed in reverse order, so the
  // environment override goes before the directory it names.
  std::unique_ptr<ScopedEnv> config_env_;
  std::shared_ptr<Router> router_;
  ServedRouter served_;
  int port_ = 0;
};

// Checks what the gate accepts (the token in the query or the cookie, with a loopback Host naming
// this port) and what it refuses. A query token also yields the cookie, so that later requests
// need no token in their address.
TEST_F(RouterServerTest, AccessTokenGate) {
  auto c = Client();
  // The query token passes and sets a session cookie that scripts and
  // other sites cannot use.
  auto res = c->Get("/api/health?token=" + kToken);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string cookie = res->get_header_value("Set-Cookie");
  // The whole attribute list is compared, so dropping HttpOnly or SameSite=Strict, or adding
  // anything, fails here.
  EXPECT_EQ(cookie, kCookie + "; Path=/; HttpOnly; SameSite=Strict");

  res = c->Get("/api/health", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A request that already carries the right cookie gets no new one.
  EXPECT_FALSE(res->has_header("Set-Cookie"));

  // Each loopback name with this port passes.
  for (const char* name : {"127.0.0.1", "localhost", "LocalHost", "[::1]"}) {
    res = c->Get("/api/health", Authed({{"Host", name + (":" + std::to_string(port_))}}));
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200) << name;
  }

  // A wrong cookie with the right query token passes and renews the cookie.
  res = c->Get("/api/health?token=" + kToken, {{"Cookie", "qel_token=" + std::string(64, 'd')}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->has_header("Set-Cookie"));

  // Each row is sent just as written. An empty token counts as no token, and a Host without a port
  // is refused even with a valid cookie, since the port has to match as well as the name.
  struct Refused {
    const char* method;
    std::string target;
    httplib::Headers headers;
  } refused[] = {
      {"GET", "/api/health", {}},
      {"GET", "/api/health?token=" + std::string(64, 'd'), {}},
      {"GET", "/api/health?token=", {{"Cookie", "qel_token="}}},
      {"GET", "/", {{"Cookie", "other=" + kToken}}},
      {"OPTIONS", "/api/health", {}},  // the gate comes before CORS
      // A name that is not this machine's loopback, or another port: a page
      // whose own name was made to resolve here.
      {"GET", "/api/health", Authed({{"Host", "rebound.example:" + std::to_string(port_)}})},
      {"GET", "/api/health", Authed({{"Host", "127.0.0.1:" + std::to_string(port_ + 1)}})},
      {"GET", "/api/health", Authed({{"Host", "127.0.0.1"}})},
      {"GET", "/api/health", Authed({{"Host", "127.0.0.2:" + std::to_string(port_)}})},
  };
  for (const Refused& r : refused) {
    // The request is built by hand because the method varies by row; the path may carry a query
    // string.
    httplib::Request req;
    req.method = r.method;
    req.path = r.target;
    req.headers = r.headers;
    auto got = c->send(req);
    ASSERT_TRUE(got) << r.target;
    // A refusal is a bare 403. CORS runs after the gate, so a refused reply has none of its
    // headers, and a failed attempt must not be handed a cookie.
    EXPECT_EQ(got->status, 403) << r.method << " " << r.target;
    EXPECT_EQ(got->body, "") << r.target;
    EXPECT_FALSE(got->has_header("Access-Control-Allow-Origin")) << r.target;
    EXPECT_FALSE(got->has_header("Set-Cookie")) << r.target;
  }
}

// Checks the CORS step's own answer to OPTIONS, then the headers that the engine-wide steps put on
// every kind of reply.
TEST_F(RouterServerTest, CORSAndSecurityHeaders) {
  auto c = Client();
  httplib::Request pre;
  pre.method = "OPTIONS";
  pre.path = "/api/echo";
  // The cookie is needed even for a preflight: without it the gate would answer 403 before the
  // CORS step is reached.
  pre.headers = Authed();
  auto res = c->send(pre);
  ASSERT_TRUE(res);
  // /api/echo has no OPTIONS row among the test routes and no vault is set up, yet the answer is
  // 204 and not 404 or 428. The CORS step replies before any routing or guard.
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-QEL-Vault");

  // One path that has a row and one that has none: the headers come from steps ahead of routing,
  // so a 404 carries them too.
  for (const char* path : {"/api/health", "/no/such/page"}) {
    res = c->Get(path, Authed());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src "
              "'self' 'unsafe-inline'; img-src 'self' data: blob: https: http:; font-src 'self' "
              "data:; media-src 'self' data: blob:; connect-src 'self' blob: data:; worker-src "
              "'self' blob:; child-src 'self' blob:; object-src 'none'; base-uri 'self'; "
              "form-action 'self'; frame-ancestors 'none'")
        << path;
  }
}

// Health must answer before setup is complete, so it is asked for while no vault exists, where
// /api/echo would give 428.
TEST_F(RouterServerTest, HealthAnswersWithoutVault) {
  auto c = Client();
  // The client offers every encoding, so a missing Content-Encoding below shows a choice of the
  // server and not a lack of support on the client's side.
  auto res = c->Get("/api/health", Authed({{"Accept-Encoding", "gzip, deflate, br"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // The version is the one SetUp put into RouterOptions. The body is compared as text, so the
  // order of the keys counts as well.
  EXPECT_EQ(res->body, R"({"status":"ok","version":"1.2.3"})");
  // The API is never compressed, by us or by the library, nor cached.
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_FALSE(res->has_header("Cache-Control"));
  EXPECT_FALSE(res->has_header("Pragma"));
  EXPECT_FALSE(res->has_header("Expires"));
}

// Compression depends on what the client accepts, on the content type and on the path; caching
// depends on the path and on whether the asset exists. The /static/ handler sends the same text
// for each path, so differences between those rows come from the engine and not from the content.
TEST_F(RouterServerTest, CompressionAndCacheOutsideTheAPI) {
  auto c = Client();
  struct Case {
    const char* path;
    const char* accept;
    bool gzip;
    const char* cache;
  } cases[] = {
      {"/static/css/app.css", "gzip, br", true, "no-cache, no-store, must-revalidate"},
      {"/static/css/app.css", "br", false, "no-cache, no-store, must-revalidate"},
      {"/static/css/app.css", "", false, "no-cache, no-store, must-revalidate"},
      {"/static/img/logo.png", "gzip", false, "no-cache, no-store, must-revalidate"},
      {"/static/vendor/lib-1.0/lib.js", "gzip", true, "public, max-age=86400"},
      {"/static/vendor/lib-1.0/gone.js", "gzip", true, "no-cache, no-store, must-revalidate"},
      {"/attachments/2026/a.txt", "gzip", false, ""},
  };
  for (const Case& k : cases) {
    auto res = c->Get(k.path, Authed({{"Accept-Encoding", k.accept}}));
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, 200) << k.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), k.cache) << k.path;
    if (k.gzip) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip") << k.path;
      EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << k.path;
      ASSERT_GE(res->body.size(), 2u);
      // 1f 8b are the two bytes every gzip stream starts with. They are visible here because
      // Client() turns off unpacking.
      EXPECT_EQ(res->body.substr(0, 2), "\x1f\x8b") << k.path;
      // Exactly one header: a second would mean that the HTTP library had compressed the reply
      // again on top of the engine.
      EXPECT_EQ(res->get_header_value_count("Content-Encoding"), 1u) << k.path;
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding")) << k.path << " " << k.accept;
    }
  }
  // No Accept-Encoding is given this time, so the body has to arrive as the handler wrote it, and
  // can be compared whole.
  auto res = c->Get("/static/css/app.css", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, StaticBody());
  EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(res->get_header_value("Expires"), "0");
}

// Both paths reach the same handler; only the one below /attachments/files/ is marked as a
// download, so the engine decides by path and not by the handler's content type.
TEST_F(RouterServerTest, DownloadDisposition) {
  auto c = Client();
  auto res = c->Get("/attachments/files/2026/report.pdf", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment");
  res = c->Get("/attachments/2026/photo.png", Authed());
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Disposition"));
}

// Runs with no vault: an API route gives 428, a route below /api/setup/ passes, and an unknown
// path is still a 404, because the guard is met only once a kApi row has matched.
TEST_F(RouterServerTest, VaultRequiredGuard) {
  auto c = Client();
  auto res = c->Get("/api/echo", Authed({{"Accept-Language", "en-US,en;q=0.9"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 428);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Parsed JSON is compared, so key order and spacing do not matter. The text is the English one,
  // which the Accept-Language header asks for.
  EXPECT_EQ(nlohmann::json::parse(res->body),
            nlohmann::json({{"error", "No vault is configured. Complete setup first"}}));

  res = c->Post("/api/setup/test", Authed(), "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Only what lies below /api/setup/ is exempt.
  res = c->Post("/api/setupx", Authed(), "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 428);
  // A path with no row is 404, not 428.
  res = c->Get("/api/nothing", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(RouterServerTest, StalePageGuard) {
  ScopedTempDir vault("Notes");
  // A vault has to exist here: the vault-required guard runs first and would answer 428 before the
  // stale-page guard was reached.
  SetupVault(vault.path());
  // The reply names the vault by the last component of its path, not by the full path, so the
  // expected name is cut the same way.
  const std::string name = std::filesystem::path(vault.path()).filename().string();
  auto c = Client();

  auto res = c->Post("/api/echo", Authed({{"X-QEL-Vault", "0123456789abcdef"}, {"Accept-Language", "en"}}), "body",
                     "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(
      nlohmann::json::parse(res->body),
      nlohmann::json(
          {{"error", "The vault changed. Reload this page to continue"}, {"code", "vault_changed"}, {"vault", name}}));

  // A write passes when it sends no vault header, an empty one or the current token. The GET
  // carries the same stale token that was refused for the POST above, and passes because it is a
  // read.
  struct Passing {
    const char* method;
    httplib::Headers headers;
  } passing[] = {
      {"POST", {}},
      {"POST", {{"X-QEL-Vault", ""}}},
      {"POST", {{"X-QEL-Vault", VaultToken()}}},
      {"GET", {{"X-QEL-Vault", "0123456789abcdef"}}},
  };
  for (const Passing& p : passing) {
    httplib::Request req;
    req.method = p.method;
    req.path = "/api/echo";
    req.headers = Authed(p.headers);
    // Only the POST gets a body, since the server answers a GET that carries one with 400. The
    // string_view compares characters; two plain char pointers would be compared by address.
    if (std::string_view(p.method) == "POST") {
      req.body = "body";
      req.set_header("Content-Type", "text/plain");
    }
    auto got = c->send(req);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << p.method;
  }
}

// The client does not follow redirects unless told to, so the redirect itself can be examined.
TEST_F(RouterServerTest, MethodsAndTrailingSlashes) {
  auto c = Client();
  auto res = c->Get("/api/health/?a=1", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  // The query survives the redirect; only the slash goes.
  EXPECT_EQ(res->get_header_value("Location"), "/api/health?a=1");

  res = c->Post("/api/echo/", Authed(), "x", "text/plain");
  ASSERT_TRUE(res);
  // 307 makes the client repeat the same method and body, while a 301 may turn a POST into a GET.
  // No vault is set up, so this also shows that the redirect is decided before the vault guard
  // could answer 428.
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(res->get_header_value("Location"), "/api/echo");

  res = c->Get("/static", Authed());  // a tree's root without its slash
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/static/");

  // Methods not listed for a path, although CORS names PUT.
  for (const char* method : {"PUT", "DELETE", "HEAD", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/health";
    req.headers = Authed();
    auto got = c->send(req);
    ASSERT_TRUE(got) << method;
    // HEAD is refused like the others: a GET row does not answer it.
    EXPECT_EQ(got->status, 404) << method;
  }
  // An ordinary row matches the whole path and not a prefix of it, so /api/healthz does not reach
  // /api/health.
  res = c->Get("/api/healthz", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(RouterServerTest, HandlerFailureIs500AndServingGoesOn) {
  auto c = Client();
  // With keep-alive the health request below can go over the connection on which the handler
  // failed, so the failure must not spoil it.
  c->set_keep_alive(true);
  auto res = c->Get("/boom", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The exception's text stays out of the reply.
  EXPECT_EQ(res->body, "");
  res = c->Get("/api/health", Authed());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  c->stop();
}

TEST_F(RouterServerTest, WritesFromOtherPagesAreRefused) {
  auto c = Client();
  auto res = c->Post("/api/setup/test", Authed({{"Origin", "http://127.0.0.1:1"}}), "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "");
  res = c->Post("/api/setup/test", Authed({{"Origin", Origin()}}), "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The same foreign origin may read: the check applies to the POST and not to this GET.
  res = c->Get("/api/health", Authed({{"Origin", "http://127.0.0.1:1"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(RouterServerTest, BodiesAndLimits) {
  ScopedTempDir vault;
  // /api/small and /api/parts are behind the vault guard, so without a vault they would give 428
  // before their handlers ran.
  SetupVault(vault.path());
  auto c = Client();
  c->set_keep_alive(true);
  auto res = c->Post("/api/small", Authed(), "0123456789", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0123456789");
  // Eleven bytes, one more than the row's limit of ten.
  res = c->Post("/api/small", Authed(), "0123456789A", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // The refused body was read off the connection, which stays usable.
  res = c->Post("/api/small", Authed(), "ok", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");

  // Each item lists name, content, filename and content type in that order. The second has no
  // filename, so it comes back as ":hi".
  httplib::MultipartFormDataItems items = {{"file", "hello", "a.txt", "text/plain"}, {"note", "hi", "", ""}};
  res = c->Post("/api/parts", Authed(), items);
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"file", "a.txt:hello"}, {"note", ":hi"}}));
  // The library matches body requests against a catch-all pattern; a path
  // near its length limit must not exhaust the worker's stack.
  res = c->Post("/" + std::string(8000, 'b'), Authed(), "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  c->stop();

  // A body too large to be worth reading is not read: the reply comes at
  // once and the connection closes.
  bool closed = false;
  // The head announces 1,000,000,000 bytes and only four follow. A server that waited for the rest
  // would let RawExchange time out and leave `closed` false, so both checks below need a refusal
  // made from the head alone.
  std::string raw = RawExchange(
      port_, "POST /api/small HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie + "\r\nContent-Length: 1000000000\r\n\r\n0123",
      &closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw;
  EXPECT_TRUE(closed);
  // A GET carrying a body would leave it to be read as the next request.
  raw = RawExchange(port_,
                    "GET /api/health HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie + "\r\nContent-Length: 4\r\n\r\nGET ",
                    &closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  EXPECT_TRUE(closed);
}

// A header that may appear once, sent twice, is a 400: which copy the gate
// would read is not for the client to choose. Repeatable headers still pass.
TEST_F(RouterServerTest, RepeatedSingletonHeadersAreRefused) {
  const std::string cookie = "Cookie: " + kCookie + "\r\n";
  const std::string host = HostLine(port_);
  // Each head is sent raw, for full control over repeated lines. Identical copies are refused like
  // differing ones: the first row repeats the same Host, and the POST repeats Content-Length: 2.
  // The last row shows that two Accept lines are fine.
  const struct {
    std::string head;
    const char* want;
  } cases[] = {
      {"GET /api/health HTTP/1.1\r\n" + host + host + cookie, "HTTP/1.1 400"},
      {"GET /api/health HTTP/1.1\r\n" + host + "Host: rebound.example\r\n" + cookie, "HTTP/1.1 400"},
      {"GET /api/health HTTP/1.1\r\n" + host + cookie + cookie, "HTTP/1.1 400"},
      {"GET /api/health HTTP/1.1\r\n" + host + cookie + "Origin: http://a\r\nOrigin: http://b\r\n", "HTTP/1.1 400"},
      {"POST /api/setup/echo HTTP/1.1\r\n" + host + cookie + "Content-Length: 2\r\nContent-Length: 2\r\n",
       "HTTP/1.1 400"},
      {"GET /api/health HTTP/1.1\r\n" + host + cookie + "Accept: a/b\r\nAccept: c/d\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    // "Connection: close" lets the 200 case end as soon as the reply is out; a connection kept
    // alive would hold RawExchange for its silent second. The POST gets the two bytes its length
    // announces.
    const std::string raw = RawExchange(port_, c.head + "Connection: close\r\n\r\n" +
                                                   (c.head.starts_with("POST") ? "ok" : ""),
                                        &closed);
    EXPECT_TRUE(raw.starts_with(c.want)) << c.head << "\n" << raw;
  }
}

// The token is the only credential sent, so the request passes the gate, matches no row and is
// logged as 404. Both copies of the token must be masked and the rest of the query kept.
TEST_F(RouterServerTest, AccessLogRedactsTheToken) {
  auto c = Client();
  ::testing::internal::CaptureStdout();
  auto res = c->Get("/nothing?token=" + kToken + "&popout=1&token=" + kToken);
  // The capture may end here because Handle() writes the log line before it returns the response,
  // so the line exists by the time the client has its reply.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_NE(out.find(" | 404 | "), std::string::npos) << out;
  EXPECT_NE(out.find("| GET      \"/nothing?token=***&popout=1&token=***\""), std::string::npos) << out;
}

// A stop that comes before Serve must be remembered: Serve then returns success instead of
// blocking the test, and a second Stop does no harm.
TEST(RouterServerControlTest, StopBeforeServeAndTwice) {
  RouterOptions options;
  options.AccessToken = kToken;
  HttpServer server(SetupRouter(std::move(options)));
  // Port 0 lets the system choose a free port, so test runs do not collide.
  ASSERT_TRUE(server.Bind("127.0.0.1", 0).ok());
  server.Stop();
  EXPECT_TRUE(server.Serve().ok());  // returns at once
  server.Stop();
}

TEST(RouterServerControlTest, StopLetsTheRequestUnderWayFinish) {
  RouterOptions options;
  options.AccessToken = kToken;
  auto router = SetupRouter(std::move(options));
  // Atomic because a worker thread sets it while the test thread polls it. The handler holds it by
  // reference, so it has to outlive the serving.
  std::atomic<bool> started{false};
  router->AddRoute({"GET", "/slow", RouteGroup::kEngine, [&started](const Request&) {
                      started = true;
                      // The handler runs for 300 ms and the test polls every 5 ms, so Stop
                      // normally arrives with most of that time still to go.
                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                      return Text(200, "done");
                    }});
  HttpServer server(router);
  Result<int> port = server.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  // Serve blocks until Stop, so it needs a thread of its own.
  std::thread serve([&] { EXPECT_TRUE(server.Serve().ok()); });
  std::string body;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", *port);
    if (auto res = c.Get("/slow", {{"Cookie", kCookie}})) body = res->body;
  });
  // Stop only once the request is inside its handler.
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started);
  // Stop comes while the handler still sleeps. The client must nevertheless receive "done", which
  // is checked only after both threads are joined, so `body` is read without a race.
  server.Stop();
  serve.join();
  client.join();
  EXPECT_EQ(body, "done");
  // No longer accepting.
  httplib::Client c("127.0.0.1", *port);
  // A client result is true for any reply, even a 403, so false means that no reply came at all.
  // That is why the missing cookie does not matter here.
  EXPECT_FALSE(c.Get("/slow"));
}

// A server with few workers and short deadlines, and a route that echoes.
class RouterDeadlineTest : public ::testing::Test {
 protected:
  // Two workers and one-second deadlines make starvation and timeouts show quickly. The echo row
  // lies below /api/setup/ because this fixture sets up no vault.
  void SetUp() override {
    RouterOptions options;
    options.AccessToken = kToken;
    auto router = SetupRouter(std::move(options));
    router->AddRoute(
        {"POST", "/api/setup/echo", RouteGroup::kApi, [](const Request& req) { return Text(200, req.body); }});
    ServerOptions so;
    so.threads = 2;
    so.head_timeout_seconds = 1;
    so.request_timeout_seconds = 1;
    Result<int> port = served_.Start(router, so);
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }
  void TearDown() override {
    served_.Stop();
  }

  // Sends `first`, then one byte of `trickle` every 100 ms, until the server
  // closes the connection (true) or ten seconds have passed (false).
  bool ClosesWhileTrickling(const std::string& first, char trickle) {
    const int s = ConnectLoopback(port_);
    (void)::send(s, first.data(), first.size(), MSG_NOSIGNAL);
    bool closed = false;
    // A hundred rounds of at most 100 ms give the ten seconds. The poll sets the pace as well:
    // when it times out the next byte is sent, and when something is readable the round reads
    // instead.
    for (int i = 0; i < 100 && !closed; ++i) {
      pollfd p{s, POLLIN, 0};
      // A hang-up or an error also makes poll return above zero, and recv then reports it. If a
      // reply comes first, recv returns its length and the loop goes on to look for the end.
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        // The reply (if any) and then the end; a reset counts as the end.
        closed = ::recv(s, buf, sizeof buf, 0) <= 0;
      } else {
        closed = ::send(s, &trickle, 1, MSG_NOSIGNAL) < 0;
      }
    }
    ::close(s);
    return closed;
  }

  ServedRouter served_;
  int port_ = 0;
};

// Eight held connections face two workers, so if each waiting connection took a worker the health
// requests would find none free.
TEST_F(RouterDeadlineTest, IdleAndSlowConnectionsHoldNoWorker) {
  // Twice as many connections as workers: some silent, some stopped
  // half-way through their head.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(ConnectLoopback(port_));
  for (int i = 0; i < 4; ++i) {
    held.push_back(ConnectLoopback(port_));
    // The head stops inside a header value and the blank line never comes, so the server cannot
    // treat it as a complete request.
    const std::string part = "GET /api/health HTTP/1.1\r\n" + HostLine(port_) + "X-Slow: ";
    EXPECT_EQ(::send(held.back(), part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_keep_alive(true);
  // A request that is starved of a worker fails after three seconds instead of hanging the test.
  c.set_read_timeout(std::chrono::seconds(3));
  for (int i = 0; i < 3; ++i) {  // kept alive between requests, parked in between
    auto res = c.Get("/api/health", {{"Cookie", kCookie}});
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_EQ(res->status, 200);
  }
  for (int s : held) ::close(s);
}

TEST_F(RouterDeadlineTest, ReadingARequestHasADeadline) {
  // Each byte comes well within the per-read timeout; the whole does not.
  EXPECT_TRUE(ClosesWhileTrickling("GET /api/health HTTP/1.1\r\nX-Slow: ", 'a'));
  // The first call above never finishes its head; this one finishes it and then trickles the body.
  // At about ten bytes a second, 1000 bytes would take some 100 seconds, far beyond both the
  // one-second deadline and the ten seconds the helper waits.
  EXPECT_TRUE(ClosesWhileTrickling(
      "POST /api/setup/echo HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie + "\r\nContent-Length: 1000\r\n\r\n", 'a'));
}

TEST_F(RouterDeadlineTest, PipelinedRequestsAndUnreadBodies) {
  bool closed = false;
  const std::string get = "GET /api/health HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie + "\r\n\r\n";
  // Three requests go out in one send, so the server must keep the bytes it has read past the end
  // of one request and start the next from them.
  std::string raw = RawExchange(
      port_, get + get + "POST /api/setup/echo HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie + "\r\nContent-Length: 2\r\n\r\nok",
      &closed);
  size_t replies = 0;
  // Counts status lines, one for each reply; searching from at + 1 steps past the one just found.
  for (size_t at = raw.find("HTTP/1.1 200"); at != std::string::npos; at = raw.find("HTTP/1.1 200", at + 1)) ++replies;
  EXPECT_EQ(replies, 3u) << raw;
  // The echoed "ok" comes last, which shows that replies keep the order of the requests.
  EXPECT_TRUE(raw.ends_with("ok")) << raw;
  // A POST with neither a length nor a chunked body has no body: it is
  // answered at once, and so is the request sent after it.
  raw = RawExchange(port_, "POST /api/setup/echo HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie + "\r\n\r\n" + get,
                    &closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_NE(raw.find("{\"status\":\"ok\""), std::string::npos) << raw;
  // Without the token a body is not waited for: the refusal comes at once.
  raw = RawExchange(port_, "POST /api/setup/echo HTTP/1.1\r\n" + HostLine(port_) + "Content-Length: 1000\r\n\r\n", &closed);
  // 1000 bytes are announced and none sent, so a server that read the body first would have to
  // wait for it; the 403 comes from the head alone.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 403")) << raw;
  EXPECT_TRUE(closed);
}

TEST_F(RouterDeadlineTest, LargeBodiesArriveWholeAndThePipelinedRequestAfterThem) {
  // Bodies longer than the server takes in one read, with bytes of every
  // value, and a request sent right after each in the same stream.
  std::string body;
  // Makes 307,200 bytes running 0, 7, 14 ... 245, 1, 8 and so on. 251 is prime, so the pattern
  // visits every value from 0 to 250 before it repeats. Its length does not divide a power-of-two
  // buffer size, so a lost, doubled or misplaced buffer shows up in the comparison.
  for (size_t i = 0; body.size() < 300 * 1024; ++i) body.push_back(static_cast<char>(i * 7 % 251));
  const std::string get = "GET /api/health HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie + "\r\n\r\n";
  const std::string post = "POST /api/setup/echo HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string stream = post + body + post + body + get;
  struct Case {
    const char* name;
    size_t piece;  // sent in pieces of this size, a pause after each; 0: at once
  };
  // A piece is 102,417 bytes, an odd size, so that its ends do not line up with the bodies. The
  // pause lets the server meet a body that is only partly there.
  for (const Case& c : {Case{"at once", 0}, Case{"in pieces", 100 * 1024 + 17}}) {
    const int s = ConnectLoopback(port_);
    std::string raw;
    // Replies are read while the requests are still being sent. Each echo is as large as its body,
    // so if nobody read, the socket buffers could fill, the server would block on sending and the
    // test's own send would block too.
    std::thread reader([&] {
      timeval tv{3, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      // Ends when the health reply, the last of the three, has begun to arrive, or when nothing
      // comes for three seconds.
      for (ssize_t n; raw.find("{\"status\":\"ok\"") == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
        raw.append(buf, static_cast<size_t>(n));
      }
    });
    const size_t piece = c.piece == 0 ? stream.size() : c.piece;
    for (size_t off = 0; off < stream.size(); off += piece) {
      const size_t n = std::min(piece, stream.size() - off);
      ASSERT_EQ(::send(s, stream.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)) << c.name;
      if (c.piece != 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // `raw` belongs to the reader thread until this join; the checks below may touch it only
    // afterwards.
    reader.join();
    ::close(s);
    const size_t first = raw.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos) << c.name;
    EXPECT_EQ(raw.compare(first + 4, body.size(), body), 0) << c.name;
    // The search starts beyond the first body, whose length is known, so nothing inside the body
    // can be taken for the end of a head.
    const size_t second = raw.find("\r\n\r\n", first + 4 + body.size());
    ASSERT_NE(second, std::string::npos) << c.name;
    EXPECT_EQ(raw.compare(second + 4, body.size(), body), 0) << c.name;
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << c.name;
    EXPECT_NE(raw.find("HTTP/1.1 200", second + 4 + body.size()), std::string::npos) << c.name;
  }
}

// Clients that trickle request bodies, a byte at a time, each byte well
// within the per-read timeout: on plain routes and on long-running ones
// they hold no more than their share of the workers while their bodies
// arrive, those past it are refused at once in their language, and the
// ones let in are cut at the request's deadline.
class RouterTrickleTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  // Long enough that on a busy machine the checks made while the tricklers
  // are let in all come before it.
  static constexpr auto kDeadline = std::chrono::seconds(6);

  // Four workers, with one place for trickled bodies on plain routes and one for long-running
  // requests. Even with both taken, two workers remain for other requests, and the health check in
  // the test depends on that.
  void SetUp() override {
    RouterOptions options;
    options.AccessToken = kToken;
    auto router = SetupRouter(std::move(options));
    auto echo = [](const Request& req) { return Text(200, req.body); };
    router->AddRoute({"POST", "/api/setup/echo", RouteGroup::kApi, echo});
    Route long_echo{"POST", "/api/setup/long", RouteGroup::kApi, echo};
    // The long-running flag alone sets this row apart from the one above, so differing refusals
    // come from the share that was full.
    long_echo.long_running = true;
    router->AddRoute(long_echo);
    ServerOptions so;
    so.threads = 4;
    so.long_running_share = 1;
    so.body_share = 1;
    so.request_timeout_seconds = static_cast<int>(kDeadline.count());
    Result<int> port = served_.Start(router, so);
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }
  void TearDown() override {
    served_.Stop();
  }

  // One slow client. `got` gathers the raw reply, and `end` has a meaning only once `open` is
  // false, because Round sets both when the connection ends.
  struct Trickler {
    std::string path, language;
    int fd = -1;
    Clock::time_point start, end;
    std::string got;
    bool open = true;
  };

  // Sends the head of a 1 MB body and its first byte.
  Trickler Start(const std::string& path, const std::string& language) {
    Trickler t;
    t.path = path;
    t.language = language;
    t.fd = ConnectLoopback(port_);
    // The clock starts before the head is sent, so a measured duration covers at least the
    // server's own count from the head's arrival.
    t.start = Clock::now();
    const std::string head = "POST " + path + " HTTP/1.1\r\n" + HostLine(port_) + "Cookie: " + kCookie +
                             "\r\nAccept-Language: " + language +
                             "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
    EXPECT_EQ(::send(t.fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    return t;
  }

  // One round: waits up to 100 ms for replies, reads what came, and sends
  // the next byte on every connection still open.
  static void Round(std::vector<Trickler>& ts) {
    std::vector<pollfd> fds;
    // A finished connection goes in as -1, which poll skips with revents left at 0. That keeps
    // fds[i] and ts[i] at the same index, and keeps a closed descriptor, whose number may be in
    // use again, out of the poll.
    for (const Trickler& t : ts) fds.push_back({t.open ? t.fd : -1, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < ts.size(); ++i) {
      Trickler& t = ts[i];
      if (!t.open) continue;
      bool gone = false;
      if (fds[i].revents != 0) {
        char buf[4096];
        // MSG_DONTWAIT keeps one connection from blocking the round for all the others when there
        // is nothing to read after all.
        const ssize_t n = ::recv(t.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          t.got.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          gone = true;  // the end, or a reset
        }
      }
      // Sending can be what reveals the end: once the server has closed, a further byte draws a
      // reset and a later send fails. MSG_NOSIGNAL turns that into an error return instead of a
      // SIGPIPE that would kill the test program.
      if (!gone && ::send(t.fd, " ", 1, MSG_NOSIGNAL) < 0) gone = true;
      if (gone) {
        // Marked closed together with the close of the descriptor, so later rounds skip it and it
        // is never closed twice.
        t.open = false;
        t.end = Clock::now();
        ::close(t.fd);
      }
    }
  }

  // Twelve characters are just "HTTP/1.1 503", the version and the code without the reason phrase.
  // A shorter or empty reply is returned as it is.
  static std::string Status(const Trickler& t) { return t.got.substr(0, std::min<size_t>(12, t.got.size())); }
  static std::string ErrorText(const Trickler& t) {
    const size_t body = t.got.find("\r\n\r\n");
    if (body == std::string::npos) return "";
    // With exceptions turned off, a cut or malformed body gives a discarded value that is no
    // object, and the result is an empty string. A missing "error" key reads as null, fails the
    // string test and ends the same way.
    auto json = nlohmann::json::parse(t.got.substr(body + 4), nullptr, false);
    return json.is_object() && json["error"].is_string() ? json["error"].get<std::string>() : "";
  }

  ServedRouter served_;
  int port_ = 0;
};

TEST_F(RouterTrickleTest, TrickledBodiesHoldOnlyTheirShareAndEndAtTheDeadline) {
  struct Refusal {
    const char* status;
    const char* en;
    const char* zh;
  };
  // Tells which refusal belongs to which path: 503 when the plain routes' body share is full, 429
  // when the long-running share is. The last part of the test also uses the keys as the list of
  // paths to try again.
  const std::map<std::string, Refusal> refusals = {
      {"/api/setup/echo",
       {"HTTP/1.1 503", "Too many requests are sending a body at once. Please try again shortly.",
        "同时发送内容的请求过多，请稍后再试"}},
      {"/api/setup/long",
       {"HTTP/1.1 429", "Too many long-running requests at once (AI replies, imports). Please try again shortly.",
        "同时进行的耗时请求过多（AI 回复、导入等），请稍后再试"}},
  };
  // `held` is the number of shares in play: one for either route alone, two when both are mixed.
  // With five tricklers on one route four are refused, and with six on both again four.
  const struct {
    const char* name;
    std::vector<std::string> paths;  // one trickler each
    size_t held;                     // how many the shares let in
  } cases[] = {
      {"plain route", std::vector<std::string>(5, "/api/setup/echo"), 1},
      {"long-running route", std::vector<std::string>(5, "/api/setup/long"), 1},
      {"both", {"/api/setup/echo", "/api/setup/long", "/api/setup/echo", "/api/setup/long", "/api/setup/echo",
                "/api/setup/long"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Trickler> ts;
    // Even positions ask in Chinese and odd ones in English. On a single route both languages are
    // therefore refused; in the mixed case the plain route gets only Chinese and the long one only
    // English.
    for (size_t i = 0; i < c.paths.size(); ++i) ts.push_back(Start(c.paths[i], i % 2 == 0 ? "zh-CN" : "en-US"));
    // Counts the connections that have ended, for whatever reason. The number can change only
    // inside Round, since nothing else reads from or closes them.
    auto answered = [&] {
      return std::count_if(ts.begin(), ts.end(), [](const Trickler& t) { return !t.open; });
    };
    // Those past the shares are answered at once, unread.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (static_cast<size_t>(answered()) < c.paths.size() - c.held && Clock::now() < until) Round(ts);
    ASSERT_EQ(static_cast<size_t>(answered()), c.paths.size() - c.held);
    for (const Trickler& t : ts) {
      if (t.open) continue;
      const Refusal& r = refusals.at(t.path);
      EXPECT_EQ(Status(t), r.status) << t.path << "\n" << t.got;
      EXPECT_EQ(ErrorText(t), t.language == "zh-CN" ? r.zh : r.en) << t.path << "\n" << t.got;
      // Ending before the deadline is what tells a refusal from a request that was let in and cut.
      EXPECT_LT(t.end - t.start, kDeadline) << t.path;
    }
    // While the others trickle, a request without a body finds a worker.
    httplib::Client health("127.0.0.1", port_);
    health.set_connection_timeout(std::chrono::seconds(1));
    // One-second limits make the health request fail soon if the tricklers have taken all the
    // workers.
    health.set_read_timeout(std::chrono::seconds(1));
    const Clock::time_point asked = Clock::now();
    auto res = health.Get("/api/health", {{"Cookie", kCookie}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(static_cast<size_t>(answered()), c.paths.size() - c.held) << "a trickler let in ended early";
    // The ones let in are cut at the deadline, with a 408 when the reply
    // reaches them before the connection's end.
    while (static_cast<size_t>(answered()) < c.paths.size() && Clock::now() < until + kDeadline) Round(ts);
    ASSERT_EQ(static_cast<size_t>(answered()), c.paths.size());
    size_t cut = 0;
    for (const Trickler& t : ts) {
      // Those refused ended before the deadline and were checked above, so the rest are the ones
      // let in. Their count must equal `held`.
      if (t.end - t.start < kDeadline) continue;
      ++cut;
      EXPECT_LT(t.end - t.start, kDeadline + std::chrono::seconds(5)) << t.path;
      // A connection reset while bytes are still arriving can discard a reply not yet read, so an
      // empty one is accepted; one that did arrive must be the 408 in the client's language.
      if (t.got.empty()) continue;
      EXPECT_EQ(Status(t), "HTTP/1.1 408") << t.got;
      EXPECT_EQ(ErrorText(t), t.language == "zh-CN" ? "请求内容传输超时" : "The request body took too long to arrive")
          << t.got;
    }
    EXPECT_EQ(cut, c.held);
    // Their places are free again.
    httplib::Client client("127.0.0.1", port_);
    for (const auto& [path, refusal] : refusals) {
      // A complete request on each path must now succeed. Had a cut request kept its place, the
      // share of one would still be full and this would be refused.
      res = client.Post(path, {{"Cookie", kCookie}}, "{}", "application/json");
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 200) << path;
      EXPECT_EQ(res->body, "{}") << path;
    }
  }
}

// The desktop shell serves on a listener it made itself; quitting must not
// wait for the connections a page keeps open between requests.
TEST(RouterServerControlTest, AdoptedListenerAndIdleConnectionsAtStop) {
  RouterOptions options;
  options.AccessToken = kToken;
  HttpServer server(SetupRouter(std::move(options)));
  Result<LoopbackListener> listener = ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  Result<int> port = server.Adopt(listener->fd);
  ASSERT_TRUE(port.ok());
  // Adopt reports the port of the descriptor it was given, so the listener is the same one and no
  // new one was bound.
  EXPECT_EQ(*port, listener->port);
  std::thread serve([&] { EXPECT_TRUE(server.Serve().ok()); });
  std::vector<std::unique_ptr<httplib::Client>> kept;
  // The three clients stay in `kept`, so their connections are open and idle when Stop is called.
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<httplib::Client>("127.0.0.1", *port));
    kept.back()->set_keep_alive(true);
    auto res = kept.back()->Get("/api/health", {{"Cookie", kCookie}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  serve.join();
  // Stop and the end of Serve together must take less than a second, although three idle
  // connections are still open on the client side.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(httplib::Client("127.0.0.1", *port).Get("/api/health"));
}

TEST(RouterServerControlTest, AdoptRefusesWhatIsNoListener) {
  // Default options are enough, since this server never gets as far as serving.
  HttpServer server(SetupRouter(RouterOptions{}));
  EXPECT_FALSE(server.Adopt(-1).ok());
}

TEST(RouterServerControlTest, BindTakenPortFails) {
  RouterOptions options;
  options.AccessToken = kToken;
  auto router = SetupRouter(std::move(options));
  HttpServer first(router);
  Result<int> port = first.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  HttpServer second(router);
  // The first server holds the port from Bind onwards without serving, so the second must be
  // refused while the first is alive. Sharing one router between them is no obstacle, because it
  // is only read.
  EXPECT_FALSE(second.Bind("127.0.0.1", *port).ok());
}

}  // namespace
}  // namespace qel
