/*
 * Writes the message catalogue as one flat blob and reads it back without copying the texts.
 * PackCatalogue puts header, tables and texts in a row, with offsets counted from the blob's
 * start. Open checks those offsets and the order of the ids before it keeps pointers into the
 * blob; the accessors and Find rely on that and do not check again.
 */
#include "localize/catalog_format.h"

#include <cstring>

#include "localize/catalog_parse.h"

namespace qel::catalog {

namespace {

// Written as a subtraction so that no sum can overflow; the first test keeps it from wrapping. In
// a blob of 100 bytes, offset 90 with length 20 fails, since 20 > 10.
bool Fits(PackedText t, size_t size) { return t.offset <= size && t.length <= size - t.offset; }

}  // namespace

std::string PackCatalogue(const std::vector<ParsedEntry>& entries,
                          const std::vector<std::pair<std::string, std::string>>& rows) {
  for (size_t i = 1; i < entries.size(); ++i) {
    // Strictly rising ids are what Find's halving needs, and they rule out duplicates.
    if (!(entries[i - 1].id < entries[i].id)) return "";
  }
  // Needed before the first text is added, as offsets include the tables. Two messages and one row
  // take 16 + 2 * 24 + 16 = 80 bytes, so the first text lies at offset 80.
  const size_t tables = sizeof(PackedHeader) + entries.size() * sizeof(PackedMessage) + rows.size() * sizeof(PackedRow);
  std::string texts;
  auto add = [&](const std::string& s) {
    PackedText t{static_cast<uint32_t>(tables + texts.size()), static_cast<uint32_t>(s.size())};
    texts += s;
    return t;
  };
  std::vector<PackedMessage> messages;
  for (const ParsedEntry& e : entries) messages.push_back({add(e.id), add(e.en_us), add(e.zh_cn)});
  std::vector<PackedRow> packed_rows;
  for (const auto& [zh, en] : rows) packed_rows.push_back({add(zh), add(en)});
  // `add` cuts offsets to 32 bits, so a larger blob would hold wrapped ones and is dropped here.
  if (tables + texts.size() > UINT32_MAX) return "";
  PackedHeader header;
  std::memcpy(header.magic, kPackedMagic, sizeof(kPackedMagic));
  header.messages = static_cast<uint32_t>(messages.size());
  header.rows = static_cast<uint32_t>(packed_rows.size());
  std::string blob(reinterpret_cast<const char*>(&header), sizeof(header));
  blob.append(reinterpret_cast<const char*>(messages.data()), messages.size() * sizeof(PackedMessage));
  blob.append(reinterpret_cast<const char*>(packed_rows.data()), packed_rows.size() * sizeof(PackedRow));
  return blob + texts;
}

bool PackedCatalogue::Open(std::string_view blob) {
  *this = PackedCatalogue();
  PackedHeader header;
  if (blob.size() < sizeof(header)) return false;
  // Copied out, because the blob's alignment is checked only further down.
  std::memcpy(&header, blob.data(), sizeof(header));
  if (std::memcmp(header.magic, kPackedMagic, sizeof(kPackedMagic)) != 0) return false;
  const size_t tables =
      sizeof(header) + size_t{header.messages} * sizeof(PackedMessage) + size_t{header.rows} * sizeof(PackedRow);
  if (tables > blob.size()) return false;
  // The tables are read in place: the blob starts at a multiple of their
  // alignment (the assembler's .balign, std::string's allocation).
  if (reinterpret_cast<uintptr_t>(blob.data()) % alignof(PackedMessage) != 0) return false;
  const auto* messages = reinterpret_cast<const PackedMessage*>(blob.data() + sizeof(header));
  const auto* rows = reinterpret_cast<const PackedRow*>(messages + header.messages);
  for (uint32_t i = 0; i < header.messages; ++i) {
    const PackedMessage& m = messages[i];
    if (!Fits(m.id, blob.size()) || !Fits(m.en_us, blob.size()) || !Fits(m.zh_cn, blob.size())) return false;
    // Both ids have passed Fits by now, so substr cannot throw.
    if (i > 0 && !(blob.substr(messages[i - 1].id.offset, messages[i - 1].id.length) <
                   blob.substr(m.id.offset, m.id.length))) {
      return false;
    }
  }
  for (uint32_t i = 0; i < header.rows; ++i) {
    if (!Fits(rows[i].zh_cn, blob.size()) || !Fits(rows[i].en_us, blob.size())) return false;
  }
  // Set only after the last check, so a failed Open leaves the empty view.
  blob_ = blob;
  header_ = header;
  messages_ = messages;
  rows_ = rows;
  return true;
}

// Narrows [lo, hi) to the first id not below `id`. Among a, c, e a search for "d" ends at index 2,
// finds "e" there and returns size(). An empty view skips the loop and returns 0, its size().
size_t PackedCatalogue::Find(std::string_view id) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (Id(mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < size() && Id(lo) == id ? lo : size();
}

}  // namespace qel::catalog
