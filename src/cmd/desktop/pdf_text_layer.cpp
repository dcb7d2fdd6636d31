/*
 * Reads a CMap token by token and splices rewritten bfchar and bfrange sections into a copy of the
 * rest. FoldToUnicodeRadicals drives this: at a section header it has ReadChars or ReadRanges
 * collect the entries, already folded, into a Section, and EmitSection writes that Section back
 * only if a target changed. One entry budget runs across all sections of a map, and a section that
 * cannot be read gives up the whole map, edits already made included. FoldPdfTextLayer hands a
 * whole PDF to the qpdf module instead.
 */
#include "cmd/desktop/pdf_text_layer.h"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "common/cjk_radicals.h"
#include "pdfreader/object.h"
#include "service/import/qpdf_module.h"

namespace qel {

namespace {

// Entries per section, as CMap readers expect them.
constexpr size_t kPerSection = 100;
// Entries read from one map (a bfrange counts its codes).
constexpr size_t kMaxEntries = size_t{1} << 20;

// UTF-16BE to code points; false when the bytes are not well formed.
bool DecodeUtf16(std::string_view b, std::u32string& out) {
  if (b.empty() || b.size() % 2 != 0) return false;
  for (size_t i = 0; i < b.size(); i += 2) {
    const char32_t u = static_cast<unsigned char>(b[i]) << 8 | static_cast<unsigned char>(b[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs its partner in the next two bytes: <D841> alone has i + 3 = 3
      // against a size of 2 and is refused.
      if (i + 3 >= b.size()) return false;
      const char32_t l = static_cast<unsigned char>(b[i + 2]) << 8 | static_cast<unsigned char>(b[i + 3]);
      if (l < 0xDC00 || l > 0xDFFF) return false;
      // D841 DE28 gives 0x10000 + (0x41 << 10) + 0x228 = U+20628.
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      out.push_back(u);
    }
  }
  return true;
}

void AppendUnit(std::string& out, char32_t u) {
  out.push_back(static_cast<char>(u >> 8));
  out.push_back(static_cast<char>(u & 0xFF));
}

// The inverse of DecodeUtf16: U+20628 less 0x10000 is 0x10628, whose upper bits 0x41 and lower ten
// bits 0x228 give D841 DE28. A folded target can thus be longer than the one it replaces.
std::string EncodeUtf16(const std::u32string& cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      AppendUnit(out, 0xD800 + ((c - 0x10000) >> 10));
      AppendUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      AppendUnit(out, c);
    }
  }
  return out;
}

// The target with its radicals folded; nothing when it has none (or is
// no UTF-16 text).
std::optional<std::string> FoldTarget(std::string_view utf16) {
  std::u32string cps;
  if (!DecodeUtf16(utf16, cps)) return std::nullopt;
  bool changed = false;
  for (char32_t& c : cps) {
    const char32_t f = RadicalIdeograph(c);
    changed |= f != c;
    c = f;
  }
  if (!changed) return std::nullopt;
  return EncodeUtf16(cps);
}

void AppendHex(std::string& out, std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  out.push_back('<');
  for (char ch : bytes) {
    // A plain char may be negative, and would then index before the digits.
    const auto u = static_cast<unsigned char>(ch);
    out.push_back(digits[u >> 4]);
    out.push_back(digits[u & 15]);
  }
  out.push_back('>');
}

struct CharEntry {
  std::string code, dst;
};
struct RangeEntry {
  std::string lo, hi;
  std::string dst;               // when `array` is empty
  std::vector<std::string> array;  // the targets of an array range
};

// One bfchar or bfrange section as read, and what it becomes.
struct Section {
  std::vector<CharEntry> chars;
  std::vector<RangeEntry> ranges;
  // While this stays false the Section is dropped after reading and its source text is copied
  // instead.
  bool changed = false;
};

// The code `base` with `k` added to its last byte.
std::string Shifted(std::string s, unsigned k) {
  // There is no carry into the byte before, so callers keep the sum within 0xFF and the string
  // non-empty.
  s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + k);
  return s;
}

// Stops at endbfchar, not at the declared count, so the count written later comes from the entries
// read. Running out of input also ends in false, as the end token is no string.
bool ReadChars(pdf::buffer& b, Section& s, size_t& budget) {
  for (;;) {
    pdf::object code = b.readToken();
    if (code.IsKeyword("endbfchar")) return true;
    pdf::object dst = b.readToken();
    const std::string* c = code.get<std::string>();
    const std::string* d = dst.get<std::string>();
    if (c == nullptr || d == nullptr || budget == 0) return false;
    --budget;
    CharEntry e{*c, *d};
    if (auto folded = FoldTarget(e.dst)) {
      e.dst = std::move(*folded);
      s.changed = true;
    }
    s.chars.push_back(std::move(e));
  }
}

// A string range `r` whose codes cross radicals: the runs around them stay
// ranges, each radical's code becomes a bfchar entry of `out`.
void SplitRange(const RangeEntry& r, Section& out, bool& changed) {
  // Between 1 and 256, as the caller has checked that lo does not exceed hi: <20> to <2F> gives
  // 16.
  const unsigned count = static_cast<unsigned char>(r.hi.back()) - static_cast<unsigned char>(r.lo.back()) + 1;
  std::vector<std::optional<std::string>> folded(count);
  bool any = false;
  for (unsigned k = 0; k < count; ++k) {
    folded[k] = FoldTarget(Shifted(r.dst, k));
    any |= folded[k].has_value();
  }
  if (!any) {
    out.ranges.push_back(r);
    return;
  }
  changed = true;
  unsigned run = 0;  // the first code of the run of unchanged targets
  // The extra step at k == count closes the last run. With codes <10> to <13> and only the second
  // target folded, k = 1 emits the range <10> <10> and the entry <11>, and k = 4 emits the range
  // <12> <13>.
  for (unsigned k = 0; k <= count; ++k) {
    if (k < count && !folded[k]) continue;
    // Between two neighbouring radicals the run is empty (run == k) and no range is written.
    if (run < k) out.ranges.push_back(RangeEntry{Shifted(r.lo, run), Shifted(r.lo, k - 1), Shifted(r.dst, run), {}});
    if (k < count) out.chars.push_back(CharEntry{Shifted(r.lo, k), std::move(*folded[k])});
    run = k + 1;
  }
}

bool ReadRanges(pdf::buffer& b, Section& s, size_t& budget) {
  for (;;) {
    pdf::object lo = b.readToken();
    if (lo.IsKeyword("endbfrange")) return true;
    pdf::object hi = b.readToken();
    pdf::object dst = b.readToken();
    const std::string* l = lo.get<std::string>();
    const std::string* h = hi.get<std::string>();
    if (l == nullptr || h == nullptr || budget == 0) return false;
    --budget;
    RangeEntry r{*l, *h, {}, {}};
    if (dst.IsKeyword("[")) {
      for (;;) {
        pdf::object el = b.readToken();
        if (el.IsKeyword("]")) break;
        const std::string* e = el.get<std::string>();
        if (e == nullptr || budget == 0) return false;
        --budget;
        std::optional<std::string> folded = FoldTarget(*e);
        s.changed |= folded.has_value();
        // Each code has its own target here, so folding one needs no split of the range.
        r.array.push_back(folded ? std::move(*folded) : *e);
      }
      // EmitSection takes an empty array to mean a single target, so [] has no form in a
      // RangeEntry.
      if (r.array.empty()) return false;
      s.ranges.push_back(std::move(r));
      continue;
    }
    const std::string* d = dst.get<std::string>();
    if (d == nullptr) return false;
    r.dst = *d;
    const size_t n = r.lo.size();
    // A range as CMaps have them: codes of one length that differ in their
    // last byte only, targets that count up in their last byte. Others
    // are kept as they are.
    const bool plain = n >= 1 && n <= 4 && r.hi.size() == n && r.lo.compare(0, n - 1, r.hi, 0, n - 1) == 0 &&
                       static_cast<unsigned char>(r.lo.back()) <= static_cast<unsigned char>(r.hi.back()) &&
                       r.dst.size() >= 2 && r.dst.size() % 2 == 0 &&
                       static_cast<unsigned>(static_cast<unsigned char>(r.dst.back())) +
                               (static_cast<unsigned char>(r.hi.back()) - static_cast<unsigned char>(r.lo.back())) <=
                           0xFF;
    // Shifted does not carry, so only plain ranges can be split: <F8> to <FF> starting at <2EFC>
    // would reach 0xFC + 7 = 0x103.
    if (!plain) {
      s.ranges.push_back(std::move(r));
      continue;
    }
    // This may add to both lists of s; r is a separate local, so growing s.ranges does not disturb
    // it.
    SplitRange(r, s, s.changed);
  }
}

// A split range leaves bfchar entries beside the ranges, so one section read can come out as both
// kinds. Each list is cut into blocks with a count of their own: 250 entries become 100, 100 and
// 50.
void EmitSection(std::string& out, const Section& s) {
  for (size_t i = 0; i < s.ranges.size(); i += kPerSection) {
    const size_t end = std::min(s.ranges.size(), i + kPerSection);
    out += std::to_string(end - i) + " beginbfrange\n";
    for (size_t j = i; j < end; ++j) {
      const RangeEntry& r = s.ranges[j];
      AppendHex(out, r.lo);
      out.push_back(' ');
      AppendHex(out, r.hi);
      out.push_back(' ');
      if (r.array.empty()) {
        AppendHex(out, r.dst);
      } else {
        out.push_back('[');
        for (size_t k = 0; k < r.array.size(); ++k) {
          if (k > 0) out.push_back(' ');
          AppendHex(out, r.array[k]);
        }
        out.push_back(']');
      }
      out.push_back('\n');
    }
    out += "endbfrange\n";
  }
  for (size_t i = 0; i < s.chars.size(); i += kPerSection) {
    const size_t end = std::min(s.chars.size(), i + kPerSection);
    out += std::to_string(end - i) + " beginbfchar\n";
    for (size_t j = i; j < end; ++j) {
      AppendHex(out, s.chars[j].code);
      out.push_back(' ');
      AppendHex(out, s.chars[j].dst);
      out.push_back('\n');
    }
    out += "endbfchar\n";
  }
}

}  // namespace

std::optional<std::string> FoldToUnicodeRadicals(std::string_view cmap) {
  if (cmap.size() > kMaxToUnicodeMap) return std::nullopt;
  try {
    pdf::buffer b(pdf::MemorySource(cmap), 0);
    b.allowObjptr = false;
    b.allowStream = false;
    std::string out;
    size_t copied = 0;
    bool changed = false;
    size_t budget = kMaxEntries;
    int64_t count_at = -1;  // where the number before the current token began
    for (;;) {
      // Taken before the token is read, so it lies ahead of any space before the number. Cutting
      // there drops that space, and the newline written before the new section keeps the tokens
      // apart.
      const int64_t before = b.readOffset();
      pdf::object tok = b.readToken();
      if (tok.get<pdf::eod>() != nullptr) break;
      if (tok.get<int64_t>() != nullptr) {
        count_at = before;
        continue;
      }
      const bool chars = tok.IsKeyword("beginbfchar"), ranges = tok.IsKeyword("beginbfrange");
      if (!chars && !ranges) {
        // Only a number directly before the header is its count; any other token in between voids
        // it.
        count_at = -1;
        continue;
      }
      // A section without its count is a map no reader takes.
      if (count_at < 0) return std::nullopt;
      Section s;
      if (!(chars ? ReadChars(b, s, budget) : ReadRanges(b, s, budget))) return std::nullopt;
      if (s.changed) {
        // `copied` marks how much of the map is dealt with. This adds the untouched text up to the
        // old count, which must go because EmitSection writes new ones.
        out.append(cmap.substr(copied, static_cast<size_t>(count_at) - copied));
        out.push_back('\n');
        EmitSection(out, s);
        // Just past the end keyword. Unchanged sections after this leave the mark alone and go out
        // with the next copy or the tail.
        copied = static_cast<size_t>(b.readOffset());
        changed = true;
      }
      count_at = -1;
    }
    if (!changed) return std::nullopt;
    if (copied < cmap.size()) out.append(cmap.substr(copied));
    return out;
  } catch (const std::exception&) {
    // A throw while reading counts as an unreadable map, so callers see one kind of failure.
    return std::nullopt;
  }
}

std::optional<std::string> FoldPdfTextLayer(std::string_view pdf) {
  const QpdfModuleApi* qpdf = QpdfModule();
  // A missing module looks to the caller just like a PDF with nothing to fold.
  if (qpdf == nullptr) return std::nullopt;
  return qpdf->fold_text_layer(pdf);
}

}  // namespace qel
