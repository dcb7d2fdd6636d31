// For tests only: small .docx files made in the test, part by part, as Word
// writes them (namespace prefixes declared, parts at their usual names).
//
//   DocxFixture f;
//   f.body = P(R("Hello"));
//   std::string bytes = f.Build();
#ifndef QEL_SERVICE_IMPORT_DOCX_TEST_SUPPORT_H_
#define QEL_SERVICE_IMPORT_DOCX_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include "common/zip_test_support.h"

namespace qel::docx_test {

inline constexpr char kNamespaces[] =
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")"
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")"
    R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
    R"( xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office")";

// The main part around `body` (the content of w:body).
inline std::string DocumentXml(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\n<w:document" + kNamespaces +
         "><w:body>" + body + "<w:sectPr/></w:body></w:document>";
}

// A paragraph: properties (the content of w:pPr) and its content.
inline std::string P(const std::string& content, const std::string& props = "") {
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + content + "</w:p>";
}
// A run of text with run properties (the content of w:rPr).
inline std::string R(const std::string& text, const std::string& props = "") {
  return "<w:r>" + (props.empty() ? "" : "<w:rPr>" + props + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
// A list item's properties.
inline std::string Num(int num_id, int ilvl) {
  return "<w:numPr><w:ilvl w:val=\"" + std::to_string(ilvl) + "\"/><w:numId w:val=\"" + std::to_string(num_id) +
         "\"/></w:numPr>";
}
// A DrawingML picture of relationship `rel`.
inline std::string Picture(const std::string& rel) {
  return "<w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"" + rel +
         "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}
// A table of rows, each a list of cells (the content of w:tc).
inline std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<w:tbl><w:tblPr/><w:tblGrid/>";
  for (const auto& row : rows) {
    out += "<w:tr>";
    for (const std::string& cell : row) out += "<w:tc>" + cell + "</w:tc>";
    out += "</w:tr>";
  }
  return out + "</w:tbl>";
}

// One abstract numbering definition per entry of `lists`, each with its
// levels as (numFmt, lvlText, start), used by numbering id index + 1.
struct DocxLevel {
  std::string fmt;
  std::string text;
  int start = 1;
};
inline std::string NumberingXml(const std::vector<std::vector<DocxLevel>>& lists) {
  std::string out = std::string("<w:numbering") + kNamespaces + ">";
  for (size_t i = 0; i < lists.size(); ++i) {
    out += "<w:abstractNum w:abstractNumId=\"" + std::to_string(i) + "\">";
    for (size_t l = 0; l < lists[i].size(); ++l) {
      const DocxLevel& lv = lists[i][l];
      out += "<w:lvl w:ilvl=\"" + std::to_string(l) + "\"><w:start w:val=\"" + std::to_string(lv.start) +
             "\"/><w:numFmt w:val=\"" + lv.fmt + "\"/><w:lvlText w:val=\"" + lv.text + "\"/></w:lvl>";
    }
    out += "</w:abstractNum>";
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    out += "<w:num w:numId=\"" + std::to_string(i + 1) + "\"><w:abstractNumId w:val=\"" + std::to_string(i) +
           "\"/></w:num>";
  }
  return out + "</w:numbering>";
}

struct DocxFixture {
  std::string body;       // the content of w:body
  std::string numbering;  // the whole part; none when empty
  std::string styles;     // the whole part; none when empty
  std::string rels;       // Relationship elements
  std::vector<ZipEntrySpec> media;  // further parts (word/media/..., anything)
  bool deflate = true;

  std::string Build() const {
    std::vector<ZipEntrySpec> entries = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)",
         deflate},
        {"word/document.xml", DocumentXml(body), deflate},
        {"word/_rels/document.xml.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
             rels + "</Relationships>",
         deflate},
    };
    if (!numbering.empty()) entries.push_back({"word/numbering.xml", numbering, deflate});
    if (!styles.empty()) entries.push_back({"word/styles.xml", styles, deflate});
    for (const ZipEntrySpec& m : media) entries.push_back(m);
    return MakeZip(entries);
  }
};

// A relationship element.
inline std::string Rel(const std::string& id, const std::string& target, bool external = false) {
  return "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"" +
         (external ? " TargetMode=\"External\"" : "") + "/>";
}

}  // namespace qel::docx_test

#endif  // QEL_SERVICE_IMPORT_DOCX_TEST_SUPPORT_H_
