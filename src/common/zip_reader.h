// Reading the parts of a ZIP archive held in memory (office documents:
// .docx, .xlsx), for archives that come from outside.
//
//   Result<std::unique_ptr<ZipReader>> zip = ZipReader::Open(bytes);
//   Result<std::string> xml = (*zip)->Read("word/document.xml", 50 << 20);
//
// Bounds: an archive of more than `max_entries` entries is refused; a part
// is inflated only up to the cap its reader gives, whatever size the archive
// declares; and all the parts read from one archive together unpack to at
// most `max_total` bytes, after which every read fails. An entry that is
// damaged, encrypted or fails its checksum reads as an error, never as a
// crash.
#ifndef QEL_COMMON_ZIP_READER_H_
#define QEL_COMMON_ZIP_READER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct zip;
struct zip_file;

namespace qel {

struct ZipLimits {
  size_t max_entries = 10'000;
  size_t max_total = size_t{200} << 20;  // 200 MiB unpacked
};

class ZipEntryStream;

class ZipReader {
 public:
  // Opens `bytes`, which must outlive the reader. Errors: the archive could
  // not be read as ZIP ("zip: ..."), or ErrZipTooManyEntries.
  static Result<std::unique_ptr<ZipReader>> Open(std::string_view bytes, ZipLimits limits = {});
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The bytes of the first entry named exactly `name` (case-sensitive), cut
  // at `cap` bytes without an error; a reader that must tell a longer part
  // asks for its limit + 1. Errors: ErrZipNoEntry, a damaged entry ("zip:
  // ..."), ErrZipBudgetSpent. Not thread-safe.
  Result<std::string> Read(std::string_view name, size_t cap);

  // The entry named exactly `name`, to be inflated piece by piece (a part
  // too large to hold, read as a stream). Its bytes count against the same
  // budget as they come. The stream must not outlive the reader. Errors:
  // ErrZipNoEntry, a damaged entry ("zip: ...").
  Result<std::unique_ptr<ZipEntryStream>> OpenStream(std::string_view name);

  size_t EntryCount() const { return entries_; }

 private:
  friend class ZipEntryStream;
  ZipReader() = default;

  ::zip* archive_ = nullptr;
  size_t entries_ = 0;
  size_t budget_ = 0;  // bytes still to be unpacked
};

class ZipEntryStream {
 public:
  ~ZipEntryStream();
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  // The next piece of the entry, at most `max` bytes (64 KiB when 0), valid
  // until the next call; empty at the end. Errors: a damaged entry ("zip:
  // ..."), ErrZipBudgetSpent; after an error every call fails again.
  Result<std::string_view> Next(size_t max = 0);

 private:
  friend class ZipReader;
  ZipEntryStream() = default;

  ZipReader* owner_ = nullptr;
  ::zip_file* file_ = nullptr;
  std::string name_;
  std::string buf_;
  Error failed_;
};

// The sentinels of the errors above (compare with IsError).
const Error& ErrZipTooManyEntries();
const Error& ErrZipNoEntry();
const Error& ErrZipBudgetSpent();

}  // namespace qel

#endif  // QEL_COMMON_ZIP_READER_H_
