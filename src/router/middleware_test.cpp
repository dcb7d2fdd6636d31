/*
 * Checks the decision functions behind the router's request steps by calling them directly, with
 * no server running. Most tests hold a table of inputs and wanted results and loop over it with
 * EXPECT, so one bad row does not hide the rows after it; the streamed message names the row's
 * inputs. Two tests go further: the cache policy looks into a real temporary folder, and the gzip
 * result is unpacked again with zlib.
 */
#include "router/middleware.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "common/file_tree.h"
#include "common/test_support.h"

namespace qel {
namespace {

// Only the value is replaced, and the name keeps its spelling: tok%65n is found as token, since
// %65 is the letter e, but is printed as it came. The name must match in full and in case, so
// tokenx, xtoken and Token stay as they are.
TEST(RouterStepsTest, RedactTokenQuery) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/?token=abc&x=1", "/?token=***&x=1"},
      {"/?x=1&token=abc", "/?x=1&token=***"},
      {"/?token=", "/?token="},                                // nothing to hide
      {"/?token=&x=1", "/?token=&x=1"},                        //
      {"/?token=&token=secret", "/?token=&token=***"},         // a later value after an empty first
      {"/?token=a&b=2&token=c", "/?token=***&b=2&token=***"},  // every value, order kept
      {"/?tok%65n=abc", "/?tok%65n=***"},                      // the name as the server decodes it
      {"/?b=%zz&token=abc&a=1", "/?b=%zz&token=***&a=1"},      // would not parse as a URL
      {"/?tokenx=abc&xtoken=1&Token=2", "/?tokenx=abc&xtoken=1&Token=2"},
      {"/?token", "/?token"},
      {"/static/token=abc", "/static/token=abc"},  // no query
      {"/a?x=1?token=abc", "/a?x=1?token=***"},    // hidden even inside another value
  };
  for (const Case& c : cases) EXPECT_EQ(RedactTokenQuery(c.in), c.want) << c.in;
}

TEST(RouterStepsTest, AccessLogLineLayout) {
  AccessLogEntry e;
  e.time = 1767366245;  // printed in local time
  e.status = 200;
  // 1500 ns prints as 1.5µs, five characters, so eight spaces of padding fill the 13. The µ takes
  // two bytes in UTF-8; padding by byte length would come out one space short.
  e.latency = std::chrono::nanoseconds(1500);
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/api/health?token=***";
  std::tm tm{};
  localtime_r(&e.time, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);

  // Latency right-aligned in 13 characters ("µ" counts as one).
  EXPECT_EQ(FormatAccessLogLine(e), std::string("[HTTP] ") + when +
                                        " | 200 |         1.5\xC2\xB5s |       127.0.0.1 | GET      "
                                        "\"/api/health?token=***\"");

  // Over a minute the latency is cut to whole seconds; the error text
  // follows on its own line; a quote in the path is escaped.
  e.status = 404;
  e.latency = std::chrono::milliseconds(61500);
  e.method = "OPTIONS";
  e.path = "/a\"b";
  e.error = "boom";
  EXPECT_EQ(FormatAccessLogLine(e), std::string("[HTTP] ") + when +
                                        " | 404 |          1m1s |       127.0.0.1 | OPTIONS  "
                                        "\"/a\\\"b\"\nboom");

  // The entry still holds 404 and OPTIONS from above. The colour codes enclose the value with one
  // space on each side, so the visible columns stay where the plain line has them.
  e.color = true;
  std::string colored = FormatAccessLogLine(e);
  EXPECT_NE(colored.find("|\033[90;43m 404 \033[0m|"), std::string::npos) << colored;
  EXPECT_NE(colored.find("|\033[90;47m OPTIONS \033[0m \""), std::string::npos) << colored;
}

TEST(RouterStepsTest, GateDecisions) {
  // The two tokens differ only in the last of 64 characters, so a comparison that stopped early
  // would accept the wrong one.
  const std::string t(64, 'a');
  const std::string other = std::string(63, 'a') + "b";
  struct Case {
    std::string token, cookie, param;
    GateVerdict want;
  } cases[] = {
      {t, t, "", GateVerdict::kPass},
      {t, t, other, GateVerdict::kPass},  // the cookie is enough
      {t, "", t, GateVerdict::kPassSetCookie},
      {t, other, t, GateVerdict::kPassSetCookie},  // a wrong cookie is renewed
      {t, "", "", GateVerdict::kRefuse},
      {t, other, other, GateVerdict::kRefuse},
      {t, t.substr(0, 63), "", GateVerdict::kRefuse},  // a prefix is not the token
      {"", "", "", GateVerdict::kRefuse},              // no token configured: closed
  };
  // The all-empty row shows why the configured token needs a check of its own: an empty cookie
  // equals an empty token, and equality alone would open the gate.
  for (const Case& c : cases) {
    EXPECT_EQ(DecideGate(c.token, c.cookie, c.param), c.want) << c.cookie << " / " << c.param;
  }
  EXPECT_EQ(AccessCookie("abc"), "qel_token=abc; Path=/; HttpOnly; SameSite=Strict");
}

TEST(RouterStepsTest, ForeignWrites) {
  struct Case {
    const char* method;
    bool has_origin;
    const char* origin;
    const char* host;
    bool want;
  } cases[] = {
      {"POST", true, "http://127.0.0.1:8092", "127.0.0.1:8092", false},
      {"POST", true, "HTTP://LocalHost:8092", "localhost:8092", false},
      {"POST", true, "http://127.0.0.1:80", "127.0.0.1", false},  // default port either way
      {"DELETE", true, "http://127.0.0.1:9999", "127.0.0.1:8092", true},
      {"PUT", true, "http://localhost:8092", "127.0.0.1:8092", true},
      {"POST", true, "https://127.0.0.1:8092", "127.0.0.1:8092", true},  // this server speaks plain HTTP
      {"POST", true, "https://127.0.0.1:443", "127.0.0.1", true},
      {"POST", true, "ws://127.0.0.1:8092", "127.0.0.1:8092", true},
      {"POST", true, "http://127.0.0.1:8092/", "127.0.0.1:8092", false},
      {"POST", true, "null", "127.0.0.1:8092", true},
      {"POST", true, "", "", true},
      {"POST", false, "", "127.0.0.1:8092", false},  // no Origin: not a browser page
      {"GET", true, "http://evil.example", "127.0.0.1:8092", false},
      {"HEAD", true, "http://evil.example", "127.0.0.1:8092", false},
      {"OPTIONS", true, "http://evil.example", "127.0.0.1:8092", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsForeignWrite(c.method, c.has_origin, c.origin, c.host), c.want)
        << c.method << " " << c.origin << " " << c.host;
  }
}

TEST(RouterStepsTest, LoopbackHosts) {
  struct Case {
    const char* host;
    int local_port;
    bool want;
  } cases[] = {
      {"127.0.0.1:8092", 8092, true},
      {"localhost:8092", 8092, true},
      {"LOCALHOST:8092", 8092, true},
      {"[::1]:8092", 8092, true},
      {" 127.0.0.1:8092 ", 8092, true},
      {"127.0.0.1", 80, true},  // the default port
      {"127.0.0.1", 8092, false},
      {"127.0.0.1:8093", 8092, false},
      {"127.0.0.1:", 8092, false},
      {"127.0.0.1:80x", 80, false},
      {"127.0.0.1:999999", 8092, false},
      {"127.0.0.2:8092", 8092, false},
      {"rebound.example:8092", 8092, false},
      {"localhost.:8092", 8092, false},
      {"127.0.0.1.example:8092", 8092, false},
      {"::1:8092", 8092, false},
      {"[::1]8092", 8092, false},
      {"[::1", 8092, false},
      {"", 8092, false},
      {"localhost:1", 0, true},  // made in the process: the name alone counts
      {"rebound.example", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host, c.local_port), c.want) << c.host << " on " << c.local_port;
  }
}

TEST(RouterStepsTest, CachePolicy) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.Sub("vendor/lib-1.0/sub"));
  std::ofstream(dir.Sub("vendor/lib-1.0/lib.js")) << "x";
  // This file must exist so that /static/vendor/../js.js names a real file; its kNoCache then
  // comes from the form of the path and not from a missing file.
  std::ofstream(dir.Sub("js.js")) << "x";
  FileTree assets = FileTree::OnDisk(dir.path());

  struct Case {
    const char* path;
    CachePolicy want;
  } cases[] = {
      {"/static/vendor/lib-1.0/lib.js", CachePolicy::kVendor},
      {"/static/vendor/lib-1.0/missing.js", CachePolicy::kNoCache},
      {"/static/vendor/lib-1.0/sub", CachePolicy::kNoCache},  // a folder
      {"/static/vendor/lib-1.0/lib.js/", CachePolicy::kNoCache},
      {"/static/vendor/../js.js", CachePolicy::kNoCache},
      {"/static/vendor//lib-1.0/lib.js", CachePolicy::kNoCache},
      {"/static/js.js", CachePolicy::kNoCache},
      {"/", CachePolicy::kNoCache},
      {"/settings", CachePolicy::kNoCache},
      {"/settings/", CachePolicy::kNone},
      {"/api/health", CachePolicy::kNone},
      {"/attachments/2026/a.png", CachePolicy::kNone},
      {"/static", CachePolicy::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideCachePolicy(c.path, assets), c.want) << c.path;
}

TEST(RouterStepsTest, CompressionDecisions) {
  struct Accept {
    const char* header;
    bool want;
  } accepts[] = {
      {"gzip", true}, {"deflate, gzip;q=0.5", true}, {"GZIP", true},           {"*", true},          {"br", false},
      {"", false},    {"gzip;q=0", false},           {"gzip; q=0.000", false}, {"x-gzipped", false},
  };
  for (const Accept& a : accepts) EXPECT_EQ(AcceptsGzip(a.header), a.want) << a.header;

  // Extensions match without regard to case, so app.CSS is compressed and logo.PNG is not. Below
  // /api/ the extension plays no part, which is why doc.md is refused there.
  struct Path {
    const char* path;
    bool want;
  } paths[] = {
      {"/", true},
      {"/static/js/app.js", true},
      {"/static/css/app.CSS", true},
      {"/api", true},  // only what lies below /api/ is the API
      {"/api/health", false},
      {"/api/doc.md", false},
      {"/attachments/2026/a.txt", false},
      {"/static/fonts/a.woff2", false},
      {"/static/img/logo.PNG", false},
      {"/static/vendor/x.wasm", false},
      {"/static/x.tar.gz", false},
      {"/static/a.png/readme", true},  // the extension is the last element's
  };
  for (const Path& p : paths) EXPECT_EQ(CompressiblePath(p.path), p.want) << p.path;
}

TEST(RouterStepsTest, GzipRoundTrip) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "body { color: red; } ";
  std::string packed = GzipCompress(data);
  // A gzip stream has at least a 10-byte header and an 8-byte trailer. ASSERT ends the test on
  // anything shorter, before the bytes are indexed.
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_LT(packed.size(), data.size() / 10);

  std::string out(data.size() + 16, '\0');
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept only the gzip wrapper, so a
  // bare zlib stream would fail here.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Input and output room are given whole, so one call has to finish. Z_STREAM_END also means that
  // the checksum and length in the trailer matched.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, data);
}

// /api/health is exempt as one exact path and /api/setup/ as a prefix, whose closing slash keeps
// /api/setup and /api/setupx/open guarded.
TEST(RouterStepsTest, VaultGuardDecisions) {
  EXPECT_TRUE(ExemptFromVaultGuards("/api/health"));
  EXPECT_TRUE(ExemptFromVaultGuards("/api/setup/open"));
  EXPECT_FALSE(ExemptFromVaultGuards("/api/setup"));
  EXPECT_FALSE(ExemptFromVaultGuards("/api/setupx/open"));
  EXPECT_FALSE(ExemptFromVaultGuards("/api/health/"));

  struct Case {
    const char* method;
    const char* path;
    const char* header;
    bool want;
  } cases[] = {
      {"POST", "/api/doc", "", false},  // pages without the header pass
      {"POST", "/api/doc", "cur", false},        {"POST", "/api/doc", "old", true},
      {"DELETE", "/api/doc", "old", true},       {"GET", "/api/doc", "old", false},
      {"HEAD", "/api/doc", "old", false},        {"OPTIONS", "/api/doc", "old", false},
      {"POST", "/api/setup/open", "old", false}, {"POST", "/api/health", "old", false},
      {"POST", "/api/setup", "old", true},
  };
  // The last argument, "cur", is the current token. A write is stale when its header is neither
  // empty nor equal to that, unless the method only reads or the path is exempt.
  for (const Case& c : cases) {
    EXPECT_EQ(IsStaleWrite(c.method, c.path, c.header, "cur"), c.want) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace qel
