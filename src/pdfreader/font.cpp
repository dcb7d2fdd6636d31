// Fonts: widths of simple and composite fonts, the choice of a font's text
// decoder, and ToUnicode character maps.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/utf8.h"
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

char32_t glyphRune(std::string_view n) {
  const GlyphRune* lo = glyphRunes;
  const GlyphRune* hi = glyphRunes + glyphRuneCount;
  const GlyphRune* it =
      std::lower_bound(lo, hi, n, [](const GlyphRune& g, std::string_view k) { return std::string_view(g.name) < k; });
  return it != hi && it->name == n ? it->rune : 0;
}

// A "Differences" array resolved into a byte table: for each byte, the
// first name at its code (in array order) that the glyph list knows with a
// non-zero code point; else the byte itself.
std::shared_ptr<const std::u32string> differencesTable(const Value& diff) {
  auto t = std::make_shared<std::u32string>(256, U'\0');
  std::vector<bool> set(256, false);
  for (int b = 0; b < 256; ++b) (*t)[b] = static_cast<char32_t>(b);
  int64_t code = -1;
  for (int64_t i = 0; i < diff.Len(); ++i) {
    Value x = diff.Index(i);
    if (x.Kind() == Integer) {
      code = x.Int64();
    } else if (x.Kind() == Name) {
      if (code >= 0 && code < 256 && !set[code]) {
        if (char32_t r = glyphRune(x.Name()); r != 0) {
          (*t)[code] = r;
          set[code] = true;
        }
      }
      if (code < INT64_MAX) ++code;
    }
  }
  return t;
}

uint32_t codeOf(std::string_view b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

}  // namespace

namespace {

void appendTable(std::string& out, const std::u32string& codes, std::string_view raw) {
  for (unsigned char c : raw) utf8::AppendRune(out, codes[c]);
}

// A map's text of raw bytes; `rest` decodes the codes it does not map, or
// none for U+FFFD. A map can give one code a long text; a string's text is
// bounded.
std::string decodeWithMap(const cmap& m, std::string_view raw, const std::function<void(std::string&, std::string_view)>& rest) {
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

}  // namespace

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
    default:
      return std::string(raw);
  }
}

size_t cmap::codeLength(std::string_view s) const {
  uint32_t code = 0;
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    code = code << 8 | static_cast<unsigned char>(s[n - 1]);
    for (const byteRange& r : space[n - 1]) {
      if (r.lo <= code && code <= r.hi) return n;
    }
  }
  return 0;
}

bool cmap::lookup(std::string_view code, std::string& out) const {
  const size_t n = code.size();
  const uint32_t value = codeOf(code);
  auto hit = charIndex.find(static_cast<uint64_t>(n) << 32 | value);
  if (hit != charIndex.end()) {
    out += utf16Decode(chars[hit->second].repl);
    return true;
  }
  for (const bfrange& r : ranges) {
    if (r.lo.size() != n || r.loCode > value) continue;
    // An upper bound of another length compares as bytes.
    if (r.hi.size() == n ? value > r.hiCode : code.compare(r.hi) > 0) continue;
    unsigned off = static_cast<unsigned char>(code.back()) - static_cast<unsigned char>(r.lo.back());
    off &= 0xFF;
    if (r.dst.Kind() == String) {
      std::string d = r.dst.RawString();
      if (!d.empty()) d.back() = static_cast<char>(static_cast<unsigned char>(d.back()) + off);
      out += utf16Decode(d);
    } else if (r.dst.Kind() == Array) {
      Value el = r.dst.Index(off);
      if (el.Kind() == String) {
        out += utf16Decode(el.RawString());
      } else {
        utf8::AppendRune(out, utf8::kRuneError);
      }
    } else {
      utf8::AppendRune(out, utf8::kRuneError);
    }
    return true;
  }
  return false;
}

std::string cmap::Decode(std::string_view raw) const { return decodeWithMap(*this, raw, nullptr); }

std::shared_ptr<const cmap> readCmap(const Value& toUnicode) {
  auto m = std::make_shared<cmap>();
  bool ok = true;
  int64_t n = -1;
  Interpret(toUnicode, [&](Stack& stk, const std::string& op) {
    if (!ok) return;
    if (op == "findresource") {
      stk.Pop();
      stk.Pop();
      stk.Push(newDict());
    } else if (op == "begincmap") {
      stk.Push(newDict());
    } else if (op == "endcmap") {
      stk.Pop();
    } else if (op == "begincodespacerange" || op == "beginbfchar" || op == "beginbfrange") {
      n = stk.Pop().Int64();
    } else if (op == "endcodespacerange") {
      if (n < 0) {
        ok = false;
        return;
      }
      for (int64_t i = 0; i < n; ++i) {
        std::string hi = stk.Pop().RawString(), lo = stk.Pop().RawString();
        if (lo.empty() || lo.size() != hi.size() || lo.size() > 4) {
          ok = false;
          return;
        }
        m->space[lo.size() - 1].push_back(byteRange{lo, hi, codeOf(lo), codeOf(hi)});
      }
      n = -1;
    } else if (op == "endbfchar") {
      if (n < 0) Raise("missing beginbfchar");
      for (int64_t i = 0; i < n; ++i) {
        std::string repl = stk.Pop().RawString(), orig = stk.Pop().RawString();
        m->chars.push_back(bfchar{orig, repl});
      }
    } else if (op == "endbfrange") {
      if (n < 0) Raise("missing beginbfrange");
      for (int64_t i = 0; i < n; ++i) {
        Value dst = stk.Pop();
        std::string hi = stk.Pop().RawString(), lo = stk.Pop().RawString();
        m->ranges.push_back(bfrange{lo, hi, dst, codeOf(lo.substr(0, 4)), codeOf(hi.substr(0, 4))});
      }
    } else if (op == "defineresource") {
      stk.Pop();
      Value v = stk.Pop();
      stk.Pop();
      stk.Push(v);
    } else {
      std::fprintf(stderr, "interp\t %s\n", op.c_str());
    }
  });
  if (!ok) return nullptr;
  for (size_t i = 0; i < m->chars.size(); ++i) {
    const std::string& o = m->chars[i].orig;
    if (o.size() >= 1 && o.size() <= 4) m->charIndex.emplace(static_cast<uint64_t>(o.size()) << 32 | codeOf(o), i);
  }
  return m;
}

std::shared_ptr<const cmap> Reader::charMap(const Value& s) const {
  const auto* sp = s.raw().get<std::shared_ptr<stream>>();
  if (!sp) return nullptr;
  std::pair<objptr, int64_t> id{(*sp)->ptr, (*sp)->offset};
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = cmaps_.find(id);
    if (it != cmaps_.end()) return it->second;
  }
  std::shared_ptr<const cmap> m = readCmap(s);
  std::lock_guard<std::mutex> lock(cacheMu_);
  cmaps_[id] = m;
  return m;
}

double cidWidths::lookup(int64_t code) const {
  auto it = single.find(code);
  if (it != single.end()) return it->second;
  for (const cidWidthRange& r : ranges) {
    if (r.lo <= code && code <= r.hi) return r.w;
  }
  return dw;
}

std::string Font::BaseFont() const { return V.Key("BaseFont").Name(); }
int64_t Font::FirstChar() const { return V.Key("FirstChar").Int64(); }
int64_t Font::LastChar() const { return V.Key("LastChar").Int64(); }

std::vector<double> Font::Widths() const {
  Value w = V.Key("Widths");
  std::vector<double> out;
  for (int64_t i = 0; i < w.Len(); ++i) out.push_back(w.Index(i).Float64());
  return out;
}

double Font::Width(int64_t code) const {
  int64_t first = FirstChar(), last = LastChar();
  if (code < first || code > last) return 0;
  return V.Key("Widths").Index(code - first).Float64();
}

bool Font::isType0() const { return V.Key("Subtype").Name() == "Type0"; }

std::shared_ptr<const cidWidths> Font::cidWidthTable() const {
  if (!isType0()) return nullptr;
  Value d = V.Key("DescendantFonts").Index(0);
  auto t = std::make_shared<cidWidths>();
  Value dw = d.Key("DW");
  if ((dw.Kind() == Integer || dw.Kind() == Real) && dw.Float64() > 0) t->dw = dw.Float64();
  Value w = d.Key("W");
  int64_t len = w.Len();
  for (int64_t p = 0; p + 1 < len;) {
    int64_t c = w.Index(p).Int64();
    Value next = w.Index(p + 1);
    if (next.Kind() == Array) {
      for (int64_t i = 0; i < next.Len(); ++i) t->single[c + i] = next.Index(i).Float64();
      p += 2;
      continue;
    }
    if (p + 2 >= len) break;
    t->ranges.push_back(cidWidthRange{c, next.Int64(), w.Index(p + 2).Float64()});
    p += 3;
  }
  return t;
}

TextEncoding Font::Encoder() const { return enc ? *enc : getEncoder(); }

TextEncoding Font::getEncoder() const {
  Value e = V.Key("Encoding");
  TextEncoding byEncoding;
  switch (e.Kind()) {
    case Name: {
      std::string n = e.Name();
      if (n == "Identity-H") return charmapEncoding();
      if (n == "WinAnsiEncoding") byEncoding = TextEncoding{TextEncoding::table, winAnsi(), nullptr};
      if (n == "MacRomanEncoding") byEncoding = TextEncoding{TextEncoding::table, macRoman(), nullptr};
      break;
    }
    case Dict:
      byEncoding = TextEncoding{TextEncoding::table, differencesTable(e.Key("Differences")), nullptr};
      break;
    case Null:
      return charmapEncoding();
    default:
      break;
  }
  // A usable ToUnicode map comes first, as the PDF standard has it: the
  // encoding decodes only the codes the map leaves out.
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() != Stream) return byEncoding;
  std::shared_ptr<const cmap> m = V.reader() ? V.reader()->charMap(tu) : readCmap(tu);
  if (!m) return byEncoding;
  TextEncoding out{TextEncoding::charmap, byEncoding.codes, m};
  out.rest = byEncoding.kind == TextEncoding::table ? TextEncoding::byTable : TextEncoding::bytes;
  return out;
}

TextEncoding Font::charmapEncoding() const {
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() == Stream) {
    std::shared_ptr<const cmap> m = V.reader() ? V.reader()->charMap(tu) : readCmap(tu);
    if (m) return TextEncoding{TextEncoding::charmap, nullptr, m};
    return TextEncoding{};
  }
  return TextEncoding{TextEncoding::table, pdfDocTable(), nullptr};
}

}  // namespace qel::pdf
