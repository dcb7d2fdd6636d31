#include "cmd/desktop/loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The notice names what is missing, and only that, in the language asked
// for; what it offers instead is the server and its printed address, which
// carries the token (never a bare address, which is refused).
TEST(MissingRuntimeNoticeTest, NamesWhatIsMissingInTheLanguageAskedFor) {
  DesktopMissing no_display;
  no_display.display = true;
  DesktopMissing unreachable = no_display;
  unreachable.display_name = ":9";
  DesktopMissing no_webkit;
  no_webkit.library = "libwebkit2gtk-4.1.so.0: cannot open shared object file";
  DesktopMissing no_module;
  no_module.module = true;
  DesktopMissing both = no_webkit;
  both.display = true;
  const struct {
    const char* name;
    DesktopMissing missing;
    std::string locale;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {"no display, zh", no_display, "zh-CN", {"没有设置 DISPLAY"}, {"WebKitGTK", "apt install"}},
      {"no display, en", no_display, "en-US", {"the DISPLAY environment variable is not set"}, {"WebKitGTK"}},
      {"unreachable, en", unreachable, "en-US", {"the display :9 cannot be reached"}, {"not set", "WebKitGTK"}},
      {"no WebKitGTK, zh", no_webkit, "zh-CN", {"WebKitGTK 运行库", "cannot open shared", "apt install"}, {"DISPLAY"}},
      {"no WebKitGTK, en", no_webkit, "en-US", {"the WebKitGTK library", "install libwebkit2gtk-4.1-0"}, {"DISPLAY"}},
      {"no module, en", no_module, "en-US", {"qel-desktop.so is missing"}, {"apt install", "DISPLAY"}},
      {"both, en", both, "en-US", {"DISPLAY environment variable", "WebKitGTK library"}, {}},
  };
  for (const auto& c : cases) {
    const std::string notice = MissingRuntimeNotice(c.missing, c.locale);
    for (const std::string& part : c.has) EXPECT_TRUE(Has(notice, part)) << c.name << ": " << notice;
    for (const std::string& part : c.lacks) EXPECT_FALSE(Has(notice, part)) << c.name << " has " << part;
    EXPECT_TRUE(Has(notice, "qel server")) << c.name;
    EXPECT_TRUE(Has(notice, "http://127.0.0.1:8092/?token=")) << c.name;
    EXPECT_FALSE(Has(notice, "localhost")) << c.name;
    // One language: Chinese texts carry no English sentence, and back.
    EXPECT_EQ(Has(notice, "。"), c.locale == "zh-CN") << c.name;
  }
}

}  // namespace
}  // namespace qel
