// The PDF import on files that real programs made (src/pdfreader/testdata/
// make_import_fixtures.sh): the Markdown is the committed one (read by eye
// once; QEL_UPDATE_FIXTURES=1 writes it again), and its words come in the
// order poppler's pdftotext reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "pdfreader/pdf_test_support.h"
#include "service/import/pdf.h"

namespace qel {
namespace {

using pdf::testing::Fixture;
using pdf::testing::Squeezed;

// The Markdown's text without its markers: headings' "#", bullets, escapes
// and the hard breaks; pictures left out.
std::string PdfUnmarked(const std::string& line) {
  std::string t = line;
  if (t.starts_with("![](")) return "";
  while (t.starts_with("#")) t.erase(0, 1);
  if (t.starts_with("- ")) t.erase(0, 2);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && std::string("<&#>`*+-").find(t[i + 1]) != std::string::npos) continue;
    out += t[i];
  }
  return out;
}

TEST(PdfImportFixtureTest, MarkdownAndWordOrder) {
  struct Case {
    const char* name;
    int pictures;
    // Lines that pdftotext reads elsewhere; -1 where its order is not the
    // reading order: it pulls Latin runs out of mixed Chinese lines, and
    // reads LibreOffice's balanced two-column section across the columns.
    int elsewhere;
  } cases[] = {
      {"chrome-zh", 0, 0},      {"chrome-en", 0, 0}, {"chrome-mixed", 0, -1}, {"chrome-columns", 0, 0},
      {"writer-report", 0, -1}, {"tounicode", 0, 0}, {"logo", 1, 0},         {"scan", 2, 0},
      {"aes256", 0, 0},         {"broken-xref", 1, 0},
  };
  const bool update = std::getenv("QEL_UPDATE_FIXTURES") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Fixture(std::string("import/") + c.name + ".pdf");
    ASSERT_FALSE(bytes.empty());
    Result<std::vector<pdfPageMD>> text = extractPDFTextResilient(bytes);
    ASSERT_TRUE(text.ok()) << text.error().message();
    pdfPictures pics = extractPDFImages(bytes);
    EXPECT_EQ(static_cast<int>(pics.pictures.size()), c.pictures);
    std::map<int, std::vector<std::string>> table;
    for (size_t i = 0; i < pics.pictures.size(); ++i) {
      table[pics.pictures[i].page].push_back("pic-" + std::to_string(i + 1));
    }
    const std::string md = buildPDFMarkdown(std::string(c.name) + ".pdf", *text, table);
    const std::string mdPath = std::string(QEL_SOURCE_DIR) + "/src/pdfreader/testdata/import/" + c.name + ".md";
    if (update) std::ofstream(mdPath, std::ios::binary) << md;
    EXPECT_EQ(md, Fixture(std::string("import/") + c.name + ".md"));

    // Each line of the Markdown (the title aside) is found in pdftotext's
    // text, after the line before it.
    if (c.elsewhere < 0) continue;
    const std::string want = Squeezed(Fixture(std::string("import/") + c.name + ".txt"));
    size_t at = 0, start = md.find('\n') + 1;
    int elsewhere = 0;
    while (start < md.size()) {
      size_t end = md.find('\n', start);
      if (end == std::string::npos) end = md.size();
      const std::string line = Squeezed(PdfUnmarked(md.substr(start, end - start)));
      start = end + 1;
      if (line.empty()) continue;
      size_t found = want.find(line, at);
      if (found == std::string::npos) {
        found = want.find(line);
        ++elsewhere;
      }
      EXPECT_NE(found, std::string::npos) << "not found: " << line;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(elsewhere, c.elsewhere);
  }
}

}  // namespace
}  // namespace qel
