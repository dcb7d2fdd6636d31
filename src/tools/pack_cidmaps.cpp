// Build tool: packs Adobe's CMap resources of the four CJK character
// collections (as Debian's poppler-data installs them under
// /usr/share/poppler/cMap/Adobe-<collection>/) into the blob that
// pdfreader/cid_tables.cpp reads in place (common/cidmap_format.h).
//
//   qel_pack_cidmaps <cMap folder> <out.blob>
//
// Per collection:
//  - CID -> Unicode from Adobe-<collection>-UCS2 (a CMap from CIDs to
//    UTF-16), variation selectors dropped; CIDs it leaves out or maps to
//    U+FFFD take a character from the collection's Uni...-UTF32-H (Unicode
//    -> CID), the smallest code point outside the compatibility
//    ideographs and the private use area where there is one.
//  - The CMaps that a PDF file may name without embedding them (the
//    predefined CMaps of the PDF standard) and those they use: code space, cidrange/cidchar/notdefrange entries as
//    runs, the CMap it uses. The Unicode CMaps (Uni...-UCS2/UTF16/UTF32/UTF8) keep their entries by code point, so that
//    their forms share one copy.
// Identical range lists are stored once.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/cidmap_format.h"
#include "tools/read_file.h"

namespace {

namespace fs = std::filesystem;
using qel::cidmap::CidRange;
using qel::cidmap::CodeSpace;
using qel::cidmap::UniRange;

using qel::tools::ReadFile;

// The PostScript tokens of a CMap file that matter here: hex strings (kept
// with their brackets), names (with their slash), numbers and words.
std::vector<std::string> Tokens(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '%') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      ++i;
    } else if (c == '(') {
      // A string in parentheses is skipped whole. The scan starts on the opening bracket, which
      // takes depth to 1; "(a(b)c)" goes 1, 2, 1, 0 and ends there. A backslash hides the next
      // character, so an escaped bracket does not count.
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '(') {
          ++depth;
        } else if (s[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
    } else if (c == '<' && i + 1 < s.size() && s[i + 1] != '<') {
      // Anything but hex digits is dropped, so "<00 41>" becomes "<0041>". A string that is never
      // closed ends the scan with the tokens found so far.
      const size_t end = s.find('>', i);
      if (end == std::string::npos) break;
      std::string hex;
      for (size_t k = i + 1; k < end; ++k) {
        if (std::isxdigit(static_cast<unsigned char>(s[k]))) hex += s[k];
      }
      out.push_back("<" + hex + ">");
      i = end + 1;
    } else if (std::strchr("[]{}", c) != nullptr) {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '<' || c == '>') {
      out.push_back(s.substr(i, 2));
      i += 2;
    } else {
      // Starting one past i keeps a name's leading slash and guarantees progress when c is itself
      // a delimiter. "/WMode/Foo" splits into "/WMode" and "/Foo".
      size_t end = i + 1;
      while (end < s.size() && std::strchr(" \t\r\n\f()<>[]{}/%", s[end]) == nullptr) ++end;
      out.push_back(s.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

bool IsHex(const std::string& t) { return t.size() >= 2 && t.front() == '<' && t.back() == '>'; }

// Expects a bracketed token from Tokens and reads the digits between the brackets in pairs:
// "<8140>" gives the two bytes 81 and 40. std::stoi throws on a pair that does not start with a
// hex digit.
std::string HexBytes(const std::string& t) {
  std::string out;
  for (size_t i = 1; i + 2 < t.size(); i += 2) out += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
  return out;
}

// Holds at most four bytes, as a fifth would shift the first one out; an empty code gives 0.
uint32_t BigEndian(const std::string& b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// The ends are inclusive and stay byte strings because a code's length is part of it: <20> and
// <0020> are different codes with the same number. In bf entries the value stays 0 and the
// destination is kept beside the entry.
struct Entry {
  std::string lo, hi;  // bytes
  uint32_t value = 0;  // the first CID
};

struct ParsedCMap {
  std::vector<std::pair<std::string, std::string>> space;
  std::vector<Entry> cids;                        // cidrange, cidchar, notdefrange
  std::vector<std::pair<Entry, std::string>> bf;  // bfrange/bfchar: range, destination bytes
  std::string use;                                // usecmap
  int wmode = 0;
};

// Works as a small state machine: `block` is empty outside a begin...end section and names the
// section inside one. Words inside are only collected; they are read in groups of two or three
// once the matching end word arrives.
ParsedCMap Parse(const std::string& text) {
  ParsedCMap out;
  const std::vector<std::string> t = Tokens(text);
  std::string block;
  std::vector<std::string> operands;
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string& w = t[i];
    // "begincmap" encloses the other sections, so taking it for a block would swallow them all as
    // operands. The entry count in front of a begin word is not used.
    if (w.rfind("begin", 0) == 0 && w != "begin" && w != "begincmap") {
      block = w.substr(5);
      operands.clear();
      continue;
    }
    if (!block.empty() && w == "end" + block) {
      const size_t n = operands.size();
      if (block == "codespacerange") {
        for (size_t k = 0; k + 1 < n; k += 2) out.space.emplace_back(HexBytes(operands[k]), HexBytes(operands[k + 1]));
      } else if (block == "cidrange" || block == "notdefrange") {
        for (size_t k = 0; k + 2 < n; k += 3) {
          out.cids.push_back(
              {HexBytes(operands[k]), HexBytes(operands[k + 1]), static_cast<uint32_t>(std::stoul(operands[k + 2]))});
        }
      } else if (block == "cidchar") {
        // A single code becomes a range whose ends are equal, so later steps need only handle
        // ranges.
        for (size_t k = 0; k + 1 < n; k += 2) {
          const std::string code = HexBytes(operands[k]);
          out.cids.push_back({code, code, static_cast<uint32_t>(std::stoul(operands[k + 1]))});
        }
      } else if (block == "bfrange") {
        for (size_t k = 0; k + 2 < n; k += 3) {
          if (!IsHex(operands[k + 2])) continue;
          out.bf.push_back({{HexBytes(operands[k]), HexBytes(operands[k + 1]), 0}, HexBytes(operands[k + 2])});
        }
      } else if (block == "bfchar") {
        for (size_t k = 0; k + 1 < n; k += 2) {
          const std::string code = HexBytes(operands[k]);
          out.bf.push_back({{code, code, 0}, HexBytes(operands[k + 1])});
        }
      }
      block.clear();
      continue;
    }
    if (!block.empty()) {
      operands.push_back(w);
      continue;
    }
    // The operator follows its operand: "/GBK-EUC-H usecmap" sets `use` to "GBK-EUC-H". Should
    // there be several, the last one counts.
    if (w == "usecmap" && i > 0 && t[i - 1].size() > 1 && t[i - 1][0] == '/') out.use = t[i - 1].substr(1);
    if (w == "/WMode" && i + 1 < t.size()) out.wmode = std::atoi(t[i + 1].c_str());
  }
  return out;
}

// UTF-16BE text as code points; nothing when it is not well formed.
std::optional<std::u32string> Utf16(const std::string& b) {
  // Empty input passes and gives an empty text, not nullopt; callers test for that themselves.
  if (b.size() % 2 != 0) return std::nullopt;
  std::u32string out;
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(b[i]) << 8 | static_cast<unsigned char>(b[i + 1]);
    // A high surrogate needs its low half right behind it. D842 DFB7 gives 0x10000 + (0x42 << 10)
    // + 0x3B7 = 0x20BB7, and the extra step of i passes over the second unit.
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 3 >= b.size()) return std::nullopt;
      const uint32_t l = static_cast<unsigned char>(b[i + 2]) << 8 | static_cast<unsigned char>(b[i + 3]);
      if (l < 0xDC00 || l > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return std::nullopt;
    }
    out += static_cast<char32_t>(u);
  }
  return out;
}

// Accepts exactly one character: the lead byte gives the length, which must equal the size of the
// whole code. E4 B8 80 has length 3, keeps 4 from the lead byte, then grows to 0x138 and 0x4E00.
std::optional<char32_t> Utf8(const std::string& b) {
  if (b.empty()) return std::nullopt;
  const unsigned char c0 = static_cast<unsigned char>(b[0]);
  size_t n = c0 < 0x80 ? 1 : (c0 >> 5) == 6 ? 2 : (c0 >> 4) == 14 ? 3 : (c0 >> 3) == 30 ? 4 : 0;
  if (n == 0 || n != b.size()) return std::nullopt;
  char32_t u = n == 1 ? c0 : c0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) u = u << 6 | (static_cast<unsigned char>(b[i]) & 0x3F);
  return u;
}

bool IsVariationSelector(char32_t u) { return (u >= 0xFE00 && u <= 0xFE0F) || (u >= 0xE0100 && u <= 0xE01EF); }
// Private use areas and compatibility ideographs: ToUnicode settles for one of these only when no
// other code point leads to the CID.
bool IsSecondChoice(char32_t u) {
  return (u >= 0xE000 && u <= 0xF8FF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0x2F800 && u <= 0x2FA1F) || u >= 0xF0000;
}

// Runs of consecutive keys with consecutive values, spans split to fit 16 bits.
template <typename Map>
std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> Runs(const Map& m) {
  // The span counts the keys after the first, so a lone key has span 0. The map's ascending order
  // is what lets each key be compared with the last run alone: {5:10, 6:11, 8:12} gives 5 (span 1,
  // value 10) and 8 (span 0, value 12).
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> out;  // lo -> (span, value)
  for (const auto& [k, v] : m) {
    if (!out.empty()) {
      auto& [lo, sv] = out.back();
      if (sv.first < 0xFFFF && lo + sv.first + 1 == k && sv.second + sv.first + 1 == v) {
        ++sv.first;
        continue;
      }
    }
    out.push_back({k, {0, v}});
  }
  return out;
}

// The output under construction. Positions are handed out as offsets, never pointers, because the
// buffer may move whenever something is appended.
class Blob {
 public:
  // Pads first, so that each piece starts on a multiple of four: with 10 bytes held, the next one
  // starts at 12.
  uint32_t Append(const void* data, size_t n) {
    while (bytes_.size() % 4 != 0) bytes_ += '\0';
    const uint32_t at = static_cast<uint32_t>(bytes_.size());
    bytes_.append(static_cast<const char*>(data), n);
    return at;
  }
  // A list of records, stored once however often it is given.
  template <typename T>
  uint32_t Shared(const std::vector<T>& v) {
    // Offset 0 is where the header lies, so it cannot be mistaken for a stored list; the count
    // kept beside it is 0 as well.
    if (v.empty()) return 0;
    // Lists are compared by their raw bytes, so unused bytes in a record must be set alike or
    // equal lists would be stored twice.
    std::string key(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    auto it = shared_.find(key);
    if (it != shared_.end()) return it->second;
    // The append has to come before the move below, which empties the key.
    const uint32_t at = Append(key.data(), key.size());
    shared_.emplace(std::move(key), at);
    return at;
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
  std::map<std::string, uint32_t> shared_;
};

// The predefined CMaps of the PDF standard (ISO 32000), by collection.
const char* const kPredefined[] = {
    "GB-EUC-H",
    "GB-EUC-V",
    "GBpc-EUC-H",
    "GBpc-EUC-V",
    "GBK-EUC-H",
    "GBK-EUC-V",
    "GBKp-EUC-H",
    "GBKp-EUC-V",
    "GBK2K-H",
    "GBK2K-V",
    "UniGB-UCS2-H",
    "UniGB-UCS2-V",
    "UniGB-UTF16-H",
    "UniGB-UTF16-V",
    "B5pc-H",
    "B5pc-V",
    "HKscs-B5-H",
    "HKscs-B5-V",
    "ETen-B5-H",
    "ETen-B5-V",
    "ETenms-B5-H",
    "ETenms-B5-V",
    "CNS-EUC-H",
    "CNS-EUC-V",
    "UniCNS-UCS2-H",
    "UniCNS-UCS2-V",
    "UniCNS-UTF16-H",
    "UniCNS-UTF16-V",
    "83pv-RKSJ-H",
    "90ms-RKSJ-H",
    "90ms-RKSJ-V",
    "90msp-RKSJ-H",
    "90msp-RKSJ-V",
    "90pv-RKSJ-H",
    "Add-RKSJ-H",
    "Add-RKSJ-V",
    "EUC-H",
    "EUC-V",
    "Ext-RKSJ-H",
    "Ext-RKSJ-V",
    "H",
    "V",
    "UniJIS-UCS2-H",
    "UniJIS-UCS2-V",
    "UniJIS-UCS2-HW-H",
    "UniJIS-UCS2-HW-V",
    "UniJIS-UTF16-H",
    "UniJIS-UTF16-V",
    "KSC-EUC-H",
    "KSC-EUC-V",
    "KSCms-UHC-H",
    "KSCms-UHC-V",
    "KSCms-UHC-HW-H",
    "KSCms-UHC-HW-V",
    "KSCpc-EUC-H",
    "UniKS-UCS2-H",
    "UniKS-UCS2-V",
    "UniKS-UTF16-H",
    "UniKS-UTF16-V",
};

// Returns false so that callers can report and give up in one return statement.
bool Fail(const std::string& what) {
  std::cerr << "qel_pack_cidmaps: " << what << "\n";
  return false;
}

// Both parts go into file names: "GB1" gives the folder Adobe-GB1 and the file Adobe-GB1-UCS2,
// "UniGB" gives UniGB-UTF32-H.
struct Collection {
  std::string ordering;  // GB1
  std::string uni;       // UniGB
};

// CID -> characters of one collection.
bool ToUnicode(const fs::path& dir, const Collection& c, std::map<uint32_t, std::u32string>* out) {
  std::string text;
  if (!ReadFile(dir / ("Adobe-" + c.ordering + "-UCS2"), &text))
    return Fail("cannot read Adobe-" + c.ordering + "-UCS2");
  // The loop's reference to the member keeps the whole parsed temporary alive until the loop ends.
  for (const auto& [range, dst] : Parse(text).bf) {
    std::optional<std::u32string> u = Utf16(dst);
    if (!u || u->empty()) continue;
    std::u32string s;
    for (char32_t ch : *u) {
      if (!IsVariationSelector(ch)) s += ch;
    }
    // Skipping leaves the CID without an entry, which is what lets the second source below fill
    // it.
    if (s.empty() || s == U"\uFFFD") continue;
    const uint32_t lo = BigEndian(range.lo), hi = BigEndian(range.hi);
    // CIDs are stored in 16 bits; the second bound also cuts short a range that runs past them.
    for (uint32_t cid = lo; cid <= hi && cid <= 0xFFFF; ++cid) {
      std::u32string one = s;
      // Only the last character advances: a range 5 to 7 with the text "AB" gives "AB", "AC" and
      // "AD".
      one.back() += cid - lo;
      (*out)[cid] = one;
    }
  }
  if (!ReadFile(dir / (c.uni + "-UTF32-H"), &text)) return Fail("cannot read " + c.uni + "-UTF32-H");
  // Kept apart from `out` until the end, so that the test for a taken CID sees only the first
  // source and a poor candidate can still be replaced.
  std::map<uint32_t, char32_t> fill;
  for (const Entry& e : Parse(text).cids) {
    const uint32_t lo = BigEndian(e.lo), hi = BigEndian(e.hi);
    for (uint32_t u = lo; u <= hi; ++u) {
      // The table runs from code point to CID and is inverted here, so several code points may
      // compete for one CID.
      const uint32_t cid = e.value + (u - lo);
      if (out->count(cid) || u < 0x20) continue;
      auto it = fill.find(cid);
      const char32_t ch = static_cast<char32_t>(u);
      // The first candidate stays unless it is a second choice and the new one is not: U+F900
      // gives way to U+20000, but U+4E00 gives way to nothing.
      if (it == fill.end() || (IsSecondChoice(it->second) && !IsSecondChoice(ch))) fill[cid] = ch;
    }
  }
  for (const auto& [cid, ch] : fill) (*out)[cid] = std::u32string(1, ch);
  return true;
}

// The form decides how PackCMap files the codes: kBytes by length and number, the others by code
// point. Only names that start with "Uni" are looked at further, so "UniJIS-UTF16-H" is kUtf16 and
// "GBK-EUC-H" is kBytes.
qel::cidmap::Form FormOf(const std::string& name) {
  if (name.rfind("Uni", 0) != 0) return qel::cidmap::kBytes;
  if (name.find("UCS2") != std::string::npos) return qel::cidmap::kUcs2;
  if (name.find("UTF16") != std::string::npos) return qel::cidmap::kUtf16;
  if (name.find("UTF32") != std::string::npos) return qel::cidmap::kUtf32;
  if (name.find("UTF8") != std::string::npos) return qel::cidmap::kUtf8;
  return qel::cidmap::kBytes;
}

// The code point of a code of a Unicode CMap.
std::optional<uint32_t> CodePoint(const std::string& code, qel::cidmap::Form form) {
  switch (form) {
    case qel::cidmap::kUtf16: {
      // A surrogate pair is four bytes but one character, so it passes; two separate characters do
      // not.
      std::optional<std::u32string> u = Utf16(code);
      if (!u || u->size() != 1) return std::nullopt;
      return static_cast<uint32_t>((*u)[0]);
    }
    case qel::cidmap::kUtf8: {
      std::optional<char32_t> u = Utf8(code);
      if (!u) return std::nullopt;
      return static_cast<uint32_t>(*u);
    }
    default:
      // Here the code's number already is the code point.
      return BigEndian(code);
  }
}

// Every code of a range, for the forms whose codes are not consecutive
// integers: the last byte runs from lo's to hi's, the others are lo's.
std::vector<std::string> Codes(const Entry& e) {
  std::vector<std::string> out;
  if (e.lo.size() != e.hi.size() || e.lo.empty()) return out;
  std::string code = e.lo;
  // The counter is an int because a byte would wrap after 0xFF and never pass a range that ends
  // there.
  for (int b = static_cast<unsigned char>(e.lo.back()); b <= static_cast<unsigned char>(e.hi.back()); ++b) {
    code.back() = static_cast<char>(b);
    out.push_back(code);
  }
  return out;
}

// A record with the name of the CMap it uses. The name becomes an index only in Pack, once the
// final order of the table is known.
struct Packed {
  qel::cidmap::CMap rec{};
  std::string use;
};

bool PackCMap(Blob& blob, const std::string& name, const ParsedCMap& p, uint8_t ordering, Packed* out) {
  // The name must leave room for its closing zero, which the copy below includes.
  if (name.size() >= static_cast<size_t>(qel::cidmap::kNameSize)) return Fail("name too long: " + name);
  qel::cidmap::CMap& rec = out->rec;
  std::memcpy(rec.name, name.c_str(), name.size() + 1);
  rec.ordering = ordering;
  rec.form = FormOf(name);
  rec.wmode = static_cast<uint8_t>(p.wmode == 1);
  // Means no parent, and stays so unless Pack finds one to link.
  rec.parent = -1;
  out->use = p.use;
  std::vector<CodeSpace> spaces;
  for (const auto& [lo, hi] : p.space) {
    if (lo.size() != hi.size() || lo.empty() || lo.size() > 4) return Fail(name + ": bad code space range");
    // Zeroed first, so that bytes past a short code's length are equal in equal ranges and Shared
    // can recognise them.
    CodeSpace cs{};
    cs.len = static_cast<uint8_t>(lo.size());
    std::memcpy(cs.lo, lo.data(), lo.size());
    std::memcpy(cs.hi, hi.data(), hi.size());
    spaces.push_back(cs);
  }
  rec.space = blob.Shared(spaces);
  rec.space_count = static_cast<uint32_t>(spaces.size());
  // One map for each code length, so <20> and <0020> do not collide. The Unicode forms use the
  // first map only, whatever length their codes have.
  std::map<uint32_t, uint32_t> byLength[4];
  for (const Entry& e : p.cids) {
    if (e.lo.empty() || e.lo.size() > 4 || e.lo.size() != e.hi.size()) return Fail(name + ": bad CID range");
    if (rec.form == qel::cidmap::kBytes) {
      const uint32_t lo = BigEndian(e.lo), hi = BigEndian(e.hi);
      // Spelling out each code lets a later entry override an earlier one and lets Runs join
      // neighbours: <20> to <22> from CID 1 and <23> at CID 4 become one run of span 3.
      for (uint32_t c = lo; c <= hi; ++c) byLength[e.lo.size() - 1][c] = e.value + (c - lo);
      continue;
    }
    const std::vector<std::string> codes = Codes(e);
    for (size_t k = 0; k < codes.size(); ++k) {
      // A code without a code point is left out, but k still counts it, so the codes after it keep
      // their CIDs.
      if (std::optional<uint32_t> u = CodePoint(codes[k], static_cast<qel::cidmap::Form>(rec.form))) {
        byLength[0][*u] = e.value + static_cast<uint32_t>(k);
      }
    }
  }
  for (int n = 0; n < 4; ++n) {
    std::vector<CidRange> ranges;
    for (const auto& [lo, sv] : Runs(byLength[n])) {
      // The cast below would silently cut a larger value, so the build stops instead.
      if (sv.second > 0xFFFF) return Fail(name + ": CID past 65535");
      ranges.push_back(CidRange{lo, static_cast<uint16_t>(sv.first), static_cast<uint16_t>(sv.second)});
    }
    rec.ranges[n] = blob.Shared(ranges);
    rec.range_count[n] = static_cast<uint32_t>(ranges.size());
  }
  return true;
}

bool Pack(const fs::path& root, const fs::path& outPath) {
  // The position in this list is the ordering number written into each CMap record.
  const Collection collections[qel::cidmap::kOrderings] = {
      {"GB1", "UniGB"}, {"CNS1", "UniCNS"}, {"Japan1", "UniJIS"}, {"Korea1", "UniKS"}};
  Blob blob;
  qel::cidmap::Header header{};
  // Reserves the space at offset 0. The header and the orderings are filled in while packing and
  // copied over these placeholders at the end.
  blob.Append(&header, sizeof header);
  qel::cidmap::Ordering orderings[qel::cidmap::kOrderings] = {};
  const uint32_t orderingsAt = blob.Append(orderings, sizeof orderings);
  std::vector<Packed> cmaps;
  std::string notice;
  for (int o = 0; o < qel::cidmap::kOrderings; ++o) {
    const Collection& c = collections[o];
    const fs::path dir = root / ("Adobe-" + c.ordering);
    std::map<uint32_t, std::u32string> toUnicode;
    if (!ToUnicode(dir, c, &toUnicode)) return false;
    std::map<uint32_t, uint32_t> single;
    std::vector<UniRange> seqs;
    std::vector<uint32_t> pool;
    for (const auto& [cid, s] : toUnicode) {
      if (s.size() == 1) {
        single[cid] = s[0];
        continue;
      }
      // A text of several characters goes to the pool as its length followed by its characters,
      // and the record holds the flagged index of the length. With an empty pool, "fi" adds 2,
      // 0x66, 0x69 at index 0, and the next text starts at 3.
      seqs.push_back(
          UniRange{static_cast<uint16_t>(cid), 0, qel::cidmap::kSequence | static_cast<uint32_t>(pool.size())});
      pool.push_back(static_cast<uint32_t>(s.size()));
      for (char32_t ch : s) pool.push_back(ch);
    }
    std::vector<UniRange> ranges;
    for (const auto& [lo, sv] : Runs(single)) {
      ranges.push_back(UniRange{static_cast<uint16_t>(lo), static_cast<uint16_t>(sv.first), sv.second});
    }
    ranges.insert(ranges.end(), seqs.begin(), seqs.end());
    // Merges the sequences in among the runs by CID. No two records start at the same CID, since
    // each came from one map key.
    std::sort(ranges.begin(), ranges.end(), [](const UniRange& a, const UniRange& b) { return a.cid < b.cid; });
    orderings[o].to_unicode = blob.Shared(ranges);
    orderings[o].to_unicode_count = static_cast<uint32_t>(ranges.size());
    orderings[o].pool = blob.Shared(pool);
    orderings[o].pool_count = static_cast<uint32_t>(pool.size());

    std::vector<std::string> wanted;
    for (const char* name : kPredefined) {
      // The list covers all four collections, so names that are not in this folder are passed
      // over.
      if (fs::exists(dir / name)) wanted.push_back(name);
    }
    // Counts by index because `wanted` grows inside the loop, which could invalidate an iterator.
    // A name is added only once, so CMaps that use each other cannot keep the loop going.
    for (size_t k = 0; k < wanted.size(); ++k) {
      const fs::path f = dir / wanted[k];
      std::string text;
      // Names added through usecmap were not checked for existence, so a missing one ends the
      // build here.
      if (!ReadFile(f, &text)) return Fail("cannot read " + f.string());
      if (notice.empty()) {
        for (size_t at = text.find("%%Copyright:"); at != std::string::npos; at = text.find("%%Copyright:", at)) {
          const size_t end = text.find('\n', at);
          std::string line = text.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
          if (!line.empty() && line[0] == ' ') line.erase(0, 1);
          notice += line + "\n";
          if (end == std::string::npos) break;
          at = end;
        }
      }
      ParsedCMap p = Parse(text);
      // A CMap with no CIDs of its own is still kept when it uses another and has no bf entries,
      // since it then stands for its parent.
      if (p.cids.empty() && (p.use.empty() || !p.bf.empty())) continue;  // not a CMap to CIDs
      if (!p.use.empty() && std::find(wanted.begin(), wanted.end(), p.use) == wanted.end()) wanted.push_back(p.use);
      Packed packed;
      if (!PackCMap(blob, f.filename().string(), p, static_cast<uint8_t>(o), &packed)) return false;
      cmaps.push_back(std::move(packed));
    }
  }
  // A CMap that uses one left out (a map to Unicode) is left out too.
  for (bool dropped = true; dropped;) {
    // Starts over after each removal, because erasing spoils the iterators and may orphan another
    // CMap: if A uses B and B uses a missing C, the first pass drops B and the next one A.
    dropped = false;
    for (auto it = cmaps.begin(); it != cmaps.end(); ++it) {
      const std::string& use = it->use;
      if (use.empty() || std::any_of(cmaps.begin(), cmaps.end(), [&](const Packed& q) { return use == q.rec.name; })) {
        continue;
      }
      cmaps.erase(it);
      dropped = true;
      break;
    }
  }
  // Must come before the parents are linked, since a parent is an index into the sorted table.
  std::sort(cmaps.begin(), cmaps.end(),
            [](const Packed& a, const Packed& b) { return std::strcmp(a.rec.name, b.rec.name) < 0; });
  for (Packed& p : cmaps) {
    if (p.use.empty()) continue;
    // Always finds one, as the loop above removed every CMap whose parent is absent.
    auto it = std::find_if(cmaps.begin(), cmaps.end(), [&](const Packed& q) { return p.use == q.rec.name; });
    p.rec.parent = static_cast<int32_t>(it - cmaps.begin());
  }
  std::vector<qel::cidmap::CMap> recs;
  for (const Packed& p : cmaps) recs.push_back(p.rec);
  header.magic = qel::cidmap::kMagic;
  header.version = qel::cidmap::kVersion;
  header.orderings = orderingsAt;
  header.cmap_table = blob.Append(recs.data(), recs.size() * sizeof(qel::cidmap::CMap));
  header.cmaps = static_cast<uint32_t>(recs.size());
  header.notice = blob.Append(notice.data(), notice.size());
  header.notice_size = static_cast<uint32_t>(notice.size());
  // Taken after the last append, so that it covers the whole blob.
  header.size = static_cast<uint32_t>(blob.bytes().size());
  // The buffer's address is asked for only now, as earlier appends may have moved it.
  std::memcpy(blob.bytes().data(), &header, sizeof header);
  std::memcpy(blob.bytes().data() + orderingsAt, orderings, sizeof orderings);
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out.write(blob.bytes().data(), static_cast<std::streamsize>(blob.bytes().size()));
  if (!out) return Fail("cannot write " + outPath.string());
  return true;
}

}  // namespace

// Exits with 2 for wrong usage and 1 for a failed pack, whose reason Fail has already printed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qel_pack_cidmaps <cMap folder> <out.blob>\n";
    return 2;
  }
  return Pack(argv[1], argv[2]) ? 0 : 1;
}
