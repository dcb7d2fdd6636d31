// The layout of the packed character-collection tables of the PDF reader:
// Adobe's predefined CMaps (codes -> CIDs) of the Adobe-GB1, -CNS1,
// -Japan1 and -Korea1 collections and, per collection, CID -> Unicode.
// Written at build time by tools/pack_cidmaps.cpp from Debian's
// poppler-data and read in place by pdfreader/cid_tables.cpp.
//
// All numbers are in the machine's order, every offset counts from the
// start of the blob and every record starts on a 4-byte boundary:
//
//   Header
//   Ordering[kOrderings]         at header.orderings
//   CodeSpace, CidRange, UniRange and u32 records the others point into
//   CMap[header.cmaps]           at header.cmap_table, sorted by name
//   the licence text of the tables (header.notice, header.notice_size)
#ifndef QEL_COMMON_CIDMAP_FORMAT_H_
#define QEL_COMMON_CIDMAP_FORMAT_H_

#include <cstdint>

namespace qel::cidmap {

inline constexpr uint32_t kMagic = 0x44494351;  // "QCID"
inline constexpr uint32_t kVersion = 1;
inline constexpr int kOrderings = 4;
// The collections, in the order of the Ordering records.
inline constexpr const char* kOrderingNames[kOrderings] = {"GB1", "CNS1", "Japan1", "Korea1"};

struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t orderings;
  uint32_t cmaps;
  uint32_t cmap_table;
  uint32_t notice;
  uint32_t notice_size;
  uint32_t size;  // of the whole blob
};

// How a CMap's codes are read. kBytes: by its code space ranges, each code
// looked up among the ranges of its length. The Unicode forms: each code is
// one character in that form, looked up by its code point.
enum Form : uint8_t { kBytes = 0, kUcs2 = 1, kUtf16 = 2, kUtf32 = 3, kUtf8 = 4 };

struct Ordering {
  uint32_t to_unicode;  // UniRange[], by CID
  uint32_t to_unicode_count;
  uint32_t pool;  // u32[]: the character sequences of UniRange
  uint32_t pool_count;
};

struct CodeSpace {
  uint8_t len;    // 1 to 4
  uint8_t lo[4];  // byte by byte: code byte i within [lo[i], hi[i]]
  uint8_t hi[4];
  uint8_t pad[3];
};

// Codes lo .. lo + span: CIDs cid .. cid + span.
struct CidRange {
  uint32_t lo;
  uint16_t span;
  uint16_t cid;
};

// CIDs cid .. cid + span: characters uni .. uni + span; with kSequence set,
// the one CID cid gives the characters pool[uni & ~kSequence + 1 ...],
// pool[uni & ~kSequence] of them.
struct UniRange {
  uint16_t cid;
  uint16_t span;
  uint32_t uni;
};
inline constexpr uint32_t kSequence = 0x80000000u;

inline constexpr int kNameSize = 32;

struct CMap {
  char name[kNameSize];  // NUL-terminated
  uint8_t ordering;      // index into the Ordering records
  uint8_t form;          // Form
  uint8_t wmode;         // 0 horizontal, 1 vertical
  uint8_t pad;
  int32_t parent;  // the CMap it uses (usecmap), looked up after its own ranges; -1 none
  uint32_t space;  // CodeSpace[]
  uint32_t space_count;
  // CidRange[] per code length 1 to 4, each sorted by lo; the Unicode forms
  // keep all their ranges under length 1, by code point.
  uint32_t ranges[4];
  uint32_t range_count[4];
};

}  // namespace qel::cidmap

#endif  // QEL_COMMON_CIDMAP_FORMAT_H_
