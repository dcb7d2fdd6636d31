// The PDF text reader: opens a PDF file (classic cross-reference tables or
// cross-reference streams, object streams, the Standard security handler)
// and reads its pages as positioned text, rows, columns or plain text.
//
// A Reader works on bytes the caller keeps alive for as long as the Reader
// and every Value, Page and Font taken from it are used. Opening returns an
// error value; faults met later (a damaged object, an unsupported filter, a
// broken content stream) raise pdf::Abort, which the page-level readers
// (GetTextByRow, GetTextByColumn, GetPlainText) turn into errors.
#ifndef QEL_PDFREADER_PDF_H_
#define QEL_PDFREADER_PDF_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "pdfreader/object.h"

namespace qel::pdf {

class Reader;
struct cmap;
struct cidDecoder;
struct fontProgram;

enum ValueKind { Null = 0, Bool, Integer, Real, String, Name, Dict, Array, Stream };

// A handle on one PDF object. Accessors never fail; indirect references are
// resolved on every access.
class Value {
 public:
  Value() = default;
  Value(const pdf::Reader* r, objptr ptr, object data) : r_(r), ptr_(ptr), data_(std::move(data)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(data_.v); }
  ValueKind Kind() const;
  bool Bool() const;
  int64_t Int64() const;
  double Float64() const;
  std::string RawString() const;
  std::string Text() const;
  std::string TextFromUTF16() const;
  std::string Name() const;
  Value Key(std::string_view key) const;
  std::optional<std::vector<std::string>> Keys() const;
  Value Index(int64_t i) const;
  int64_t Len() const;
  std::string String() const;
  // The decoded data of a stream, or of an array of streams read as one.
  Source Reader() const;

  // The object as stored (a reference stays a reference).
  const object& raw() const { return data_; }
  const object* rawKey(std::string_view key) const;
  const pdf::Reader* reader() const { return r_; }
  objptr ptr() const { return ptr_; }

 private:
  const pdf::Reader* r_ = nullptr;
  objptr ptr_;
  object data_;
};

// The text form of an object, used in failure texts.
std::string objectString(const object& x);
// The kind of an object as failure texts name it.
std::string kindName(const object& x);
// A PDF text string (UTF-16 with its mark, else PDFDocEncoding) as UTF-8.
std::string textString(std::string_view s);
// PDFDocEncoding text as UTF-8; *ok false when a byte has no character.
std::string pdfDocDecode(std::string_view s, bool* ok);

// Text decoding of a font: the bytes as they are, a 256-entry byte table
// (the font's encoding: a named one, the font program's own or the
// standard one, with its "Differences"), a ToUnicode map, or the codes of a
// composite font (cidDecoder, pdfreader/cmap.h). A map decides the codes it
// maps; the codes it leaves out are decoded by the font's encoding
// (`rest`: `codes` as a byte table, or the bytes as they are), or give
// U+FFFD where the map is the encoding itself.
struct TextEncoding {
  enum Kind { nop, table, charmap, composite } kind = nop;
  std::shared_ptr<const std::u32string> codes;                   // 256 entries, kind table; kind charmap: `rest` table
  std::shared_ptr<const cmap> cm;                                // kind charmap
  enum Rest { replacement, bytes, byTable } rest = replacement;  // kind charmap: unmapped codes
  std::shared_ptr<const cidDecoder> cid;                         // kind composite
  std::string Decode(std::string_view raw) const;
  // The length of the code at the start of s (not empty): by the composite
  // font's CMap, the ToUnicode map's code space (1 where it holds none), or
  // 2 for a font with CID widths and 1 for any other.
  size_t CodeLength(std::string_view s, bool cidFont) const;
  // The CID of a code, for the widths of a composite font: the code's own
  // value where the font's CMap is not known.
  int64_t Cid(std::string_view code) const;
};

struct cidWidthRange {
  int64_t lo = 0, hi = 0;
  double w = 0;
};
struct cidWidths {
  double dw = 1000;
  std::map<int64_t, double> single;
  std::vector<cidWidthRange> ranges;
  double lookup(int64_t code) const;
};

struct xref {
  objptr ptr;
  bool inStream = false;
  objptr stream;
  int64_t offset = 0;
};

class Page;
struct Outline {
  std::string Title;
  std::vector<Outline> Child;
};

// The decoded bytes one file may deliver: this many per byte of the file,
// and at least kMinDecodedBudget.
inline constexpr int64_t kDecodedBudgetPerByte = 32;
inline constexpr int64_t kMinDecodedBudget = 256ll << 20;

// The failure of opening a file with a user password that does not match.
const Error& ErrInvalidPassword();

class Reader {
 public:
  Value Trailer() const;
  int64_t NumPage() const;
  pdf::Page Page(int64_t num) const;
  pdf::Outline Outline() const;
  // All pages' plain text, in page order (stops at the first failing page).
  Result<std::string> GetPlainText() const;

  Value resolve(objptr parent, const object& x) const;

  // Fixed after opening.
  std::string_view f;
  int64_t end = 0;
  std::vector<xref> table;
  std::shared_ptr<dict> trailer;
  objptr trailerptr;
  std::string key;
  bool useAES = false;

  // Caches of resolved objects, decoded object streams and parsed
  // character maps, per reader. The file does not change under a reader, so
  // a cached object is the one a new read would give.
  struct objStm {
    std::string data;
    std::vector<std::pair<uint32_t, int64_t>> pairs;  // object number, offset
    int64_t first = 0;
    int64_t pairsEnd = 0;  // offset just past the pair list
    Value extends;
  };
  std::shared_ptr<const objStm> objectStream(const Value& s) const;
  std::shared_ptr<const cmap> charMap(const Value& s) const;
  // The embedded font program of a font descriptor (FontFile, FontFile2 or
  // FontFile3), read once; none when it has none this reader can use.
  std::shared_ptr<const fontProgram> embeddedProgram(const Value& descriptor) const;
  // A CIDToGIDMap stream as glyph ids by CID, read once.
  std::shared_ptr<const std::vector<uint16_t>> cidToGidMap(const Value& s) const;
  // A font dictionary's decoder and CID widths, made by `make` the first
  // time and kept for every later page that uses the font.
  TextEncoding fontEncoder(const std::shared_ptr<dict>& font, const std::function<TextEncoding()>& make) const;
  std::shared_ptr<const cidWidths> fontWidths(const std::shared_ptr<dict>& font,
                                              const std::function<std::shared_ptr<const cidWidths>()>& make) const;

  // Something the reader passed over or mended while reading (a damaged
  // cross-reference row, an unknown predictor): kept for the caller's log,
  // each text once, the first kMaxWarnings of them.
  void Warn(std::string text) const;
  std::vector<std::string> Warnings() const;
  static constexpr size_t kMaxWarnings = 32;

  // Decoded bytes the whole file may still deliver, over all its streams
  // (a stream read again counts again); a source fails once it is spent.
  mutable std::atomic<int64_t> decodedBudget{kMinDecodedBudget};

 private:
  // The pages in tree order, found on the first Page call.
  const std::vector<Value>& pageList() const;
  mutable std::mutex pagesMu_;  // guards the two below; held while the list is built
  mutable bool pagesBuilt_ = false;
  mutable std::vector<Value> pages_;

  mutable std::mutex cacheMu_;  // guards the maps below; never held while reading
  mutable std::unordered_map<uint32_t, object> objects_;
  mutable std::map<objptr, std::shared_ptr<const objStm>> objStms_;
  mutable std::map<std::pair<objptr, int64_t>, std::shared_ptr<const cmap>> cmaps_;
  mutable std::map<std::pair<objptr, int64_t>, std::shared_ptr<const fontProgram>> programs_;
  mutable std::map<std::pair<objptr, int64_t>, std::shared_ptr<const std::vector<uint16_t>>> cidToGid_;
  mutable std::vector<std::string> warnings_;
  // Keyed by the dictionary, which each entry holds, so the key stays its own.
  mutable std::map<const dict*, std::pair<std::shared_ptr<dict>, TextEncoding>> encoders_;
  mutable std::map<const dict*, std::pair<std::shared_ptr<dict>, std::shared_ptr<const cidWidths>>> widths_;
};

// Opens a PDF held in `data`. The callback, when given, is asked for
// passwords while the empty one and its answers fail; an empty answer ends.
Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::string_view data, std::function<std::string()> pw);
Result<std::unique_ptr<Reader>> NewReader(std::string_view data);

struct Font {
  Value V;
  std::optional<TextEncoding> enc;

  std::string BaseFont() const;
  int64_t FirstChar() const;
  int64_t LastChar() const;
  std::vector<double> Widths() const;
  double Width(int64_t code) const;
  bool isType0() const;
  std::shared_ptr<const cidWidths> cidWidthTable() const;
  TextEncoding Encoder() const;
  // Made once per font dictionary and reader.
  TextEncoding getEncoder() const;
  TextEncoding charmapEncoding() const;

 private:
  TextEncoding makeEncoder() const;
  std::shared_ptr<const cidWidths> makeCidWidths() const;
};

struct Point {
  double X = 0, Y = 0;
};
struct Rect {
  Point Min, Max;
};
// One reported code point.
struct Text {
  std::string Font;
  double FontSize = 0;
  double X = 0, Y = 0, W = 0;
  std::string S;
};
struct Content {
  std::vector<pdf::Text> Text;
  std::vector<pdf::Rect> Rect;
};

using TextHorizontal = std::vector<Text>;
using TextVertical = std::vector<Text>;
struct Row {
  int64_t Position = 0;
  TextHorizontal Content;
};
struct Column {
  int64_t Position = 0;
  TextVertical Content;
};
using Rows = std::vector<std::shared_ptr<Row>>;
using Columns = std::vector<std::shared_ptr<Column>>;

// Bounds of one page's reading.
inline constexpr size_t kMaxTextPerPage = 1 << 19;    // records, and bytes of plain text
inline constexpr int kMaxSavedStates = 1024;          // "q" depth
inline constexpr int64_t kMaxPages = 1 << 20;         // pages read by a whole-document walk
inline constexpr int kMaxTreeDepth = 256;             // page trees, "Parent" chains, outlines: deeper is damage
inline constexpr size_t kMaxDocumentText = 64 << 20;  // bytes of a whole document's plain text

class Page {
 public:
  Value V;

  Value Resources() const;
  Value findInherited(std::string_view key) const;
  std::vector<std::string> Fonts() const;
  pdf::Font Font(std::string_view name) const;
  pdf::Content Content() const;

  Result<Rows> GetTextByRow() const;
  Result<Columns> GetTextByColumn() const;
  // With no map, the page's own fonts are used.
  Result<std::string> GetPlainText(const std::map<std::string, pdf::Font>* fonts = nullptr) const;

  using walker = std::function<void(const TextEncoding& enc, double x, double y, const std::string& s)>;
  void walkTextBlocks(const walker& walk) const;
};

// Interprets a content stream or character map; the callback gets every
// operator the interpreter does not handle itself.
class Stack {
 public:
  int64_t Len() const { return static_cast<int64_t>(stack.size()); }
  void Push(Value v);
  Value Pop();
  std::vector<Value> stack;
};
void Interpret(const Value& strm, const std::function<void(Stack& stk, const std::string& op)>& do_);
Value newDict();
std::string utf16Decode(std::string_view b);

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_PDF_H_
