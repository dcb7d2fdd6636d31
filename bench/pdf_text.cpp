// pdf_text FILE: every page's plain text to standard output, pages separated
// by a form feed. A file the reader refuses (encrypted as the reader cannot
// read, or with a cross-reference it cannot follow) is read as the import
// route reads it: from the plain copy qpdf writes with the empty password.
// A file it cannot read ends it with exit status 1 and one line on
// standard error.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "common/fileio.h"
#include "pdfreader/pdf.h"
#include "service/import/pdf_processor.h"

using namespace qel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pdf_text FILE\n");
    return 2;
  }
  Result<std::string> data = ReadFile(argv[1], size_t{1} << 31);
  if (!data.ok()) {
    std::fprintf(stderr, "pdf_text: %s\n", data.error().message().c_str());
    return 1;
  }
  Result<std::unique_ptr<pdf::Reader>> r = pdf::NewReader(*data);
  std::optional<std::string> resaved;
  if (!r.ok() && r.error().id().empty() && (resaved = decryptEmptyPasswordPDF(*data))) {
    if (Result<std::unique_ptr<pdf::Reader>> again = pdf::NewReader(*resaved); again.ok()) r = std::move(again);
  }
  if (!r.ok()) {
    std::fprintf(stderr, "pdf_text: %s: %s\n", argv[1], r.error().message().c_str());
    return 1;
  }
  std::string out;
  try {
    int64_t n = std::min<int64_t>((*r)->NumPage(), pdf::kMaxPages);
    for (int64_t i = 1; i <= n; ++i) {
      if (i > 1) out += '\f';
      Result<std::string> t = (*r)->Page(i).GetPlainText();
      if (!t.ok()) {
        std::fprintf(stderr, "pdf_text: %s: page %lld: %s\n", argv[1], static_cast<long long>(i),
                     t.error().message().c_str());
        return 1;
      }
      out += *t;
    }
  } catch (const pdf::Abort& a) {
    std::fprintf(stderr, "pdf_text: %s: %s\n", argv[1], a.what());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
