// Fonts: widths of simple and composite fonts, character maps (ToUnicode
// maps and embedded CMaps), and the per-reader caches of maps and font
// programs.
#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "pdfreader/cid_tables.h"
#include "pdfreader/cmap.h"

namespace qel::pdf {

namespace {

// Reads the bytes as a big-endian number, so 01 02 is 258. The length is lost (00 41 and 41 both
// give 65), which is why callers keep it beside the value. Beyond four bytes the leading ones are
// shifted out.
uint32_t codeOf(std::string_view b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// Bytes of a font program or CIDToGIDMap past this are not read.
constexpr size_t kMaxFontStream = 32u << 20;

// Failure and end both stop the loop, so a damaged stream yields the part that could be decoded,
// never more than limit bytes.
std::string readAll(const Value& s, size_t limit) {
  Source src = s.Reader();
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    ptrdiff_t n = src(buf, std::min(sizeof buf, limit - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Object reference and file offset together identify a stream in the caches below. A value that is
// not a stream gives the default pair, so callers check the kind first.
std::pair<objptr, int64_t> streamId(const Value& s) {
  const auto* sp = s.raw().get<std::shared_ptr<stream>>();
  return sp ? std::pair<objptr, int64_t>{(*sp)->ptr, (*sp)->offset} : std::pair<objptr, int64_t>{};
}

}  // namespace

// Tries one to four bytes and takes the shortest length whose code space contains the value. With
// the ranges 00-7F and 8140-9FFC, the bytes 81 40 fail at length one and match at length two. 0
// means that no range fits and leaves the caller to decide how far to advance.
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

// Appends the text of one code to out. Single mappings win over ranges, and of the ranges the
// first match counts; false means there was no mapping and out is unchanged.
bool cmap::lookup(std::string_view code, std::string& out) const {
  const size_t n = code.size();
  const uint32_t value = codeOf(code);
  // The length sits in the upper half of the key, so that 41 and 00 41 stay different codes.
  auto hit = charIndex.find(static_cast<uint64_t>(n) << 32 | value);
  if (hit != charIndex.end()) {
    out += utf16Decode(chars[hit->second].repl);
    return true;
  }
  for (const bfrange& r : ranges) {
    if (r.lo.size() != n || r.loCode > value) continue;
    // An upper bound of another length compares as bytes.
    if (r.hi.size() == n ? value > r.hiCode : code.compare(r.hi) > 0) continue;
    // The position in the range is taken from the last byte alone. For 0041-0043 mapped to 0061,
    // code 0043 has offset 2 and gives 0063. An array destination is indexed with the same offset.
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
        // A destination of the wrong kind still counts as a mapping: the replacement character is
        // appended and true returned, so the caller does not go on to another source of text.
        utf8::AppendRune(out, utf8::kRuneError);
      }
    } else {
      utf8::AppendRune(out, utf8::kRuneError);
    }
    return true;
  }
  return false;
}

std::optional<uint32_t> cmap::cidOf(std::string_view code) const {
  const size_t n = code.size();
  const uint32_t value = codeOf(code);
  // The last range starting at or before the code, then a few before it
  // (ranges of a well-formed map do not overlap).
  auto it = std::upper_bound(cids.begin(), cids.end(), std::pair<size_t, uint32_t>{n, value},
                             [](const std::pair<size_t, uint32_t>& k, const cidRange& r) {
                               // Must order by length and then first code, exactly as readCmap
                               // sorts cids, or the binary search is meaningless.
                               return k.first < r.len || (k.first == r.len && k.second < r.lo);
                             });
  for (int back = 0; it != cids.begin() && back < 8; ++back) {
    --it;
    if (it->len != n) break;
    // The search already ensures lo <= value, so only the upper end is tested. A range 20-7E
    // starting at CID 1 maps 41 to 1 + 33 = 34.
    if (value <= it->hi) return it->cid + (value - it->lo);
  }
  // The map named by "usecmap" is asked only after the font's own ranges, so these override it.
  if (use != nullptr) return cid::Lookup(*use, code);
  return std::nullopt;
}

// Runs the map as a small stack program. A "begin..." operator leaves its entry count in n, and
// the matching "end..." operator pops that many entries. Afterwards the tables are sorted and
// indexed for cidOf and lookup. A malformed code space gives nullptr, whereas a bfchar or bfrange
// block without its beginning raises.
std::shared_ptr<const cmap> readCmap(const Value& toUnicode) {
  auto m = std::make_shared<cmap>();
  bool ok = true;
  int64_t n = -1;
  Interpret(toUnicode, [&](Stack& stk, const std::string& op) {
    if (!ok) return;
    if (op == "findresource") {
      // The resource itself is not needed; a dictionary takes its place so that the operators that
      // follow find the stack depth they expect.
      stk.Pop();
      stk.Pop();
      stk.Push(newDict());
    } else if (op == "begincmap") {
      stk.Push(newDict());
    } else if (op == "endcmap") {
      stk.Pop();
    } else if (op == "begincodespacerange" || op == "beginbfchar" || op == "beginbfrange" || op == "begincidrange" ||
               op == "begincidchar" || op == "beginnotdefrange") {
      n = stk.Pop().Int64();
    } else if (op == "endcodespacerange") {
      if (n < 0) {
        ok = false;
        return;
      }
      for (int64_t i = 0; i < n; ++i) {
        if (stk.Len() < 2) {
          ok = false;
          return;
        }
        // The operands come off the stack last first, so hi is popped before lo here and in the
        // blocks below.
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
      for (int64_t i = 0; i < n && stk.Len() > 0; ++i) {
        std::string repl = stk.Pop().RawString(), orig = stk.Pop().RawString();
        m->chars.push_back(bfchar{orig, repl});
      }
    } else if (op == "endbfrange") {
      if (n < 0) Raise("missing beginbfrange");
      for (int64_t i = 0; i < n && stk.Len() > 0; ++i) {
        Value dst = stk.Pop();
        std::string hi = stk.Pop().RawString(), lo = stk.Pop().RawString();
        // The numeric bounds cover the first four bytes only; the full strings are kept for
        // lookup, which compares lengths as well.
        m->ranges.push_back(bfrange{lo, hi, dst, codeOf(lo.substr(0, 4)), codeOf(hi.substr(0, 4))});
      }
    } else if (op == "endcidrange" || op == "endnotdefrange" || op == "endcidchar") {
      // Entries that are not a code range and a CID are passed over.
      const bool single = op == "endcidchar";
      std::vector<cidRange> block;
      for (int64_t i = 0; i < n && stk.Len() > 0; ++i) {
        Value c = stk.Pop();
        std::string hi = stk.Pop().RawString();
        // A cidchar entry has one code, which serves as a range of length one.
        std::string lo = single ? hi : stk.Pop().RawString();
        if (c.Kind() != Integer || c.Int64() < 0 || c.Int64() > 0xFFFF || lo.empty() || lo.size() > 4 ||
            lo.size() != hi.size() || codeOf(lo) > codeOf(hi)) {
          continue;
        }
        block.push_back(cidRange{codeOf(lo), codeOf(hi), static_cast<uint32_t>(c.Int64()), lo.size()});
      }
      // Popping reversed the block; inserting it backwards restores file order, which the stable
      // sort below relies on to place later entries behind earlier ones.
      m->cids.insert(m->cids.end(), block.rbegin(), block.rend());
      n = -1;
    } else if (op == "usecmap") {
      Value used = stk.Pop();
      if (used.Kind() == Name) m->use = cid::FindCMap(used.Name());
    } else if (op == "defineresource") {
      stk.Pop();
      // The resource lies between its category and its key; it alone is pushed back, as the
      // operator's result.
      Value v = stk.Pop();
      stk.Pop();
      stk.Push(v);
    }
    // Other operators (the CMap's name and version, its WMode ...) say
    // nothing the text needs.
  });
  if (!ok) return nullptr;
  // By length and first code; of ranges starting at one code the later
  // entry is looked at first.
  std::stable_sort(m->cids.begin(), m->cids.end(), [](const cidRange& a, const cidRange& b) {
    return a.len < b.len || (a.len == b.len && a.lo < b.lo);
  });
  for (size_t i = 0; i < m->chars.size(); ++i) {
    const std::string& o = m->chars[i].orig;
    // emplace keeps the first of equal codes. Since a block is popped from its end, that is the
    // one written last within the block.
    if (o.size() >= 1 && o.size() <= 4) m->charIndex.emplace(static_cast<uint64_t>(o.size()) << 32 | codeOf(o), i);
  }
  return m;
}

std::shared_ptr<const cmap> Reader::charMap(const Value& s) const {
  const auto* sp = s.raw().get<std::shared_ptr<stream>>();
  if (!sp) return nullptr;
  std::pair<objptr, int64_t> id{(*sp)->ptr, (*sp)->offset};
  {
    // The lock is not held while the map is parsed, so two threads may both parse it; the results
    // are equal and either may stay. A nullptr is stored too, so that a malformed map is not
    // parsed again.
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = cmaps_.find(id);
    if (it != cmaps_.end()) return it->second;
  }
  std::shared_ptr<const cmap> m = readCmap(s);
  std::lock_guard<std::mutex> lock(cacheMu_);
  cmaps_[id] = m;
  return m;
}

// Widths listed singly win over ranges, the first matching range wins over later ones, and dw
// covers the remaining codes.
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
  // Widths is indexed from FirstChar: with FirstChar 32, code 65 reads entry 33. Codes outside the
  // declared span have width 0.
  if (code < first || code > last) return 0;
  return V.Key("Widths").Index(code - first).Float64();
}

bool Font::isType0() const { return V.Key("Subtype").Name() == "Type0"; }

std::shared_ptr<const cidWidths> Font::cidWidthTable() const {
  const auto* d = V.raw().get<std::shared_ptr<dict>>();
  // The cache belongs to the reader and is keyed by the font's dictionary, so without either of
  // them the table is built anew on each call.
  if (V.reader() == nullptr || d == nullptr) return makeCidWidths();
  return V.reader()->fontWidths(*d, [this] { return makeCidWidths(); });
}

std::shared_ptr<const cidWidths> Font::makeCidWidths() const {
  if (!isType0()) return nullptr;
  Value d = V.Key("DescendantFonts").Index(0);
  auto t = std::make_shared<cidWidths>();
  Value dw = d.Key("DW");
  // A missing, non-numeric or non-positive DW leaves the default of cidWidths in place.
  if ((dw.Kind() == Integer || dw.Kind() == Real) && dw.Float64() > 0) t->dw = dw.Float64();
  Value w = d.Key("W");
  int64_t len = w.Len();
  // W mixes two forms: a first CID with an array of widths, or first CID, last CID and one width.
  // The array 1 [500 600] 10 20 700 gives 500 to CID 1, 600 to CID 2 and 700 to CIDs 10 to 20. An
  // incomplete group at the end is dropped.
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

TextEncoding Reader::fontEncoder(const std::shared_ptr<dict>& font, const std::function<TextEncoding()>& make) const {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = encoders_.find(font.get());
    if (it != encoders_.end()) return it->second.second;
  }
  // make runs unlocked: the mutex is not recursive, so a make that reached another cache of this
  // reader would block itself.
  TextEncoding e = make();
  std::lock_guard<std::mutex> lock(cacheMu_);
  // The key is a bare address, so the entry also holds the shared_ptr; otherwise the dictionary
  // could be freed and its address reused by another font. If two threads got here, the first
  // entry stays and both return it.
  return encoders_.emplace(font.get(), std::make_pair(font, std::move(e))).first->second.second;
}

std::shared_ptr<const cidWidths> Reader::fontWidths(
    const std::shared_ptr<dict>& font, const std::function<std::shared_ptr<const cidWidths>()>& make) const {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = widths_.find(font.get());
    if (it != widths_.end()) return it->second.second;
  }
  std::shared_ptr<const cidWidths> w = make();
  std::lock_guard<std::mutex> lock(cacheMu_);
  return widths_.emplace(font.get(), std::make_pair(font, std::move(w))).first->second.second;
}

// The key the stream is found under decides how it is parsed, with FontFile tried first; for
// FontFile3 the stream's Subtype decides. The parsed program is cached by stream, so fonts that
// share one also share the result. nullptr means no usable program is embedded.
std::shared_ptr<const fontProgram> Reader::embeddedProgram(const Value& descriptor) const {
  Value s;
  programKind kind;
  if (Value f = descriptor.Key("FontFile"); f.Kind() == Stream) {
    s = f;
    kind = programKind::type1;
  } else if (Value f2 = descriptor.Key("FontFile2"); f2.Kind() == Stream) {
    s = f2;
    kind = programKind::sfnt;
  } else if (Value f3 = descriptor.Key("FontFile3"); f3.Kind() == Stream) {
    const std::string sub = f3.Key("Subtype").Name();
    if (sub == "Type1C" || sub == "CIDFontType0C") {
      kind = programKind::cff;
    } else if (sub == "OpenType") {
      kind = programKind::sfnt;
    } else {
      return nullptr;
    }
    s = f3;
  } else {
    return nullptr;
  }
  const auto id = streamId(s);
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = programs_.find(id);
    if (it != programs_.end()) return it->second;
  }
  auto p = std::make_shared<const fontProgram>(parseFontProgram(readAll(s, kMaxFontStream), kind));
  std::lock_guard<std::mutex> lock(cacheMu_);
  return programs_.emplace(id, std::move(p)).first->second;
}

std::shared_ptr<const std::vector<uint16_t>> Reader::cidToGidMap(const Value& s) const {
  if (s.Kind() != Stream) return nullptr;
  const auto id = streamId(s);
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = cidToGid_.find(id);
    if (it != cidToGid_.end()) return it->second;
  }
  // Two bytes for each of 65536 CIDs are all a map can use. Entry i is the big-endian pair at 2 *
  // i, so bytes 6 and 7 belong to CID 3. An odd last byte is dropped by the division, and CIDs
  // past the data have no entry.
  const std::string data = readAll(s, 2 * 65536);
  auto map = std::make_shared<std::vector<uint16_t>>(data.size() / 2);
  for (size_t i = 0; i < map->size(); ++i) {
    (*map)[i] = static_cast<uint16_t>(static_cast<unsigned char>(data[2 * i]) << 8 |
                                      static_cast<unsigned char>(data[2 * i + 1]));
  }
  std::lock_guard<std::mutex> lock(cacheMu_);
  return cidToGid_.emplace(id, std::move(map)).first->second;
}

}  // namespace qel::pdf
