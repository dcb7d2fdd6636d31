/*
 * Pins down how the desktop window sorts addresses: reading the scheme out of a URL, and deciding
 * what becomes of a navigation. Each test runs a table of inputs through one function and compares
 * every answer with the expected one, without building a window.
 */
#include "cmd/desktop/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

TEST(DesktopLinksTest, URLScheme) {
  struct Case {
    std::string url, scheme;
  };
  const std::vector<Case> cases = {
      {"https://example.org", "https"},
      {"HTTPS://example.org:8443/a%20b?q#f", "https"},
      {"http://user:pw@[::1]:80/", "http"},
      {"mailto:a@example.org?subject=Hi", "mailto"},
      {"file:///etc/passwd", "file"},
      {"web+app.x-1:thing", "web+app.x-1"},
      {"http:/one-slash", ""},
      {"http://", ""},
      {"http://:80/", ""},
      {"http://host:8o/", ""},
      {"http://[::1/", ""},
      {"https://a b", ""},
      {"https://a\tb", ""},
      {"https://a/\x7f", ""},
      {"https://a/%zz", ""},
      {"https://a/%4", ""},
      {"1http://a", ""},
      {":nothing", ""},
      {"/relative/path", ""},
      {"-flag", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(URLScheme(c.url), c.scheme) << c.url;
  EXPECT_TRUE(IsExternalURL("mailto:x@y"));
  // The scheme itself is well formed here, so the answer is false only because ftp is not one of
  // the three schemes handed on.
  EXPECT_FALSE(IsExternalURL("ftp://example.org"));
}

TEST(DesktopLinksTest, NavigationsOfTheWindow) {
  const std::string origin = "http://127.0.0.1:8123";
  using V = NavigationVerdict;
  struct Case {
    std::string uri;
    bool gesture;
    V verdict;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123/?token=abc", false, V::kStay},
      {"http://127.0.0.1:8123", false, V::kStay},
      {"http://127.0.0.1:8123#x", false, V::kStay},
      {"http://127.0.0.1:8123/settings", true, V::kStay},
      {"blob:http://127.0.0.1:8123/5f0e", false, V::kStay},
      {"about:blank", false, V::kStay},
      {"about:srcdoc", false, V::kStay},
      // Another port or host of the same machine is another origin.
      {"http://127.0.0.1:81234/", true, V::kExternal},
      {"http://127.0.0.1:8124/", true, V::kExternal},
      {"http://localhost:8123/", true, V::kExternal},
      {"https://example.org/", true, V::kExternal},
      {"mailto:a@example.org", true, V::kExternal},
      // Without the user's click nothing leaves, and other schemes never do.
      {"https://example.org/", false, V::kRefuse},
      {"blob:https://example.org/5f0e", true, V::kRefuse},
      {"data:text/html,<p>x</p>", true, V::kRefuse},
      {"file:///etc/passwd", true, V::kRefuse},
      {"javascript:alert(1)", true, V::kRefuse},
      {"about:config", true, V::kRefuse},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyNavigation(c.uri, origin, c.gesture), c.verdict) << c.uri;
}

}  // namespace
}  // namespace qel
