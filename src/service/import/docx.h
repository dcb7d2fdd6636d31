// The Word (.docx) reader: a ZIP archive of XML parts read into the small
// model that the Markdown rendering needs (service/import/docx_markdown.h):
// the body as paragraphs and tables, the relationships that resolve links
// and pictures, the list numbering and the heading styles. Paragraph text
// keeps direct bold, italic, colour and highlight, line breaks and tabs,
// external links, pictures and the references of footnotes and endnotes,
// whose own text is read from their parts; the page headers and footers
// that hold text and the comments are counted (the import names them as
// left out); everything else (character styles, fonts, field codes) is
// passed over.
//
// Elements and attributes are matched by local name. The body is read as a
// token stream in one pass (common/xml_tokens.h); parts come through the
// bounded archive reader (common/zip_reader.h).
#ifndef QEL_SERVICE_IMPORT_DOCX_H_
#define QEL_SERVICE_IMPORT_DOCX_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/zip_reader.h"

namespace qel {

class XmlTokenReader;
struct XmlToken;

inline constexpr size_t kMaxDocxPart = size_t{50} << 20;  // 50 MiB

// One piece of a paragraph.
struct docxInline {
  enum Kind { kText = 0, kPicture = 1, kBreak = 2, kNote = 3 };
  int kind = kText;
  std::string text;
  bool bold = false;
  bool italic = false;
  std::string color;      // "#RRGGBB" (upper case) or empty
  std::string highlight;  // the same form, or empty
  std::string link;       // the external target of the enclosing hyperlink
  std::string imgRel;     // a picture's relationship id
  std::string noteID;     // a note reference's note id
  bool endnote = false;   // ... of an endnote, else of a footnote
};

struct docxPara {
  int heading = 0;  // 0 body text, else 1-6
  int numID = -1;   // the numbering id; -1: no list item
  int ilvl = 0;     // list level 0-8
  std::vector<docxInline> inlines;
};

struct docxCell {
  std::vector<docxPara> paras;
  int span = 1;         // grid columns covered, 1-64
  int vmerge = 0;       // 0 none, 1 first cell of a vertical merge, 2 continuation
  bool padded = false;  // stands for a column covered by the previous cell's span
};

struct docxTable {
  std::vector<std::vector<docxCell>> rows;
};

// Exactly one of the two.
struct docxBlock {
  std::optional<docxPara> para;
  std::optional<docxTable> table;
};

struct docxLvl {
  std::string numFmt;
  std::string lvlText;  // with the placeholders %1 ... %9
  int start = 1;
};

struct docxRel {
  std::string target;  // as written in the file
  bool external = false;
};

using docxNumbering = std::map<int, std::map<int, docxLvl>>;  // numbering id -> level -> definition

// The list numbering a paragraph style gives its paragraphs (Word's own
// "List Bullet" and "List Number" styles number this way).
struct docxStyleNum {
  int numID = 0;  // 0: the style takes its paragraphs out of numbering
  int ilvl = 0;
};

struct docxDoc {
  std::vector<docxBlock> blocks;
  // The relationships of the main part by id; those of the notes' parts
  // under their part's prefix ("footnotes.xml#rId3"), which their pictures
  // and links carry.
  std::map<std::string, docxRel> rels;
  docxNumbering numLvls;
  std::map<std::string, int> styleHeading;  // style id -> heading level 1-6
  std::map<std::string, docxStyleNum> styleNum;  // paragraph style id -> its numbering
  // The footnotes and endnotes by id, their paragraphs in order (those of
  // a table inside a note folded in); Word's separator notes left out.
  std::map<std::string, std::vector<docxPara>> footnotes;
  std::map<std::string, std::vector<docxPara>> endnotes;
  // What the import leaves out: the parts of the page headers and footers
  // the body's sections name that hold text (archive part names, in order
  // of first use), and the comments anchored in the body.
  std::vector<std::string> headerParts;
  std::vector<std::string> footerParts;
  int comments = 0;
  std::shared_ptr<ZipReader> zr;            // for the pictures, read on demand
  // What ended the walk of the body early (the blocks before it are kept):
  // malformed XML, a bound, ErrXmlDoctype; ok when it was read to its end.
  Error bodyStopped;
  bool bodyCut = false;  // the main part was longer than kMaxDocxPart and was cut there

  // The bytes of the archive part a picture's relationship target names,
  // at most `cap` bytes: relative to word/ ("media/a.png", "../x.png"), or
  // from the archive root when it begins with "/" ("/word/media/a.png").
  // "media part %q not found" with the cleaned name when it is missing.
  Result<std::string> mediaBytes(std::string_view target, size_t cap) const;
};

// Reads a .docx file. The bytes must outlive the model (its archive reads
// pictures from them). Errors: "不是有效的 .docx 文件（无法作为 zip 打开）",
// "不是有效的 .docx 文件（缺少 word/document.xml）", "解析 .docx 失败：%v" (an
// archive of too many entries among them). A damaged relationships,
// numbering or styles part costs only its table; a body that breaks off
// keeps the blocks before the break (both logged, and the latter told in
// bodyStopped). With `cancel`, a reading it ends fails with its error.
Result<docxDoc> parseDocx(std::string_view bytes, const Context* cancel = nullptr);

// The part `name` of the archive, at most 50 MiB (a longer part is cut
// there); nothing when it is missing or cannot be read.
std::optional<std::string> readZipPart(ZipReader& zr, std::string_view name);

// The tables of the three small parts; nothing, or a damaged part, gives an
// empty table.
std::map<std::string, docxRel> parseDocxRels(const std::optional<std::string>& part);
docxNumbering parseDocxNumbering(const std::optional<std::string>& part);
// The heading styles; with `numbering`, also the numbering of the styles
// that have one.
std::map<std::string, int> parseDocxStyles(const std::optional<std::string>& part,
                                           std::map<std::string, docxStyleNum>* numbering = nullptr);

// Walks the main part into doc.blocks (paragraphs and tables, also those
// inside wrappers such as content controls), with doc's relationships and
// heading styles; what stopped it early goes to doc.bodyStopped. The
// header and footer references it meets are kept by relationship id in
// `sections` when given.
void parseBody(docxDoc& doc, std::string_view xml, const Context* cancel = nullptr,
               std::vector<std::pair<std::string, bool>>* sections = nullptr);

// Reads the notes of a footnotes.xml (or, with `endnotes`, an endnotes.xml)
// into doc.footnotes (doc.endnotes); relationship ids inside them are looked
// up, and kept, under `rel_prefix`. A part that breaks off keeps the notes
// read before (logged).
void parseDocxNotes(docxDoc& doc, std::string_view xml, bool endnotes, const std::string& rel_prefix);

// The note a reference names, or null when the notes have none of its id.
const std::vector<docxPara>* docxNoteOf(const docxDoc& doc, const docxInline& ref);

// True when the paragraph holds a picture, text that is not blank (breaks
// and tabs alone are no content) or a reference to a note that has some.
bool docxParaHasContent(const docxDoc& doc, const docxPara& p);

// "#" and the six hex digits in upper case, when the trimmed value is
// exactly six hex digits; else empty ("auto").
std::string docxColorHex(std::string_view value);
// docxColorHex, kept only when one of red, green and blue exceeds 0x33.
std::string docxFontColor(std::string_view value);
// A toggle property: on unless its "val" is "0", "off", "none" or "false"
// (any case).
bool xmlToggleOn(const XmlToken& element);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_DOCX_H_
