// For tests only: ZIP archives made in memory, also ones that lie.
//
//   std::string zip = MakeZip({{"a.txt", "hello"}, {"big.bin", "", true, 300 << 20}});
#ifndef QEL_COMMON_ZIP_TEST_SUPPORT_H_
#define QEL_COMMON_ZIP_TEST_SUPPORT_H_

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel {

// One entry to be written by MakeZip. Its content is `data` followed by `zeros` zero bytes. With
// {"lying", "", true, 300 << 20, 10} the headers declare 10 bytes, while the packed size and the
// checksum stay those of the real 300 MiB.
struct ZipEntrySpec {
  std::string name;
  std::string data;
  bool deflate = true;
  size_t zeros = 0;  // this many zero bytes follow `data` (made while compressing)
  // When set, the sizes written in the headers instead of the real ones.
  int64_t declared_size = -1;
};

namespace zip_test {

// Writes the low 16 bits, low byte first, and drops the rest: 0x0800 becomes the bytes 00 08.
inline void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, uint32_t v) {
  // Low half first keeps the whole number little-endian: 0x04034b50 comes out as 50 4B 03 04, the
  // "PK" signature.
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The entry's bytes as stored, with its checksum and unpacked size.
inline std::string Pack(const ZipEntrySpec& e, uint32_t* crc, uint64_t* size) {
  *crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  *size = e.data.size() + e.zeros;
  *crc = static_cast<uint32_t>(crc32(*crc, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
  // One shared 1 MiB block stands in for any run of zeros, so a deflated entry of 300 MiB is never
  // held unpacked.
  static const std::string chunk(1 << 20, '\0');
  for (size_t left = e.zeros; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    *crc = static_cast<uint32_t>(crc32(*crc, reinterpret_cast<const Bytef*>(chunk.data()), n));
    left -= n;
  }
  if (!e.deflate) return e.data + std::string(e.zeros, '\0');
  z_stream zs{};
  // Negative window bits give raw deflate without the zlib header and trailer, which is the form
  // ZIP stores.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  char buf[1 << 16];
  auto pump = [&](const char* data, size_t n, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled buffer may mean that more output is waiting, so deflate runs again until
    // it leaves room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  pump(e.data.data(), e.data.size(), Z_NO_FLUSH);
  for (size_t left = e.zeros; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    pump(chunk.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&zs);
  return out;
}

}  // namespace zip_test

inline std::string MakeZip(const std::vector<ZipEntrySpec>& entries) {
  using zip_test::Put16;
  using zip_test::Put32;
  std::string out;
  std::string central;
  for (const ZipEntrySpec& e : entries) {
    uint32_t crc = 0;
    uint64_t size = 0;
    const std::string packed = zip_test::Pack(e, &crc, &size);
    const uint32_t usize = static_cast<uint32_t>(e.declared_size >= 0 ? e.declared_size : size);
    // Taken before the local header is appended, since the central record must point at its start.
    // After a first stored entry "a" holding "x", the next offset is 30 + 1 + 1 = 32.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t method = e.deflate ? 8 : 0;
    // Writes the fields that both kinds of header share, so the two cannot disagree; the central
    // one adds its own fields around them.
    auto header = [&](std::string& to, bool local) {
      Put32(to, local ? 0x04034b50 : 0x02014b50);
      if (!local) Put16(to, 20);
      Put16(to, 20);
      Put16(to, 0x0800);  // UTF-8 names
      Put16(to, method);
      Put16(to, 0);
      Put16(to, 0x21);
      Put32(to, crc);
      Put32(to, static_cast<uint32_t>(packed.size()));
      Put32(to, usize);
      Put16(to, static_cast<uint32_t>(e.name.size()));
      Put16(to, 0);
      if (!local) {
        Put16(to, 0);
        Put16(to, 0);
        Put16(to, 0);
        Put32(to, 0);
        Put32(to, offset);
      }
      to += e.name;
    };
    header(out, true);
    out += packed;
    header(central, false);
  }
  // Must be read before `central` is appended, as it marks where the directory begins.
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count has 16 bits here, so archives made this way hold at most 65535 entries.
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

}  // namespace qel

#endif  // QEL_COMMON_ZIP_TEST_SUPPORT_H_
