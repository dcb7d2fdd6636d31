// The compound file (OLE2, "Compound File Binary") that holds an .xls
// workbook: a small file system of fixed-size sectors chained through an
// allocation table, with a directory of named streams. Only what the .xls
// reader needs: the entries of the root storage, and one stream read whole.
//
//   Result<cfbFile> f = cfbFile::Open(bytes);
//   if (f->Has("EncryptedPackage")) ...          // a password-protected .xlsx
//   Result<std::string> book = f->Read("Workbook");
//
// Every number of the file is checked before it is used: sectors outside
// the file, chains that loop or stop short of their stream's size, and
// directory trees that loop are faults, never reads out of bounds. A
// stream read is never larger than the file.
#ifndef QEL_SERVICE_IMPORT_XLS_CONTAINER_H_
#define QEL_SERVICE_IMPORT_XLS_CONTAINER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

// The little-endian numbers of the file formats at `at` (the caller checks
// that they lie inside `s`).
inline uint16_t xlsU16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
inline uint32_t xlsU32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(xlsU16(s, at)) | static_cast<uint32_t>(xlsU16(s, at + 2)) << 16;
}

// Why a compound file gave nothing (compare with IsError).
const Error& ErrCfbDamaged();   // not a compound file, or one whose tables do not hold together
const Error& ErrCfbNoStream();  // no stream of that name in the root storage

class cfbFile {
 public:
  // `file` must outlive the object.
  static Result<cfbFile> Open(std::string_view file);

  // Whether the root storage has an entry (stream or storage) of this name;
  // names compare without regard to ASCII case, as the format's rule has it.
  bool Has(std::string_view name) const;

  // The bytes of the root storage's stream of this name.
  Result<std::string> Read(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // UTF-8
    int type = 0;      // 1 storage, 2 stream, 5 root
    uint32_t start = 0;
    uint64_t size = 0;
  };

  cfbFile() = default;
  // The sectors of the chain from `start` in `fat`, appended to *out; at
  // most `max` of them.
  Error Chain(const std::vector<uint32_t>& fat, uint32_t start, size_t max, std::vector<uint32_t>* out) const;
  // The chain's bytes, `size` of them, in sectors of 2^shift bytes taken
  // from `data` (the file for the big sectors, the mini stream for the
  // small ones; `base` the offset of sector 0 in it).
  Result<std::string> Gather(std::string_view data, size_t base, unsigned shift, const std::vector<uint32_t>& fat,
                             uint32_t start, uint64_t size) const;
  const Entry* Find(std::string_view name) const;

  std::string_view file_;
  unsigned sector_shift_ = 9;
  unsigned mini_shift_ = 6;
  uint32_t mini_cutoff_ = 4096;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> mini_fat_;
  std::string mini_stream_;
  std::vector<Entry> root_entries_;  // the root storage's children
};

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_XLS_CONTAINER_H_
