// Readers of embedded font programs, as far as text extraction needs them:
// a Type 1 font's /Encoding, a CFF font's charset and encoding, and the
// "cmap" table of a TrueType or OpenType font.
#include "pdfreader/font_program.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "pdfreader/encoding_tables.h"

namespace qel::pdf {

namespace {

// Bounded big-endian reads from a byte range; out of range reads give 0
// and mark the reader failed.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  // Written as a subtraction because at + n could wrap around for a huge offset from the file and
  // pass the test.
  bool has(size_t at, size_t n) const { return at <= d_.size() && n <= d_.size() - at; }
  // The failure mark is never cleared, so callers can make a run of reads and check bad() once at
  // the end. n is at most 4, the size of the result.
  uint32_t u(size_t at, size_t n) const {
    if (!has(at, n)) {
      bad_ = true;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d_[at + i]);
    return v;
  }
  uint32_t u8(size_t at) const { return u(at, 1); }
  uint32_t u16(size_t at) const { return u(at, 2); }
  uint32_t u32(size_t at) const { return u(at, 4); }
  bool bad() const { return bad_; }
  size_t size() const { return d_.size(); }
  // Unlike u(), an out of range request gives an empty view and does not mark the reader failed.
  std::string_view sub(size_t at, size_t n) const { return has(at, n) ? d_.substr(at, n) : std::string_view(); }

 private:
  std::string_view d_;
  mutable bool bad_ = false;
};

// Glyph ids and CIDs are 16-bit; a table claiming more is damaged.
constexpr uint32_t kMaxGlyphs = 65536;
// Character codes a "cmap" subtable is walked for, at most: every
// character of Unicode once, and a little over.
constexpr uint32_t kMaxCmapCodes = 0x120000;

// Reads one to six digits, so the value stays below 2^24; "0041" gives 65.
std::optional<uint32_t> hexValue(std::string_view s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;  // the convention wants upper-case digits
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Surrogates are not characters, and 0 is reserved in the tables here for "no character", so
// neither may come out of a font as a mapping.
bool usable(uint32_t u) { return u > 0 && u <= 0x10FFFF && !(u >= 0xD800 && u < 0xE000); }

// ---- CFF ----

struct cffIndex {
  uint32_t count = 0;
  size_t offsets = 0;  // position of the offset array
  uint32_t offSize = 0;
  size_t data = 0;  // position of the byte before the first object
  size_t end = 0;   // position just past the index
};

// An index is a 2-byte count, a 1-byte offset size, count + 1 offsets and then the objects.
// Offsets count from 1, hence data points one byte before the first object. At position 0 with two
// objects and 1-byte offsets, the offsets lie at 3 to 5, data is 5 and the first object starts at
// 6; a last offset of 5 puts the end at 10.
std::optional<cffIndex> readIndex(const Bytes& b, size_t at) {
  cffIndex ix;
  ix.count = b.u16(at);
  if (b.bad()) return std::nullopt;
  // An empty index consists of its count alone, with no offset size or offsets after it.
  if (ix.count == 0) {
    ix.end = at + 2;
    return ix;
  }
  ix.offSize = b.u8(at + 2);
  if (ix.offSize < 1 || ix.offSize > 4) return std::nullopt;
  ix.offsets = at + 3;
  ix.data = ix.offsets + (static_cast<size_t>(ix.count) + 1) * ix.offSize - 1;
  const uint32_t last = b.u(ix.offsets + static_cast<size_t>(ix.count) * ix.offSize, ix.offSize);
  // Checking the last offset ensures that end lies inside the data, so the next structure can be
  // read from there.
  if (b.bad() || !b.has(ix.data, last)) return std::nullopt;
  ix.end = ix.data + last;
  return ix;
}

// Offsets inside the index may still be out of order, so each pair is checked; a bad pair or a
// number past the count gives an empty view.
std::string_view indexItem(const Bytes& b, const cffIndex& ix, uint32_t i) {
  if (i >= ix.count) return {};
  const uint32_t a = b.u(ix.offsets + static_cast<size_t>(i) * ix.offSize, ix.offSize);
  const uint32_t z = b.u(ix.offsets + (static_cast<size_t>(i) + 1) * ix.offSize, ix.offSize);
  if (a < 1 || z < a) return {};
  return b.sub(ix.data + a, z - a);
}

// The operators of a Top DICT that matter here, with their first operand.
struct topDict {
  std::optional<int64_t> charset, encoding, charStrings;
  bool ros = false;
};

// Operands come before their operator, so numbers are collected in ops until an operator byte (0
// to 21) uses and clears them. The operators of interest take one number, read from the back of
// the list.
topDict readTopDict(std::string_view d) {
  topDict t;
  std::vector<double> ops;
  for (size_t i = 0; i < d.size();) {
    const unsigned char b0 = static_cast<unsigned char>(d[i]);
    if (b0 <= 21) {
      int op = b0;
      ++i;
      if (b0 == 12) {
        if (i >= d.size()) break;
        // Byte 12 introduces a two-byte operator, stored as 1200 plus the second byte to keep it
        // apart from the one-byte ones; 12 30 becomes 1230, the mark of a CID-keyed font.
        op = 1200 + static_cast<unsigned char>(d[i++]);
      }
      const std::optional<int64_t> first =
          ops.empty() ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(ops.back()));
      if (op == 15) t.charset = first;
      if (op == 16) t.encoding = first;
      if (op == 17) t.charStrings = first;
      if (op == 1230) t.ros = true;
      ops.clear();
    } else if (b0 == 28 && i + 2 < d.size()) {
      ops.push_back(
          static_cast<int16_t>(static_cast<unsigned char>(d[i + 1]) << 8 | static_cast<unsigned char>(d[i + 2])));
      i += 3;
    } else if (b0 == 29 && i + 4 < d.size()) {
      uint32_t v = 0;
      for (int k = 1; k <= 4; ++k) v = v << 8 | static_cast<unsigned char>(d[i + k]);
      ops.push_back(static_cast<int32_t>(v));
      i += 5;
    } else if (b0 == 30) {
      ++i;  // a real: nibbles up to an 0xF nibble; its value is not needed here
      while (i < d.size() && (static_cast<unsigned char>(d[i]) & 0x0F) != 0x0F &&
             (static_cast<unsigned char>(d[i]) & 0xF0) != 0xF0) {
        ++i;
      }
      ++i;
      // The placeholder keeps the real in its place among the operands.
      ops.push_back(0);
    } else if (b0 >= 32 && b0 <= 246) {
      // One byte covers -107 to 107, with 139 as zero. The two-byte forms below continue from
      // there: 247 0 is 108, 250 255 is 3 * 256 + 255 + 108 = 1131, and 251 0 is -108.
      ops.push_back(static_cast<int>(b0) - 139);
      ++i;
    } else if (b0 >= 247 && b0 <= 250 && i + 1 < d.size()) {
      ops.push_back((b0 - 247) * 256 + static_cast<unsigned char>(d[i + 1]) + 108);
      i += 2;
    } else if (b0 >= 251 && b0 <= 254 && i + 1 < d.size()) {
      ops.push_back(-(b0 - 251) * 256 - static_cast<unsigned char>(d[i + 1]) - 108);
      i += 2;
    } else {
      break;  // a reserved byte or a number cut short: the rest is not read
    }
    // Dropping the oldest operand keeps a run of numbers without an operator from growing the
    // list, while the one next to the operator survives.
    if (ops.size() > 48) ops.erase(ops.begin());
  }
  return t;
}

// Glyph id -> string id (or CID, for a CID-keyed font), by the charset.
std::vector<uint32_t> readCharset(const Bytes& b, int64_t at, uint32_t glyphs) {
  std::vector<uint32_t> sid(glyphs, 0);
  if (at <= 2) {  // the predefined ISOAdobe charset (the expert ones give no names here)
    if (at == 0) {
      for (uint32_t g = 0; g < glyphs && g < 229; ++g) sid[g] = g;
    }
    return sid;
  }
  const size_t p0 = static_cast<size_t>(at);
  const uint32_t format = b.u8(p0);
  size_t p = p0 + 1;
  // Glyph 0 is .notdef and is not listed in the table, so the entries begin with glyph 1.
  uint32_t g = 1;
  if (format == 0) {
    for (; g < glyphs && !b.bad(); ++g, p += 2) sid[g] = b.u16(p);
  } else if (format == 1 || format == 2) {
    while (g < glyphs && !b.bad()) {
      const uint32_t first = b.u16(p);
      const uint32_t left = format == 1 ? b.u8(p + 2) : b.u16(p + 2);
      p += format == 1 ? 3 : 4;
      // left counts the glyphs after the first: first 10 with left 2 gives 10, 11 and 12 to three
      // glyphs. The formats differ only in the width of left, one byte or two.
      for (uint32_t k = 0; k <= left && g < glyphs; ++k) sid[g++] = first + k;
    }
  }
  return sid;
}

// String ids below the standard count name built-in strings; higher ones index the font's own
// strings from 0. An id past both gives an empty name.
std::string_view sidName(const Bytes& b, const cffIndex& strings, uint32_t sid) {
  if (sid < static_cast<uint32_t>(kCffStandardStrings)) return cffStandardStrings[sid];
  return indexItem(b, strings, sid - kCffStandardStrings);
}

// The name, Top DICT and string indexes lie back to back after the header, so each has to be read
// to find the next, even though the names are not used. A structural error before the glyph count
// is known leaves out untouched.
void readCff(std::string_view data, fontProgram& out) {
  Bytes b(data);
  const uint32_t hdrSize = b.u8(2);
  if (b.bad() || hdrSize < 4) return;
  std::optional<cffIndex> names = readIndex(b, hdrSize);
  if (!names) return;
  std::optional<cffIndex> tops = readIndex(b, names->end);
  if (!tops || tops->count == 0) return;
  std::optional<cffIndex> strings = readIndex(b, tops->end);
  if (!strings) return;
  const topDict top = readTopDict(indexItem(b, *tops, 0));
  // Offsets in the Top DICT count from the start of the font data, and are checked before the
  // conversion to size_t because they may be negative.
  if (!top.charStrings || *top.charStrings <= 0 || static_cast<uint64_t>(*top.charStrings) >= data.size()) return;
  std::optional<cffIndex> glyphsIx = readIndex(b, static_cast<size_t>(*top.charStrings));
  if (!glyphsIx || glyphsIx->count == 0 || glyphsIx->count > kMaxGlyphs) return;
  const uint32_t glyphs = glyphsIx->count;
  const int64_t charsetAt = top.charset.value_or(0);
  if (charsetAt < 0 || static_cast<uint64_t>(charsetAt) >= data.size()) return;
  const std::vector<uint32_t> sid = readCharset(b, charsetAt, glyphs);
  if (top.ros) {
    out.cidKeyed = true;
    // In a CID-keyed font the charset holds CIDs, so the table is turned round here. emplace keeps
    // the lowest glyph when a CID occurs twice. Such a font has no glyph names, so byGlyph and
    // builtin stay empty.
    for (uint32_t g = 0; g < glyphs; ++g) out.glyphOfCid.emplace(sid[g], g);
    return;
  }
  out.byGlyph.assign(glyphs, U'\0');
  std::unordered_map<std::string_view, uint32_t> glyphOfName;
  for (uint32_t g = 0; g < glyphs; ++g) {
    const std::string_view name = sidName(b, *strings, sid[g]);
    out.byGlyph[g] = glyphNameRune(name);
    glyphOfName.emplace(name, g);
  }
  // The encoding: the predefined standard one, or the font's own table of
  // codes for glyphs 1, 2, ... with supplements (code, string id).
  const int64_t encAt = top.encoding.value_or(0);
  out.builtin.assign(256, U'\0');
  if (encAt == 0) {
    // The standard table marks unused codes with 0xFFFD, while fontProgram uses 0 for them.
    for (int c = 0; c < 256; ++c) out.builtin[c] = standardTable[c] == 0xFFFD ? U'\0' : standardTable[c];
    return;
  }
  if (encAt == 1 || encAt < 0 || static_cast<uint64_t>(encAt) >= data.size()) {
    out.builtin.clear();  // the expert encoding (or a damaged offset): none
    return;
  }
  size_t p = static_cast<size_t>(encAt);
  const uint32_t format = b.u8(p++);
  // The low seven bits are the format; the top bit says that supplements follow the main table, so
  // p must end up just behind that table in either format.
  if ((format & 0x7F) == 0) {
    const uint32_t n = b.u8(p++);
    // The k-th code belongs to glyph k + 1, since glyph 0 has no entry.
    for (uint32_t k = 0; k < n && k + 1 < glyphs; ++k) out.builtin[b.u8(p + k) & 0xFF] = out.byGlyph[k + 1];
    p += n;
  } else if ((format & 0x7F) == 1) {
    const uint32_t ranges = b.u8(p++);
    uint32_t g = 1;
    for (uint32_t r = 0; r < ranges && !b.bad(); ++r, p += 2) {
      // Each range gives consecutive codes to consecutive glyphs: first 65 with left 2 assigns 65,
      // 66 and 67 to the next three. g runs on from one range to the next.
      const uint32_t first = b.u8(p), left = b.u8(p + 1);
      for (uint32_t k = 0; k <= left && g < glyphs; ++k, ++g) {
        if (first + k < 256) out.builtin[first + k] = out.byGlyph[g];
      }
    }
  }
  if ((format & 0x80) != 0) {
    const uint32_t sups = b.u8(p++);
    for (uint32_t k = 0; k < sups && !b.bad(); ++k, p += 3) {
      const uint32_t code = b.u8(p);
      const std::string_view name = sidName(b, *strings, b.u16(p + 1));
      // A supplement gives a further code to a glyph by its name, so it is resolved through the
      // string id and not through byGlyph.
      out.builtin[code & 0xFF] = glyphNameRune(name);
    }
  }
  // A read past the end returned zeros that may have been stored as codes, so the whole table is
  // dropped instead of being kept half right.
  if (b.bad()) out.builtin.clear();
}

// ---- TrueType / OpenType ----

// code point -> glyph pairs of the best Unicode subtable of "cmap".
void readCmapTable(const Bytes& b, size_t cmap, uint32_t glyphs, fontProgram& out) {
  const uint32_t n = b.u16(cmap + 2);
  size_t best = 0;
  int bestRank = 0;
  for (uint32_t i = 0; i < n && i < 256 && !b.bad(); ++i) {
    const size_t rec = cmap + 4 + static_cast<size_t>(i) * 8;
    const uint32_t platform = b.u16(rec), encoding = b.u16(rec + 2), offset = b.u32(rec + 4);
    const uint32_t format = b.u16(cmap + offset);
    int rank = 0;
    // Format 12 reaches all of Unicode and format 4 only its first 65536 characters, so format 12
    // ranks higher; within a format, platform 3 goes before platform 0. Rank 0 marks subtables
    // that are not read.
    if (platform == 3 && encoding == 10 && format == 12) rank = 4;
    if (platform == 0 && format == 12) rank = 3;
    if (platform == 3 && encoding == 1 && format == 4) rank = 2;
    if (platform == 0 && format == 4) rank = 1;
    if (rank > bestRank) {
      bestRank = rank;
      best = cmap + offset;
    }
  }
  if (bestRank == 0 || b.bad()) return;
  out.byGlyph.assign(glyphs, U'\0');
  // Groups and segments may overlap, so the budget limits the total walk, not just each group. put
  // spends one unit even for a rejected pair, and the loops test it before each call, so it cannot
  // wrap below zero.
  uint32_t budget = kMaxCmapCodes;
  auto put = [&](uint32_t u, uint32_t g) {
    --budget;
    if (g == 0 || g >= glyphs || !usable(u)) return;
    char32_t& have = out.byGlyph[g];
    // A glyph reached from several characters keeps the first outside the
    // private use area.
    if (have == 0 || (have >= 0xE000 && have <= 0xF8FF && !(u >= 0xE000 && u <= 0xF8FF))) have = u;
  };
  if (b.u16(best) == 12) {
    const uint32_t groups = b.u32(best + 12);
    if (!b.has(best + 16, static_cast<size_t>(groups) * 12)) return;
    for (uint32_t k = 0; k < groups; ++k) {
      const size_t g = best + 16 + static_cast<size_t>(k) * 12;
      const uint32_t start = b.u32(g), end = b.u32(g + 4), glyph = b.u32(g + 8);
      // The limit on end also keeps u <= end from running for ever at the top of the 32-bit range.
      if (end < start || end > 0x10FFFF || end - start > kMaxGlyphs) continue;
      // Glyphs run in step with the characters: a group 65 to 90 starting at glyph 36 gives
      // character 67 glyph 38.
      for (uint32_t u = start; u <= end && budget > 0; ++u) put(u, glyph + (u - start));
    }
    return;
  }
  const uint32_t segX2 = b.u16(best + 6);
  // Four parallel arrays of segX2 bytes each, with two bytes of padding after the first. s steps
  // by 2 because it is a byte offset into each of them.
  const size_t ends = best + 14, starts = ends + segX2 + 2, deltas = starts + segX2, rangeOffs = deltas + segX2;
  if (!b.has(ends, static_cast<size_t>(segX2) * 4 + 2)) return;
  for (uint32_t s = 0; s + 1 < segX2; s += 2) {
    const uint32_t end = b.u16(ends + s), start = b.u16(starts + s), delta = b.u16(deltas + s);
    const uint32_t ro = b.u16(rangeOffs + s);
    if (end < start) continue;
    // 0xFFFF belongs to the closing segment of the table and is not a character to map.
    for (uint32_t u = start; u <= end && u != 0xFFFF && budget > 0; ++u) {
      uint32_t g;
      if (ro == 0) {
        // The delta is added modulo 65536, which is how it expresses negative shifts: 65 + 65508 =
        // 65573 becomes glyph 37.
        g = (u + delta) & 0xFFFF;
      } else {
        // The range offset counts from its own position in the array, so the address of that entry
        // is part of the sum.
        const size_t at = rangeOffs + s + ro + 2 * static_cast<size_t>(u - start);
        if (!b.has(at, 2)) break;
        g = b.u16(at);
        // Glyph 0 in the array means "missing"; adding the delta would turn it into some other
        // glyph.
        if (g != 0) g = (g + delta) & 0xFFFF;
      }
      put(u, g);
    }
  }
}

void readSfnt(std::string_view data, fontProgram& out) {
  Bytes b(data);
  size_t base = 0;
  if (b.u32(0) == 0x74746366) base = b.u32(12);  // "ttcf": the first font of a collection
  const uint32_t tables = b.u16(base + 4);
  size_t cmap = 0;
  uint32_t glyphs = 0;
  for (uint32_t i = 0; i < tables && i < 512 && !b.bad(); ++i) {
    // Directory records are 16 bytes each, behind a 12-byte header. In a collection the directory
    // starts at base, but the table offsets in it still count from the start of the data.
    const size_t rec = base + 12 + static_cast<size_t>(i) * 16;
    const uint32_t tag = b.u32(rec), offset = b.u32(rec + 8);
    if (tag == 0x636D6170) cmap = offset;               // "cmap"
    if (tag == 0x6D617870) glyphs = b.u16(offset + 4);  // "maxp"
  }
  if (b.bad() || cmap == 0) return;
  // Without a glyph count the 16-bit maximum is assumed, so that no mapping is rejected for its
  // glyph id.
  if (glyphs == 0) glyphs = kMaxGlyphs;
  readCmapTable(b, cmap, glyphs, out);
}

// ---- Type 1 ----

// The /Encoding of the clear-text part: StandardEncoding, or the "dup
// <code> /<name> put" entries of its own array.
void readType1(std::string_view data, fontProgram& out) {
  size_t at = data.find("/Encoding");
  if (at == std::string_view::npos) return;
  // The part after "eexec" is encrypted, and chance matches in it must not be read as entries. If
  // the word is absent, find gives npos and the minimum is the end of the data.
  const size_t clearEnd = std::min(data.find("eexec", at), data.size());
  std::string_view rest = data.substr(at + 9, clearEnd - at - 9);
  size_t first = rest.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && rest.substr(first).starts_with("StandardEncoding")) {
    out.builtin.assign(standardTable, 256);
    for (char32_t& c : out.builtin) {
      if (c == 0xFFFD) c = 0;
    }
    return;
  }
  out.builtin.assign(256, U'\0');
  bool any = false;
  // Takes entries such as "dup 65 /A put", which sets code 65 to the character named A. Anything
  // that does not fit this pattern is passed over and the search goes on behind that "dup".
  for (size_t p = rest.find("dup "); p != std::string_view::npos; p = rest.find("dup ", p + 4)) {
    size_t q = p + 4;
    int code = 0, digits = 0;
    // Four digits at most keep code at 9999 or below, so it cannot overflow before the range
    // check.
    while (q < rest.size() && rest[q] >= '0' && rest[q] <= '9' && digits < 4)
      code = code * 10 + (rest[q++] - '0'), ++digits;
    if (digits == 0 || code > 255) continue;
    while (q < rest.size() && (rest[q] == ' ' || rest[q] == '\t')) ++q;
    if (q >= rest.size() || rest[q] != '/') continue;
    const size_t nameStart = ++q;
    while (q < rest.size() && std::strchr(" \t\r\n/[]{}()<>%", rest[q]) == nullptr) ++q;
    out.builtin[static_cast<size_t>(code)] = glyphNameRune(rest.substr(nameStart, q - nameStart));
    any = true;
    // The array ends at its "def"; a "dup" further on belongs to something else.
    if (rest.substr(q, 20).find("def") != std::string_view::npos) break;
  }
  // With no entry found the table becomes empty, which tells "no encoding" apart from 256 codes
  // without a character.
  if (!any) out.builtin.clear();
}

}  // namespace

// A binary search, so glyphRunes must be sorted by name in byte order; an entry out of place could
// hide others. Returns 0 for an unknown name.
char32_t glyphListRune(std::string_view name) {
  const GlyphRune* lo = glyphRunes;
  const GlyphRune* hi = glyphRunes + glyphRuneCount;
  const GlyphRune* it = std::lower_bound(
      lo, hi, name, [](const GlyphRune& g, std::string_view k) { return std::string_view(g.name) < k; });
  return it != hi && it->name == name ? it->rune : 0;
}

// Reduces a name to one character. A suffix is cut at the first dot ("a.sc" becomes "a") and only
// the first part of a ligature name is kept ("f_i" becomes "f"). The glyph list goes first, then
// the forms uniXXXX and uXXXX to uXXXXXX; 0 means no character was found.
char32_t glyphNameRune(std::string_view name) {
  const size_t dot = name.find('.');
  // A dot at the very start is part of the name, as in ".notdef"; cutting there would leave
  // nothing.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  const size_t under = name.find('_');
  if (under != std::string_view::npos && under > 0) name = name.substr(0, under);
  if (char32_t r = glyphListRune(name); r != 0) return r;
  if (name.size() >= 7 && name.starts_with("uni")) {
    // Only the first four digits count, so "uni00410042" gives U+0041.
    if (std::optional<uint32_t> v = hexValue(name.substr(3, 4)); v && usable(*v)) return static_cast<char32_t>(*v);
  }
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    if (std::optional<uint32_t> v = hexValue(name.substr(1)); v && usable(*v)) return static_cast<char32_t>(*v);
  }
  return 0;
}

// Starts from an empty fontProgram and lets one reader fill in what it finds. Damage is not
// reported: the tables concerned stay empty or partly filled, so callers must be ready for empty
// ones. Data beyond kMaxFontProgram is ignored, and offsets pointing there count as out of range.
fontProgram parseFontProgram(std::string_view data, programKind kind) {
  fontProgram out;
  if (data.size() > kMaxFontProgram) data = data.substr(0, kMaxFontProgram);
  switch (kind) {
    case programKind::type1:
      readType1(data, out);
      break;
    case programKind::cff:
      readCff(data, out);
      break;
    case programKind::sfnt:
      readSfnt(data, out);
      break;
  }
  return out;
}

}  // namespace qel::pdf
