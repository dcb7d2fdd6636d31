// docx_md FILE: a Word file's Markdown, as the import renders it, to
// standard output; pictures are written as references to their archive
// parts and not stored. A file it cannot read ends it with exit status 1
// and one line on standard error.
#include <cstdio>
#include <string>

#include "common/fileio.h"
#include "service/import/docx.h"
#include "service/import/docx_markdown.h"

using namespace qel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: docx_md FILE\n");
    return 2;
  }
  Result<std::string> data = ReadFile(argv[1], size_t{1} << 31);
  if (!data.ok()) {
    std::fprintf(stderr, "docx_md: %s\n", data.error().message().c_str());
    return 1;
  }
  Result<docxDoc> doc = parseDocx(*data);
  if (!doc.ok()) {
    std::fprintf(stderr, "docx_md: %s: %s\n", argv[1], doc.error().message().c_str());
    return 1;
  }
  const std::string text = docxMarkdown(argv[1], *doc, [&](const std::string& rel) -> std::optional<std::string> {
    auto it = doc->rels.find(rel);
    if (it == doc->rels.end()) return std::nullopt;
    return it->second.target;
  });
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
