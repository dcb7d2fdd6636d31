// Tests only: .xls files made in memory. A compound file (version 3,
// 512-byte sectors) holding the given streams in the root storage, the
// small ones in the mini stream; and the records of a BIFF8 workbook
// stream.
#ifndef QEL_SERVICE_IMPORT_XLS_TEST_SUPPORT_H_
#define QEL_SERVICE_IMPORT_XLS_TEST_SUPPORT_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/zip_test_support.h"

namespace qel::xls_testing {

using zip_test::Put16;
using zip_test::Put32;

inline std::string U16(uint32_t v) {
  std::string s;
  Put16(s, v);
  return s;
}
inline std::string U32(uint32_t v) {
  std::string s;
  Put32(s, v);
  return s;
}
inline std::string F64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return U32(static_cast<uint32_t>(bits)) + U32(static_cast<uint32_t>(bits >> 32));
}

// A compound file of `streams` (name, bytes).
inline std::string MakeCfb(const std::vector<std::pair<std::string, std::string>>& streams) {
  constexpr size_t kSector = 512, kMini = 64, kCutoff = 4096;
  constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  std::vector<std::string> sectors;  // the file after its header
  std::vector<uint32_t> fat;
  // A chain of whole sectors holding `data`; its first sector.
  auto chain = [&](const std::string& data) -> uint32_t {
    if (data.empty()) return kEnd;
    const uint32_t first = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += kSector) {
      std::string s = data.substr(at, kSector);
      s.resize(kSector, '\0');
      sectors.push_back(s);
      fat.push_back(at + kSector < data.size() ? static_cast<uint32_t>(sectors.size()) : kEnd);
    }
    return first;
  };
  std::string mini_stream;
  std::vector<uint32_t> mini_fat;
  std::vector<uint32_t> starts;
  for (const auto& [name, data] : streams) {
    if (data.size() >= kCutoff) {
      starts.push_back(chain(data));
      continue;
    }
    const uint32_t first = static_cast<uint32_t>(mini_stream.size() / kMini);
    for (size_t at = 0; at < data.size(); at += kMini) {
      std::string s = data.substr(at, kMini);
      s.resize(kMini, '\0');
      mini_stream += s;
      mini_fat.push_back(at + kMini < data.size() ? static_cast<uint32_t>(mini_stream.size() / kMini) : kEnd);
    }
    starts.push_back(data.empty() ? kEnd : first);
  }
  const uint32_t mini_start = chain(mini_stream);
  std::string mini_fat_bytes;
  for (uint32_t v : mini_fat) Put32(mini_fat_bytes, v);
  const uint32_t mini_fat_start = chain(mini_fat_bytes);
  // The directory: the root, then the streams as a chain of right siblings.
  auto entry = [](const std::string& name, int type, uint32_t right, uint32_t child, uint32_t start, uint32_t size) {
    std::string e;
    for (char c : name) Put16(e, static_cast<unsigned char>(c));
    Put16(e, 0);
    e.resize(64, '\0');
    Put16(e, static_cast<uint32_t>(2 * (name.size() + 1)));
    e += static_cast<char>(type);
    e += '\1';  // black
    Put32(e, 0xFFFFFFFF);
    Put32(e, right);
    Put32(e, child);
    e.resize(0x74, '\0');
    Put32(e, start);
    Put32(e, size);
    Put32(e, 0);
    return e;
  };
  std::string dir = entry("Root Entry", 5, 0xFFFFFFFF, streams.empty() ? 0xFFFFFFFF : 1, mini_start,
                          static_cast<uint32_t>(mini_stream.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    const uint32_t right = i + 1 < streams.size() ? static_cast<uint32_t>(i + 2) : 0xFFFFFFFF;
    dir += entry(streams[i].first, 2, right, 0xFFFFFFFF, starts[i], static_cast<uint32_t>(streams[i].second.size()));
  }
  const uint32_t dir_start = chain(dir);
  // The allocation table last, marking its own sectors.
  size_t fat_sectors = 1;
  while ((sectors.size() + fat_sectors) > fat_sectors * (kSector / 4)) ++fat_sectors;
  const uint32_t fat_start = static_cast<uint32_t>(sectors.size());
  for (size_t i = 0; i < fat_sectors; ++i) fat.push_back(kFatSect);
  fat.resize(fat_sectors * (kSector / 4), kFree);
  std::string fat_bytes;
  for (uint32_t v : fat) Put32(fat_bytes, v);
  for (size_t i = 0; i < fat_sectors; ++i) sectors.push_back(fat_bytes.substr(i * kSector, kSector));

  std::string h("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  h.resize(0x18, '\0');
  Put16(h, 0x3E);
  Put16(h, 3);
  Put16(h, 0xFFFE);
  Put16(h, 9);
  Put16(h, 6);
  h.resize(0x2C, '\0');
  Put32(h, static_cast<uint32_t>(fat_sectors));
  Put32(h, dir_start);
  Put32(h, 0);
  Put32(h, static_cast<uint32_t>(kCutoff));
  Put32(h, mini_fat_start);
  Put32(h, static_cast<uint32_t>(mini_fat_bytes.empty() ? 0 : (mini_fat_bytes.size() + kSector - 1) / kSector));
  Put32(h, kEnd);
  Put32(h, 0);
  for (size_t i = 0; i < 109; ++i) Put32(h, i < fat_sectors ? fat_start + static_cast<uint32_t>(i) : kFree);
  for (const std::string& s : sectors) h += s;
  return h;
}

// One BIFF record.
inline std::string Rec(uint16_t type, const std::string& data) {
  return U16(type) + U16(static_cast<uint32_t>(data.size())) + data;
}

// A BIFF8 XLUnicodeString: compressed (Latin-1) when every unit is below
// 256, else UTF-16.
inline std::string Str16(const std::u16string& s) {
  bool wide = false;
  for (char16_t c : s) wide = wide || c > 0xFF;
  std::string out = U16(static_cast<uint32_t>(s.size())) + (wide ? '\1' : '\0');
  for (char16_t c : s) {
    if (wide) {
      Put16(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A workbook stream: globals with `globals_extra` records (formats, XFs,
// the shared strings), one BOUNDSHEET per sheet (name, type, records
// between the sheet's BOF and EOF), then the sheets.
struct BiffSheet {
  std::u16string name;
  uint8_t type = 0;            // BOUNDSHEET's: 0 worksheet, 2 chart
  uint16_t bof_type = 0x0010;  // the sheet's BOF
  std::string records;
  bool eof = true;
  int offset_shift = 0;  // added to the BOUNDSHEET's offset (a damaged file)
};

inline std::string MakeWorkbookStream(const std::string& globals_extra, const std::vector<BiffSheet>& sheets) {
  const std::string bof_globals = Rec(0x0809, U16(0x0600) + U16(0x0005) + std::string(12, '\0'));
  std::string bounds_size;
  for (const BiffSheet& s : sheets) {
    std::string name = Str16(s.name);
    name.erase(0, 1);  // ShortXLUnicodeString: a one-byte length
    name[0] = static_cast<char>(s.name.size());
    bounds_size += Rec(0x0085, U32(0) + '\0' + static_cast<char>(s.type) + name);
  }
  size_t offset = bof_globals.size() + globals_extra.size() + bounds_size.size() + 4;
  std::string globals = bof_globals + globals_extra;
  std::string bodies;
  for (const BiffSheet& s : sheets) {
    std::string name = Str16(s.name);
    name.erase(0, 1);
    name[0] = static_cast<char>(s.name.size());
    globals += Rec(0x0085, U32(static_cast<uint32_t>(offset + bodies.size() + s.offset_shift)) + '\0' +
                               static_cast<char>(s.type) + name);
    bodies += Rec(0x0809, U16(0x0600) + U16(s.bof_type) + std::string(12, '\0')) + s.records;
    if (s.eof) bodies += Rec(0x000A, "");
  }
  globals += Rec(0x000A, "");
  return globals + bodies;
}

}  // namespace qel::xls_testing

#endif  // QEL_SERVICE_IMPORT_XLS_TEST_SUPPORT_H_
