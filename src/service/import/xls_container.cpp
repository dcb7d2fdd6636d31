#include "service/import/xls_container.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

namespace qel {

namespace {

constexpr std::string_view kCfbSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr size_t kHeaderFatSlots = 109;
constexpr size_t kEntrySize = 128;

uint16_t U16(std::string_view s, size_t at) { return xlsU16(s, at); }
uint32_t U32(std::string_view s, size_t at) { return xlsU32(s, at); }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Error& ErrCfbDamaged() {
  static const Error e = Error::New("compound file damaged");
  return e;
}

const Error& ErrCfbNoStream() {
  static const Error e = Error::New("compound file: no such stream");
  return e;
}

Error cfbFile::Chain(const std::vector<uint32_t>& fat, uint32_t start, size_t max, std::vector<uint32_t>* out) const {
  std::vector<bool> seen(fat.size());
  for (uint32_t s = start; s != kEndOfChain && out->size() < max;) {
    if (s >= fat.size() || seen[s]) return ErrCfbDamaged();
    seen[s] = true;
    out->push_back(s);
    s = fat[s];
  }
  return Error();
}

Result<std::string> cfbFile::Gather(std::string_view data, size_t base, unsigned shift,
                                    const std::vector<uint32_t>& fat, uint32_t start, uint64_t size) const {
  const size_t sector = size_t{1} << shift;
  // No stream holds more than the file; a larger size is the chain's.
  size = std::min<uint64_t>(size, file_.size());
  std::vector<uint32_t> chain;
  if (Error err = Chain(fat, start, static_cast<size_t>((size + sector - 1) / sector), &chain)) return err;
  std::string out;
  out.reserve(static_cast<size_t>(size));
  for (uint32_t s : chain) {
    const size_t at = base + static_cast<size_t>(s) * sector;
    if (at >= data.size()) return ErrCfbDamaged();
    // The file's last sector may be cut short: its missing bytes are zero.
    const size_t want = std::min<size_t>(sector, static_cast<size_t>(size) - out.size());
    const size_t have = std::min(want, data.size() - at);
    out.append(data.substr(at, have));
    out.append(want - have, '\0');
  }
  return out;
}

Result<cfbFile> cfbFile::Open(std::string_view file) {
  if (file.size() < 512 || !file.starts_with(kCfbSignature)) return ErrCfbDamaged();
  cfbFile f;
  f.file_ = file;
  f.sector_shift_ = U16(file, 0x1E);
  f.mini_shift_ = U16(file, 0x20);
  if ((f.sector_shift_ != 9 && f.sector_shift_ != 12) || f.mini_shift_ >= f.sector_shift_ || f.mini_shift_ < 2) {
    return ErrCfbDamaged();
  }
  const size_t sector = size_t{1} << f.sector_shift_;
  // Sector n begins at (n + 1) * sector: the header fills sector -1.
  const size_t sectors = file.size() <= sector ? 0 : (file.size() - sector + sector - 1) / sector;
  const uint32_t fat_count = U32(file, 0x2C);
  const uint32_t dir_start = U32(file, 0x30);
  f.mini_cutoff_ = U32(file, 0x38);
  const uint32_t mini_fat_start = U32(file, 0x3C);
  const uint32_t difat_start = U32(file, 0x44);
  if (fat_count == 0 || fat_count > sectors) return ErrCfbDamaged();

  // The sectors of the allocation table: 109 in the header, the others in
  // a chain of DIFAT sectors whose last slot names the next.
  std::vector<uint32_t> fat_sectors;
  for (size_t i = 0; i < kHeaderFatSlots && fat_sectors.size() < fat_count; ++i) {
    fat_sectors.push_back(U32(file, 0x4C + 4 * i));
  }
  const size_t per_sector = sector / 4;
  std::vector<bool> seen_difat(sectors);
  for (uint32_t d = difat_start; fat_sectors.size() < fat_count;) {
    if (d >= sectors || seen_difat[d]) return ErrCfbDamaged();
    seen_difat[d] = true;
    const size_t at = (static_cast<size_t>(d) + 1) * sector;
    if (at + sector > file.size()) return ErrCfbDamaged();
    for (size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(U32(file, at + 4 * i));
    }
    d = U32(file, at + sector - 4);
  }
  f.fat_.reserve(fat_sectors.size() * per_sector);
  for (uint32_t s : fat_sectors) {
    if (s >= sectors) return ErrCfbDamaged();
    const size_t at = (static_cast<size_t>(s) + 1) * sector;
    for (size_t i = 0; i < per_sector; ++i) {
      f.fat_.push_back(at + 4 * i + 4 <= file.size() ? U32(file, at + 4 * i) : kNoEntry);
    }
  }

  // The directory: 128-byte entries; entry 0 is the root.
  Result<std::string> dir = f.Gather(file, sector, f.sector_shift_, f.fat_, dir_start, file.size());
  if (!dir.ok()) return dir.error();
  const size_t entries = dir->size() / kEntrySize;
  if (entries == 0) return ErrCfbDamaged();
  auto entry = [&](size_t i) {
    const std::string_view e = std::string_view(*dir).substr(i * kEntrySize, kEntrySize);
    Entry out;
    const size_t units = std::min<size_t>(U16(e, 0x40) / 2, 32);
    for (size_t k = 0; k < units; ++k) {
      const uint16_t c = U16(e, 2 * k);
      if (c == 0) break;
      utf8::AppendRune(out.name, c >= 0xD800 && c < 0xE000 ? utf8::kRuneError : static_cast<char32_t>(c));
    }
    out.type = static_cast<unsigned char>(e[0x42]);
    out.start = U32(e, 0x74);
    out.size = U32(e, 0x78);
    // Version 3 files (512-byte sectors) may leave garbage in the high half.
    if (f.sector_shift_ == 12) out.size |= static_cast<uint64_t>(U32(e, 0x7C)) << 32;
    return out;
  };
  auto ref = [&](size_t i, size_t field) { return U32(std::string_view(*dir).substr(i * kEntrySize), field); };
  const Entry root = entry(0);
  if (root.type != 5) return ErrCfbDamaged();

  // The root's children: a tree of siblings below its child link.
  std::vector<bool> visited(entries);
  std::vector<uint32_t> stack{ref(0, 0x4C)};
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    if (i == kNoEntry) continue;
    if (i >= entries || visited[i]) return ErrCfbDamaged();
    visited[i] = true;
    Entry e = entry(i);
    if (e.type == 1 || e.type == 2) f.root_entries_.push_back(std::move(e));
    stack.push_back(ref(i, 0x44));
    stack.push_back(ref(i, 0x48));
  }

  // The small streams live in the mini stream, the root's own chain, with
  // a table of their own.
  if (root.size > 0 && mini_fat_start != kEndOfChain && mini_fat_start != kNoEntry) {
    Result<std::string> mini = f.Gather(file, sector, f.sector_shift_, f.fat_, root.start, root.size);
    if (!mini.ok()) return mini.error();
    f.mini_stream_ = std::move(mini).value();
    Result<std::string> table = f.Gather(file, sector, f.sector_shift_, f.fat_, mini_fat_start, file.size());
    if (!table.ok()) return table.error();
    f.mini_fat_.reserve(table->size() / 4);
    for (size_t at = 0; at + 4 <= table->size(); at += 4) f.mini_fat_.push_back(U32(*table, at));
  }
  return f;
}

const cfbFile::Entry* cfbFile::Find(std::string_view name) const {
  for (const Entry& e : root_entries_) {
    if (SameName(e.name, name)) return &e;
  }
  return nullptr;
}

bool cfbFile::Has(std::string_view name) const { return Find(name) != nullptr; }

Result<std::string> cfbFile::Read(std::string_view name) const {
  const Entry* e = Find(name);
  if (e == nullptr || e->type != 2) return ErrCfbNoStream();
  if (e->size == 0) return std::string();
  if (e->size < mini_cutoff_) {
    return Gather(mini_stream_, 0, mini_shift_, mini_fat_, e->start, e->size);
  }
  return Gather(file_, size_t{1} << sector_shift_, sector_shift_, fat_, e->start, e->size);
}

}  // namespace qel
