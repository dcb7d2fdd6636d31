// The order of the folders of src/ (README.md, "Layout"): a file includes
// only files of its own folder and of folders below it, so that no folder
// leans on one that leans on it back. The wings of src/service/ and the
// parts of src/cmd/ count as folders of their own. Tests are held to the
// order too: a test that drives a lower folder through a higher one sits
// in the higher one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qel {
namespace {

namespace fs = std::filesystem;

// The order, lowest first. Folders of one rank do not include each other.
// A folder missing here fails the test until it is given its place.
constexpr std::string_view kLayers[][3] = {
    {"common"},
    {"localize", "pdfreader"},
    {"tools"},  // the build's tools (the catalogue's packer reads localize)
    {"models"},
    {"service/ai"},  // the model clients
    {"service/vault"},
    {"service/documents"},
    {"service/assets"},  // the library items, stickies, history
    {"service/search"},
    {"service/assistant", "service/report", "service/import"},
    {"service"},  // the few files of service/ itself
    {"controller"},
    {"router"},
    {"cmd"},
    {"cmd/desktop"},
    {"."},  // the entries, src/main*.cpp
};

// The folder a path below src/ counts in.
std::string FolderOf(std::string_view rel) {
  const size_t first = rel.find('/');
  if (first == std::string_view::npos) return ".";
  const std::string_view top = rel.substr(0, first);
  const size_t second = rel.find('/', first + 1);
  if ((top == "service" || top == "cmd") && second != std::string_view::npos) return std::string(rel.substr(0, second));
  return std::string(top);
}

std::optional<int> RankOf(std::string_view folder) {
  for (int rank = 0; rank < static_cast<int>(std::size(kLayers)); ++rank) {
    for (std::string_view f : kLayers[rank]) {
      if (f == folder) return rank;
    }
  }
  return std::nullopt;
}

// Empty when `from` may include `to` (both paths below src/), else why not.
std::string Refusal(std::string_view from, std::string_view to) {
  const std::string a = FolderOf(from), b = FolderOf(to);
  if (a == b) return "";
  const std::optional<int> ra = RankOf(a), rb = RankOf(b);
  if (!ra) return "folder " + a + " has no place in the order";
  if (!rb) return "folder " + b + " has no place in the order";
  if (*rb < *ra) return "";
  return *rb == *ra ? a + " and " + b + " are side by side" : b + " sits above " + a;
}

// The quoted includes of a source text, line by line.
std::vector<std::string> QuotedIncludes(const std::string& text) {
  static const std::regex kInclude(R"re([ \t]*#[ \t]*include[ \t]*"([^"]+)".*)re");
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, kInclude)) out.push_back(m[1]);
  }
  return out;
}

TEST(LayeringTest, TheRuleOfTheOrder) {
  EXPECT_EQ(FolderOf("service/search/graph.cpp"), "service/search");
  EXPECT_EQ(FolderOf("service/input_fuzz_test.cpp"), "service");
  EXPECT_EQ(FolderOf("cmd/desktop/window_gtk.cpp"), "cmd/desktop");
  EXPECT_EQ(FolderOf("cmd/root.cpp"), "cmd");
  EXPECT_EQ(FolderOf("models/db.h"), "models");
  EXPECT_EQ(FolderOf("main.cpp"), ".");
  EXPECT_EQ(Refusal("service/search/graph.cpp", "service/search/vectorcache.h"), "");
  EXPECT_EQ(Refusal("service/search/graph.cpp", "service/documents/document.h"), "");
  EXPECT_EQ(Refusal("controller/sticky.cpp", "common/error.h"), "");
  EXPECT_EQ(Refusal("service/documents/docmeta.cpp", "service/search/chunkindex.h"),
            "service/search sits above service/documents");
  EXPECT_EQ(Refusal("service/report/report.cpp", "service/assistant/chat.h"),
            "service/report and service/assistant are side by side");
  EXPECT_EQ(Refusal("service/assets/sticky_test.cpp", "controller/sticky.h"), "controller sits above service/assets");
  EXPECT_EQ(Refusal("common/a.cpp", "common/b.h"), "");
  EXPECT_EQ(Refusal("newfolder/a.cpp", "common/b.h"), "folder newfolder has no place in the order");
  EXPECT_EQ(QuotedIncludes("#include \"a/b.h\"\n  # include \"c.h\"\n#include <d.h>\n// #include \"e.h\"\nx\n"),
            (std::vector<std::string>{"a/b.h", "c.h"}));
}

TEST(LayeringTest, EveryIncludeFollowsTheOrderOfTheFolders) {
  const fs::path root = fs::path(QEL_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  size_t scanned = 0, checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
    const std::string from = fs::relative(p, root).generic_string();
    std::ifstream in(p, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++scanned;
    for (const std::string& to : QuotedIncludes(text)) {
      if (!fs::is_regular_file(root / to)) continue;  // a library's header
      ++checked;
      const std::string why = Refusal(from, to);
      EXPECT_EQ(why, "") << from << " includes " << to;
    }
  }
  EXPECT_GT(scanned, 500u);
  EXPECT_GT(checked, 2000u);
}

}  // namespace
}  // namespace qel
