// The message catalogue as the build packs it (the tool qel_pack_catalog)
// and localize/catalog.cpp reads it where it lies: no parsing and nothing
// to build at start, so that a command pays for the texts it looks up and
// no more.
//
// The blob, in the byte order of the machine that built it:
//
//   header       magic, the number of messages, the number of rows
//   messages     per message (id, en-US, zh-CN) as (offset, length) pairs,
//                sorted by id (bytewise), ids distinct
//   translations per row of translations.json (zh-CN, en-US), in the
//                file's key order
//   texts        the bytes the pairs point into
//
// A blob is only ever read by the build that made it; Open() still checks
// every pair against the blob's size and the order of the ids.
#ifndef QEL_LOCALIZE_CATALOG_FORMAT_H_
#define QEL_LOCALIZE_CATALOG_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::catalog {

struct ParsedEntry;

inline constexpr char kPackedMagic[8] = {'Q', 'E', 'L', 'C', 'A', 'T', '1', '\0'};

struct PackedText {
  uint32_t offset = 0;
  uint32_t length = 0;
};

struct PackedMessage {
  PackedText id, en_us, zh_cn;
};

struct PackedRow {
  PackedText zh_cn, en_us;
};

struct PackedHeader {
  char magic[8];
  uint32_t messages = 0;
  uint32_t rows = 0;
};

// The blob of `entries` (sorted by id, as the parser gives them) and
// `rows`. Fails (returns "") when two entries share an id or they are not
// in order.
std::string PackCatalogue(const std::vector<ParsedEntry>& entries,
                          const std::vector<std::pair<std::string, std::string>>& rows);

// A view of a packed blob; the blob must outlive it.
class PackedCatalogue {
 public:
  // False (and an empty view) when the blob is not one PackCatalogue made.
  bool Open(std::string_view blob);

  size_t size() const { return messages_ == nullptr ? 0 : header_.messages; }
  size_t rows() const { return rows_ == nullptr ? 0 : header_.rows; }
  std::string_view Id(size_t i) const { return Text(messages_[i].id); }
  std::string_view EnUs(size_t i) const { return Text(messages_[i].en_us); }
  std::string_view ZhCn(size_t i) const { return Text(messages_[i].zh_cn); }
  std::string_view RowZhCn(size_t i) const { return Text(rows_[i].zh_cn); }
  std::string_view RowEnUs(size_t i) const { return Text(rows_[i].en_us); }

  // The index of the message `id`, or size() when there is none.
  size_t Find(std::string_view id) const;

 private:
  std::string_view Text(PackedText t) const { return blob_.substr(t.offset, t.length); }

  std::string_view blob_;
  PackedHeader header_{};
  const PackedMessage* messages_ = nullptr;
  const PackedRow* rows_ = nullptr;
};

}  // namespace qel::catalog

#endif  // QEL_LOCALIZE_CATALOG_FORMAT_H_
