// The text decoders of fonts: the choice of a font's decoder, simple fonts'
// encodings (named, the font program's own, standard, "Differences"),
// ToUnicode maps with the encoding under them, and composite fonts' codes.
#include <algorithm>
#include <functional>

#include "common/utf8.h"
#include "pdfreader/cid_tables.h"
#include "pdfreader/cmap.h"
#include "pdfreader/encoding_tables.h"

namespace qel::pdf {

namespace {

// PDFDocEncoding with U+FFFD for the codes the standard leaves undefined.
std::shared_ptr<const std::u32string> pdfDocTable() {
  static const auto t = [] {
    auto s = std::make_shared<std::u32string>(256, U'\0');
    for (int b = 0; b < 256; ++b) {
      bool ok = false;
      char c = static_cast<char>(b);
      std::string d = pdfDocDecode(std::string_view(&c, 1), &ok);
      size_t len = 0;
      (*s)[b] = ok ? utf8::DecodeRune(d, &len) : utf8::kRuneError;
    }
    return s;
  }();
  return t;
}

std::shared_ptr<const std::u32string> fixedTable(const char32_t* codes) {
  return std::make_shared<std::u32string>(codes, 256);
}

std::shared_ptr<const std::u32string> winAnsi() {
  static const auto t = fixedTable(winAnsiTable);
  return t;
}
std::shared_ptr<const std::u32string> macRoman() {
  static const auto t = fixedTable(macRomanTable);
  return t;
}
std::shared_ptr<const std::u32string> standard() {
  static const auto t = fixedTable(standardTable);
  return t;
}

// A named simple encoding, or none for any other name.
std::shared_ptr<const std::u32string> namedTable(std::string_view n) {
  if (n == "WinAnsiEncoding") return winAnsi();
  if (n == "MacRomanEncoding") return macRoman();
  if (n == "StandardEncoding") return standard();
  return nullptr;
}

// A "Differences" array over a base encoding, resolved into a byte table:
// for each byte, the first name at its code (in array order) that the
// glyph list knows with a non-zero code point; else the base's character.
// Without a base, a byte stands for itself.
std::shared_ptr<const std::u32string> differencesTable(const Value& diff, const std::u32string* base) {
  auto t = std::make_shared<std::u32string>(256, U'\0');
  std::vector<bool> set(256, false);
  for (int b = 0; b < 256; ++b) (*t)[b] = base ? (*base)[b] : static_cast<char32_t>(b);
  int64_t code = -1;
  for (int64_t i = 0; i < diff.Len(); ++i) {
    Value x = diff.Index(i);
    if (x.Kind() == Integer) {
      code = x.Int64();
    } else if (x.Kind() == Name) {
      if (code >= 0 && code < 256 && !set[code]) {
        if (char32_t r = glyphListRune(x.Name()); r != 0) {
          (*t)[code] = r;
          set[code] = true;
        }
      }
      if (code < INT64_MAX) ++code;
    }
  }
  return t;
}

bool symbolic(const Value& descriptor) {
  const int64_t flags = descriptor.Key("Flags").Int64();
  return (flags & 4) != 0 && (flags & 32) == 0;
}

// The encoding a simple font has without an "Encoding" entry: its
// program's own (U+FFFD for codes without a glyph); else the standard one
// for a Type 1 font that is not symbolic; else none.
std::shared_ptr<const std::u32string> builtinTable(const Font& f) {
  Value fd = f.V.Key("FontDescriptor");
  // Only Type 1 and CFF programs carry an encoding of their own.
  const bool encodes = fd.Key("FontFile").Kind() == Stream || fd.Key("FontFile3").Key("Subtype").Name() == "Type1C";
  if (std::shared_ptr<const fontProgram> p = encodes && f.V.reader() ? f.V.reader()->embeddedProgram(fd) : nullptr;
      p && p->builtin.size() == 256) {
    auto t = std::make_shared<std::u32string>(p->builtin);
    for (char32_t& c : *t) {
      if (c == 0) c = utf8::kRuneError;
    }
    return t;
  }
  const std::string sub = f.V.Key("Subtype").Name();
  if ((sub == "Type1" || sub == "MMType1") && !symbolic(fd)) return standard();
  return nullptr;
}

void appendTable(std::string& out, const std::u32string& codes, std::string_view raw) {
  for (unsigned char c : raw) utf8::AppendRune(out, codes[c]);
}

// A map's text of raw bytes; `rest` decodes the codes it does not map, or
// none for U+FFFD. A map can give one code a long text; a string's text is
// bounded.
std::string decodeWithMap(const cmap& m, std::string_view raw,
                          const std::function<void(std::string&, std::string_view)>& rest) {
  std::string out;
  size_t p = 0;
  while (p < raw.size() && out.size() < kMaxTextPerPage) {
    size_t n = m.codeLength(raw.substr(p));
    std::string_view code = raw.substr(p, n == 0 ? 1 : n);
    p += code.size();
    if (n != 0 && m.lookup(code, out)) continue;
    if (rest) {
      rest(out, code);
    } else {
      utf8::AppendRune(out, utf8::kRuneError);
    }
  }
  return out;
}

TextEncoding tableEncoding(std::shared_ptr<const std::u32string> codes) {
  TextEncoding e;
  e.kind = TextEncoding::table;
  e.codes = std::move(codes);
  return e;
}

TextEncoding mapEncoding(std::shared_ptr<const cmap> m) {
  TextEncoding e;
  e.kind = TextEncoding::charmap;
  e.cm = std::move(m);
  return e;
}

uint32_t codeValue(std::string_view b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// The decoder of a composite font ("Type0").
TextEncoding compositeEncoding(const Font& f, const Value& encoding) {
  const pdf::Reader* r = f.V.reader();
  auto d = std::make_shared<cidDecoder>();
  if (encoding.Kind() == Name) {
    const std::string n = encoding.Name();
    if (n != "Identity-H" && n != "Identity-V") d->predefined = cid::FindCMap(n);
  } else if (encoding.Kind() == Stream) {
    d->embedded = r ? r->charMap(encoding) : readCmap(encoding);
  }
  if (Value tu = f.V.Key("ToUnicode"); tu.Kind() == Stream) d->toUnicode = r ? r->charMap(tu) : readCmap(tu);
  Value desc = f.V.Key("DescendantFonts").Index(0);
  Value info = desc.Key("CIDSystemInfo");
  d->ordering = cid::OrderingIndex(info.Key("Registry").Text(), info.Key("Ordering").Text());
  if (d->ordering < 0 && d->predefined != nullptr) d->ordering = d->predefined->ordering;
  if (d->ordering < 0 && d->embedded && d->embedded->use != nullptr) d->ordering = d->embedded->use->ordering;
  // Without a collection of its own, the font program says what its
  // glyphs are.
  if (d->ordering < 0 && r != nullptr) {
    d->program = r->embeddedProgram(desc.Key("FontDescriptor"));
    if (Value map = desc.Key("CIDToGIDMap"); map.Kind() == Stream) d->cidToGid = r->cidToGidMap(map);
  }
  TextEncoding out;
  out.kind = TextEncoding::composite;
  out.cm = d->toUnicode;
  out.cid = std::move(d);
  return out;
}

}  // namespace

size_t cidDecoder::codeLength(std::string_view s) const {
  size_t n = 0;
  if (predefined != nullptr) {
    n = cid::CodeLength(*predefined, s);
  } else if (embedded) {
    n = embedded->codeLength(s);
    if (n == 0 && embedded->use != nullptr) n = cid::CodeLength(*embedded->use, s);
  } else if (toUnicode) {
    n = toUnicode->codeLength(s);
    if (n == 0) n = 1;
  } else {
    n = 2;
  }
  return std::clamp<size_t>(n, 1, std::min<size_t>(4, s.size()));
}

uint32_t cidDecoder::cidOf(std::string_view code) const {
  if (predefined != nullptr) return cid::Lookup(*predefined, code).value_or(0);
  if (embedded) return embedded->cidOf(code).value_or(0);
  return codeValue(code);
}

void cidDecoder::append(std::string_view code, std::string& out) const {
  if (toUnicode && toUnicode->lookup(code, out)) return;
  const cidmap::CMap* unicodeMap = predefined;
  if (embedded && !embedded->cidOf(code)) unicodeMap = embedded->use;
  if (unicodeMap != nullptr && unicodeMap->form != cidmap::kBytes) {
    if (std::optional<char32_t> ch = cid::CodeCharacter(*unicodeMap, code)) {
      utf8::AppendRune(out, *ch);
      return;
    }
  }
  const uint32_t c = cidOf(code);
  if (ordering >= 0 && cid::AppendText(ordering, c, out)) return;
  if (program) {
    uint32_t glyph = c;
    if (program->cidKeyed) {
      auto it = program->glyphOfCid.find(c);
      glyph = it == program->glyphOfCid.end() ? 0 : it->second;
    } else if (cidToGid) {
      glyph = c < cidToGid->size() ? (*cidToGid)[c] : 0;
    }
    if (glyph < program->byGlyph.size() && program->byGlyph[glyph] != 0) {
      utf8::AppendRune(out, program->byGlyph[glyph]);
      return;
    }
  }
  utf8::AppendRune(out, utf8::kRuneError);
}

std::string cmap::Decode(std::string_view raw) const { return decodeWithMap(*this, raw, nullptr); }

std::string TextEncoding::Decode(std::string_view raw) const {
  switch (kind) {
    case table: {
      std::string out;
      out.reserve(raw.size());
      appendTable(out, *codes, raw);
      return out;
    }
    case charmap:
      switch (rest) {
        case bytes:
          return decodeWithMap(*cm, raw, [](std::string& out, std::string_view code) { out.append(code); });
        case byTable:
          return decodeWithMap(*cm, raw,
                               [this](std::string& out, std::string_view code) { appendTable(out, *codes, code); });
        default:
          return cm->Decode(raw);
      }
    case composite: {
      std::string out;
      for (size_t p = 0; p < raw.size() && out.size() < kMaxTextPerPage;) {
        const size_t n = cid->codeLength(raw.substr(p));
        cid->append(raw.substr(p, n), out);
        p += n;
      }
      return out;
    }
    default:
      return std::string(raw);
  }
}

size_t TextEncoding::CodeLength(std::string_view s, bool cidFont) const {
  size_t n;
  if (kind == composite) {
    n = cid->codeLength(s);
  } else if (kind == charmap) {
    n = cm->codeLength(s);
    if (n == 0) n = 1;
  } else {
    n = cidFont ? 2 : 1;
  }
  return std::min(n, s.size());
}

int64_t TextEncoding::Cid(std::string_view code) const {
  if (kind == composite) return cid->cidOf(code);
  return codeValue(code);
}

TextEncoding Font::Encoder() const { return enc ? *enc : getEncoder(); }

TextEncoding Font::getEncoder() const {
  const auto* d = V.raw().get<std::shared_ptr<dict>>();
  if (V.reader() == nullptr || d == nullptr) return makeEncoder();
  return V.reader()->fontEncoder(*d, [this] { return makeEncoder(); });
}

TextEncoding Font::makeEncoder() const {
  Value e = V.Key("Encoding");
  if (isType0()) return compositeEncoding(*this, e);
  std::shared_ptr<const std::u32string> base;
  switch (e.Kind()) {
    case Name: {
      std::string n = e.Name();
      if (n == "Identity-H") return charmapEncoding();
      base = namedTable(n);
      break;
    }
    case Dict: {
      Value be = e.Key("BaseEncoding");
      std::shared_ptr<const std::u32string> under = be.Kind() == Name ? namedTable(be.Name()) : builtinTable(*this);
      base = differencesTable(e.Key("Differences"), under.get());
      break;
    }
    case Null:
      base = builtinTable(*this);
      if (!base) return charmapEncoding();
      break;
    default:
      break;
  }
  TextEncoding byEncoding;
  if (base) byEncoding = tableEncoding(base);
  // A usable ToUnicode map comes first, as the PDF standard has it: the
  // encoding decodes only the codes the map leaves out.
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() != Stream) return byEncoding;
  std::shared_ptr<const cmap> m = V.reader() ? V.reader()->charMap(tu) : readCmap(tu);
  if (!m) return byEncoding;
  TextEncoding out = mapEncoding(m);
  out.codes = byEncoding.codes;
  out.rest = byEncoding.kind == TextEncoding::table ? TextEncoding::byTable : TextEncoding::bytes;
  return out;
}

TextEncoding Font::charmapEncoding() const {
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() == Stream) {
    std::shared_ptr<const cmap> m = V.reader() ? V.reader()->charMap(tu) : readCmap(tu);
    if (m) return mapEncoding(m);
    return TextEncoding{};
  }
  return tableEncoding(pdfDocTable());
}

}  // namespace qel::pdf
