/*
 * Finds a packed CMap by name, cuts strings into codes by its code space, and turns a code into a
 * CID and a CID into UTF-8 text. Everything is read in place: offsets in the blob's records are
 * resolved against one base pointer, which the first use sets after checking the header and record
 * bounds. Control usually runs from FindCMap to CodeLength, then Lookup, then AppendText. The maps
 * passed in must come from FindCMap, because their offsets and parent numbers mean something only
 * within this blob. If the check fails, no map is found and no text is appended.
 */
#include "pdfreader/cid_tables.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

// The embedded blob (cmake/CidMaps.cmake), followed by a NUL byte.
extern "C" {
extern const char qel_cidmaps_begin[];
extern const char qel_cidmaps_end[];
}

namespace qel::pdf::cid {

namespace {

using cidmap::CidRange;
using cidmap::CMap;
using cidmap::CodeSpace;
using cidmap::UniRange;

struct Tables {
  const char* base = nullptr;
  const cidmap::Header* header = nullptr;
  const cidmap::Ordering* orderings = nullptr;
  const CMap* cmaps = nullptr;
  uint32_t count = 0;
};

template <typename T>
const T* At(const char* base, uint32_t offset) {
  return reinterpret_cast<const T*>(base + offset);
}

// Every record the blob points to lies inside it; otherwise it reads as
// empty (a build that packed something else).
bool Checked(const char* base, size_t size, Tables* t) {
  auto inside = [&](uint32_t offset, uint64_t count, size_t each) {
    // The order matters: offset <= size comes first so that size - offset cannot wrap, and the
    // 64-bit count keeps the product from overflowing. With size 100 and offset 92, two 4-byte
    // records fit and three do not.
    return offset % 4 == 0 && offset <= size && count * each <= size - offset;
  };
  if (size < sizeof(cidmap::Header)) return false;
  const auto* h = At<cidmap::Header>(base, 0);
  // The stored size must equal the linked size, so a truncated blob fails here before its offsets
  // are used.
  if (h->magic != cidmap::kMagic || h->version != cidmap::kVersion || h->size != size) return false;
  if (!inside(h->orderings, cidmap::kOrderings, sizeof(cidmap::Ordering)) ||
      !inside(h->cmap_table, h->cmaps, sizeof(CMap)) || h->notice > size || h->notice_size > size - h->notice) {
    return false;
  }
  const auto* o = At<cidmap::Ordering>(base, h->orderings);
  for (int i = 0; i < cidmap::kOrderings; ++i) {
    if (!inside(o[i].to_unicode, o[i].to_unicode_count, sizeof(UniRange)) ||
        !inside(o[i].pool, o[i].pool_count, sizeof(uint32_t))) {
      return false;
    }
  }
  const auto* m = At<CMap>(base, h->cmap_table);
  for (uint32_t i = 0; i < h->cmaps; ++i) {
    // A NUL in the last name byte lets FindCMap read the name as a C string without leaving the
    // record. A negative parent passes, as it means the map has none.
    if (m[i].name[cidmap::kNameSize - 1] != '\0' || m[i].ordering >= cidmap::kOrderings ||
        m[i].parent >= static_cast<int32_t>(h->cmaps) || !inside(m[i].space, m[i].space_count, sizeof(CodeSpace))) {
      return false;
    }
    for (int n = 0; n < 4; ++n) {
      if (!inside(m[i].ranges[n], m[i].range_count[n], sizeof(CidRange))) return false;
    }
  }
  // Filled in only after every test has passed, so a null base marks a rejected blob for the
  // functions below.
  t->base = base;
  t->header = h;
  t->orderings = o;
  t->cmaps = m;
  t->count = h->cmaps;
  return true;
}

const Tables& TheTables() {
  // A function-local static is initialised once, even when several threads make the first call.
  static const Tables t = [] {
    Tables out;
    const size_t size = static_cast<size_t>(qel_cidmaps_end - qel_cidmaps_begin);
    if (!Checked(qel_cidmaps_begin, size, &out)) out = Tables{};
    return out;
  }();
  return t;
}

// Parents are looked up after a map's own ranges; a chain is short, and
// the bound only guards against a loop.
constexpr int kMaxChain = 8;

const CMap* Parent(const CMap& m) {
  const Tables& t = TheTables();
  return m.parent >= 0 ? &t.cmaps[m.parent] : nullptr;
}

// Each byte must lie in its own bounds; comparing whole values would accept too much. For the
// range 8140 to 9FFC, the code 8220 lies between the ends as a number, but its second byte 20 is
// below 40, so it is not held.
bool SpaceHolds(const CodeSpace& cs, std::string_view s) {
  if (s.size() < cs.len) return false;
  for (size_t i = 0; i < cs.len; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < cs.lo[i] || b > cs.hi[i]) return false;
  }
  return true;
}

// The code space of a map: its own, or the first in its chain that has one.
const CMap* WithSpace(const CMap& m) {
  const CMap* at = &m;
  for (int k = 0; at != nullptr && k < kMaxChain; ++k, at = Parent(*at)) {
    if (at->space_count > 0) return at;
  }
  return nullptr;
}

// Callers pass at most four bytes, which is what 32 bits can hold: 82 A0 gives 0x82A0.
uint32_t BigEndian(std::string_view b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// Needs ranges sorted by lo without overlaps. upper_bound finds the first range starting after
// key, so the one before it is the sole candidate. A range with lo 0x20, span 0x5E and cid 1 maps
// key 0x22 to 1 + 2 = 3; key 0x7F is 0x5F past lo, beyond the span, and gives none.
std::optional<uint32_t> InRanges(const CidRange* r, uint32_t n, uint32_t key) {
  const CidRange* end = r + n;
  const CidRange* it = std::upper_bound(r, end, key, [](uint32_t k, const CidRange& x) { return k < x.lo; });
  if (it == r) return std::nullopt;
  --it;
  if (key - it->lo > it->span) return std::nullopt;
  return static_cast<uint32_t>(it->cid) + (key - it->lo);
}

}  // namespace

const CMap* FindCMap(std::string_view name) {
  const Tables& t = TheTables();
  const CMap* end = t.cmaps + t.count;
  // The binary search relies on the map records being sorted by name in byte order. With an empty
  // table both ends are equal and the result is null.
  const CMap* it = std::lower_bound(t.cmaps, end, name,
                                    [](const CMap& m, std::string_view n) { return std::string_view(m.name) < n; });
  return it != end && std::string_view(it->name) == name ? it : nullptr;
}

size_t CodeLength(const CMap& m, std::string_view s) {
  if (s.empty()) return 0;
  const CMap* owner = WithSpace(m);
  if (owner == nullptr) return 1;
  const Tables& t = TheTables();
  const CodeSpace* spaces = At<CodeSpace>(t.base, owner->space);
  // Shorter lengths are tried first, so a one-byte range wins over a two-byte range that also
  // holds the start of s.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    for (uint32_t i = 0; i < owner->space_count; ++i) {
      if (spaces[i].len == n && SpaceHolds(spaces[i], s)) return n;
    }
  }
  const unsigned char first = static_cast<unsigned char>(s[0]);
  for (uint32_t i = 0; i < owner->space_count; ++i) {
    // An invalid code still consumes the length its first byte suggests, which keeps later codes
    // aligned; the length is cut to what is left of s.
    if (first >= spaces[i].lo[0] && first <= spaces[i].hi[0]) return std::min<size_t>(spaces[i].len, s.size());
  }
  return 1;
}

std::optional<char32_t> CodeCharacter(const CMap& m, std::string_view code) {
  if (code.empty()) return std::nullopt;
  uint32_t u = 0;
  switch (m.form) {
    case cidmap::kUcs2:
      if (code.size() != 2) return std::nullopt;
      u = BigEndian(code);
      break;
    case cidmap::kUtf16:
      if (code.size() == 2) {
        u = BigEndian(code);
        if (u >= 0xD800 && u < 0xE000) return std::nullopt;
      } else if (code.size() == 4) {
        const uint32_t hi = BigEndian(code.substr(0, 2)), lo = BigEndian(code.substr(2));
        if (hi < 0xD800 || hi >= 0xDC00 || lo < 0xDC00 || lo >= 0xE000) return std::nullopt;
        // For the pair D840 DC0B, the high half gives 0x40 << 10 = 0x10000 and the low half 0xB,
        // so the sum is U+2000B.
        u = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        return std::nullopt;
      }
      break;
    case cidmap::kUtf32:
      if (code.size() != 4) return std::nullopt;
      u = BigEndian(code);
      break;
    case cidmap::kUtf8: {
      size_t len = 0;
      const char32_t r = utf8::DecodeRune(code, &len);
      // The code must be exactly one character: bytes left over after the first rune make it
      // invalid.
      if (len != code.size() || r == utf8::kRuneError) return std::nullopt;
      u = r;
      break;
    }
    default:
      return std::nullopt;
  }
  if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return std::nullopt;
  return static_cast<char32_t>(u);
}

std::optional<uint32_t> Lookup(const CMap& m, std::string_view code) {
  if (code.empty() || code.size() > 4) return std::nullopt;
  const Tables& t = TheTables();
  uint32_t key = 0;
  // Byte-coded maps keep one range list per code length, so 20 and 0020 are looked up separately.
  // The Unicode forms use slot 0 alone, keyed by the decoded character.
  size_t slot = code.size() - 1;
  if (m.form != cidmap::kBytes) {
    std::optional<char32_t> u = CodeCharacter(m, code);
    if (!u) return std::nullopt;
    key = *u;
    slot = 0;
  } else {
    key = BigEndian(code);
  }
  const CMap* at = &m;
  for (int k = 0; at != nullptr && k < kMaxChain; ++k, at = Parent(*at)) {
    // A parent with another form has keys of another meaning, so the search ends there. Otherwise
    // the map's own ranges come before its parents', and the nearest map that has the code
    // decides.
    if (at->form != m.form) break;
    std::optional<uint32_t> cid = InRanges(At<CidRange>(t.base, at->ranges[slot]), at->range_count[slot], key);
    if (cid) return cid;
  }
  return std::nullopt;
}

int OrderingIndex(std::string_view registry, std::string_view ordering) {
  if (registry != "Adobe") return -1;
  for (int i = 0; i < cidmap::kOrderings; ++i) {
    if (ordering == cidmap::kOrderingNames[i]) return i;
  }
  return -1;
}

bool AppendText(int ordering, uint32_t cid, std::string& out) {
  const Tables& t = TheTables();
  if (t.base == nullptr || ordering < 0 || ordering >= cidmap::kOrderings || cid > 0xFFFF) return false;
  const cidmap::Ordering& o = t.orderings[ordering];
  const UniRange* r = At<UniRange>(t.base, o.to_unicode);
  const UniRange* end = r + o.to_unicode_count;
  const UniRange* it = std::upper_bound(r, end, cid, [](uint32_t c, const UniRange& x) { return c < x.cid; });
  if (it == r) return false;
  --it;
  // The step back made it->cid <= cid, so the unsigned difference cannot wrap.
  if (cid - it->cid > it->span) return false;
  if ((it->uni & cidmap::kSequence) == 0) {
    utf8::AppendRune(out, static_cast<char32_t>(it->uni + (cid - it->cid)));
    return true;
  }
  // With the flag removed, the value is an index into the pool, where a count is followed by that
  // many code points: 2, a, b appends a and b.
  const uint32_t at = it->uni & ~cidmap::kSequence;
  const uint32_t* pool = At<uint32_t>(t.base, o.pool);
  // The index is tested first so that the subtraction cannot wrap. With 10 pool entries and at =
  // 7, at most 2 code points may follow. Both tests run before anything is appended, so a failure
  // leaves out untouched.
  if (at >= o.pool_count || pool[at] > o.pool_count - at - 1) return false;
  for (uint32_t i = 0; i < pool[at]; ++i) utf8::AppendRune(out, static_cast<char32_t>(pool[at + 1 + i]));
  return true;
}

std::string_view Notice() {
  const Tables& t = TheTables();
  if (t.base == nullptr) return {};
  // The view points into the blob itself, so it stays valid for the life of the program.
  return std::string_view(t.base + t.header->notice, t.header->notice_size);
}

}  // namespace qel::pdf::cid
