// Test helpers: small PDF files built from object bodies, and the fixtures.
#ifndef QEL_PDFREADER_PDF_TEST_SUPPORT_H_
#define QEL_PDFREADER_PDF_TEST_SUPPORT_H_

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace qel::pdf::testing {

// Objects 1..n with a classic cross-reference table; `trailer` goes inside
// the trailer dictionary after /Size.
inline std::string BuildPdf(const std::vector<std::string>& objs, const std::string& trailer = "/Root 1 0 R") {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " " + trailer + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string StreamObj(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

inline std::string Deflate(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(n);
  return out;
}

// One page whose content stream is `content`; `fonts` are the bodies of
// the font objects, named F1, F2 ... in the page's resources (objects 5 on).
inline std::string OnePage(const std::string& content, const std::vector<std::string>& fonts = {}) {
  std::string res = "<< /Font << ";
  for (size_t i = 0; i < fonts.size(); ++i) {
    res += "/F" + std::to_string(i + 1) + " " + std::to_string(5 + i) + " 0 R ";
  }
  res += ">> >>";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Resources " + res + " /Contents 4 0 R >>",
      StreamObj("", content),
  };
  for (const auto& f : fonts) objs.push_back(f);
  return BuildPdf(objs);
}

inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/src/pdfreader/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The words of a text in order, with whitespace dropped (plain text follows
// the content stream and adds no spaces where the file has none), the
// ligatures spelt out and hyphens dropped (pdftotext does both, and joins
// words hyphenated at a line end).
inline std::string Squeezed(const std::string& s) {
  static const char* ligatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(std::string_view(s).substr(i), &len);
    if (r >= 0xFB00 && r <= 0xFB04) {
      out += ligatures[r - 0xFB00];
    } else if (!utf8::IsSpace(r) && r != '\f' && r != '-' && r != 0xAD) {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace qel::pdf::testing

#endif  // QEL_PDFREADER_PDF_TEST_SUPPORT_H_
