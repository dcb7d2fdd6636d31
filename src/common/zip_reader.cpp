/*
 * Reads entries out of an in-memory ZIP archive through libzip, with limits on how much is
 * unpacked. Open checks the entry count before any reader exists. Read is a loop over OpenStream
 * and Next, so whole reads and streamed ones pass through the same code. Each stream points back
 * to its reader and lowers the reader's shared budget with every piece, so it must be destroyed
 * first.
 */
#include "common/zip_reader.h"

#include <zip.h>

#include <algorithm>

namespace qel {

namespace {

constexpr size_t kZipReadChunk = 64 * 1024;

std::string ZipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  // Releases what the error holds, so the text is copied out first and `err` must not be used
  // again afterwards.
  zip_error_fini(err);
  return text;
}

}  // namespace

const Error& ErrZipTooManyEntries() {
  static const Error err = Error::New("zip: too many entries");
  return err;
}

const Error& ErrZipNoEntry() {
  static const Error err = Error::New("zip: no such entry");
  return err;
}

const Error& ErrZipBudgetSpent() {
  static const Error err = Error::New("zip: archive unpacks to more than its limit");
  return err;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::string_view bytes, ZipLimits limits) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return Errorf("zip: %s", ZipErrorText(&err));
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (archive == nullptr) {
    // libzip takes over the source only when the open succeeds; on failure it still belongs to
    // this function.
    zip_source_free(src);
    return Errorf("zip: %s", ZipErrorText(&err));
  }
  zip_error_fini(&err);
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  if (n < 0 || static_cast<uint64_t>(n) > limits.max_entries) {
    zip_discard(archive);
    return Errorf("%w (%d, at most %d)", ErrZipTooManyEntries(), n, limits.max_entries);
  }
  std::unique_ptr<ZipReader> reader(new ZipReader());
  reader->archive_ = archive;
  reader->entries_ = static_cast<size_t>(n);
  reader->budget_ = limits.max_total;
  return reader;
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<std::unique_ptr<ZipEntryStream>> ZipReader::OpenStream(std::string_view name) {
  // c_str() would end at the NUL, and "stored.txt\0x" would then match the entry "stored.txt".
  if (name.find('\0') != std::string_view::npos) return ErrZipNoEntry();
  const zip_int64_t index = zip_name_locate(archive_, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return ErrZipNoEntry();
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return Errorf("zip: %s: %s", name, zip_strerror(archive_));
  std::unique_ptr<ZipEntryStream> stream(new ZipEntryStream());
  stream->owner_ = this;
  stream->file_ = file;
  stream->name_ = name;
  return stream;
}

ZipEntryStream::~ZipEntryStream() {
  if (file_ != nullptr) zip_fclose(file_);
}

Result<std::string_view> ZipEntryStream::Next(size_t max) {
  // The first failure is kept and returned again, so a stream never resumes after an error.
  if (failed_) return failed_;
  const size_t want = max == 0 ? kZipReadChunk : max;
  buf_.resize(want);
  const zip_int64_t got = zip_fread(file_, buf_.data(), want);
  if (got < 0) {
    failed_ = Errorf("zip: %s: %s", name_, zip_file_strerror(file_));
    return failed_;
  }
  const size_t n = static_cast<size_t>(got);
  // With a limit of 1000, reading 600 bytes leaves 400; another piece of 600 then fails and sets
  // the budget to 0 for every stream of this reader.
  if (n > owner_->budget_) {
    owner_->budget_ = 0;
    failed_ = ErrZipBudgetSpent();
    return failed_;
  }
  owner_->budget_ -= n;
  return std::string_view(buf_.data(), n);
}

Result<std::string> ZipReader::Read(std::string_view name, size_t cap) {
  Result<std::unique_ptr<ZipEntryStream>> stream = OpenStream(name);
  if (!stream.ok()) return stream.error();
  std::string out;
  while (out.size() < cap) {
    // The loop condition keeps this argument above zero, which Next would take as a request for 64
    // KiB.
    Result<std::string_view> piece = (*stream)->Next(std::min(kZipReadChunk, cap - out.size()));
    if (!piece.ok()) return piece.error();
    if (piece->empty()) break;
    out += *piece;
  }
  return out;
}

}  // namespace qel
