/*
 * Answers path queries from one of two backings: a sorted table of views into a packed blob, or a
 * folder on disk named by disk_root_. FromBlob checks the whole table once, so later lookups can
 * binary-search it without bounds checks of their own. Queries by path pass IsCleanTreePath first
 * (IsDir and List also take "" as the top), which keeps ".." and absolute paths from being joined
 * to the disk root. Disk queries ask the file system on each call; nothing is cached.
 */
#include "common/file_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace qel {

namespace {

// Reads the lowest byte first, so the bytes 34 12 (hex) give 0x1234. Without the cast to unsigned
// char, a byte of 0x80 or more could sign-extend and set the higher bits too.
uint64_t Get(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

bool IsCleanTreePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  // After the last element, start becomes size + 1, which ends the loop: for "a", end is 1 and
  // start becomes 2. In "a//b" the second element is empty and is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A NUL is refused because stat takes a C string and would stop there, so the path checked
    // would not be the path looked up.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

Result<FileTree> FileTree::FromBlob(const char* begin, const char* end) {
  const uint64_t size = static_cast<uint64_t>(end - begin);
  if (size < 12 || std::memcmp(begin, "QELTREE1", 8) != 0) {
    return Error::New("embedded tree: bad header");
  }
  const uint64_t count = Get(begin + 8, 4);
  const uint64_t table = 12;
  // Bounds count before the reserve and before any record is read: a blob of 52 bytes has room for
  // (52 - 12) / 20 = 2 records.
  if (count > (size - table) / 20) return Error::New("embedded tree: bad entry count");
  uint64_t path_pos = table + count * 20;
  FileTree tree;
  tree.entries_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const char* rec = begin + table + i * 20;
    uint64_t plen = Get(rec, 4);
    uint64_t off = Get(rec + 4, 8);
    uint64_t len = Get(rec + 12, 8);
    // Compares by subtraction because off + len could wrap around 64 bits. off > size is tested
    // first, so size - off cannot wrap, and path_pos stays at or below size because each plen
    // added to it has passed this check.
    if (plen > size - path_pos || off > size || len > size - off) {
      return Error::New("embedded tree: entry out of range");
    }
    tree.entries_.push_back(Entry{std::string_view(begin + path_pos, plen), std::string_view(begin + off, len)});
    path_pos += plen;
  }
  // FindEntry, IsDir and List binary-search by path, so an unsorted table would hide entries.
  // Equal paths pass this check; a lookup then finds the first of them.
  if (!std::is_sorted(tree.entries_.begin(), tree.entries_.end(),
                      [](const Entry& a, const Entry& b) { return a.path < b.path; })) {
    return Error::New("embedded tree: entries not sorted");
  }
  return tree;
}

// Does not look at the disk, so a missing folder shows up only in present() and later reads. An
// empty root gives a packed tree without files, since on_disk() tests disk_root_.
FileTree FileTree::OnDisk(std::string root) {
  FileTree tree;
  tree.disk_root_ = std::move(root);
  return tree;
}

bool FileTree::present() const {
  if (on_disk()) {
    struct stat st;
    return ::stat(disk_root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return !entries_.empty();
}

// lower_bound gives the first entry not below path, which may be another file: "b" among "a" and
// "c" lands on "c". Hence the comparison before the entry is returned.
const FileTree::Entry* FileTree::FindEntry(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string_view> FileTree::View(std::string_view path) const {
  if (on_disk() || !IsCleanTreePath(path)) return std::nullopt;
  const Entry* e = FindEntry(path);
  if (!e) return std::nullopt;
  return e->data;
}

Result<std::string> FileTree::ReadFile(std::string_view path) const {
  if (!IsCleanTreePath(path)) return Errorf("open %s: invalid path", path);
  if (!on_disk()) {
    const Entry* e = FindEntry(path);
    if (!e) return Errorf("open %s: file does not exist", path);
    return std::string(e->data);
  }
  std::string full = disk_root_ + "/" + std::string(path);
  std::ifstream in(full, std::ios::binary);
  if (!in) return Errorf("open %s: cannot read", full);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileTree::IsFile(std::string_view path) const {
  if (!IsCleanTreePath(path)) return false;
  if (!on_disk()) return FindEntry(path) != nullptr;
  struct stat st;
  std::string full = disk_root_ + "/" + std::string(path);
  return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileTree::IsDir(std::string_view path) const {
  if (path.empty()) return present();
  if (!IsCleanTreePath(path)) return false;
  if (on_disk()) {
    struct stat st;
    std::string full = disk_root_ + "/" + std::string(path);
    return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // A packed tree has no records for folders; one exists when some path starts with its name and
  // "/". The slash keeps "js/ap" from matching "js/app/00-core.js".
  std::string prefix = std::string(path) + "/";
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(prefix),
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  return it != entries_.end() && it->path.substr(0, prefix.size()) == prefix;
}

std::vector<FileTree::DirEntry> FileTree::List(std::string_view dir) const {
  std::vector<DirEntry> out;
  if (!dir.empty() && !IsCleanTreePath(dir)) return out;
  if (on_disk()) {
    // With an error code the iterator does not throw: a missing folder gives an empty list, and a
    // failure midway ends the loop with the entries read so far.
    std::error_code ec;
    std::string full = dir.empty() ? disk_root_ : disk_root_ + "/" + std::string(dir);
    for (auto it = std::filesystem::directory_iterator(full, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      out.push_back(DirEntry{it->path().filename().string(), it->is_directory(ec)});
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  // Many files can share a folder, so names are gathered in a set. Listing "js", the path
  // "js/app/00-core.js" leaves "app/00-core.js", which adds the folder "app".
  std::set<std::string> dirs;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(prefix),
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  // Paths with the same prefix are neighbours in sorted order, so the first one without it ends
  // the listing.
  for (; it != entries_.end() && it->path.substr(0, prefix.size()) == prefix; ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(DirEntry{std::string(rest), false});
    } else {
      dirs.insert(std::string(rest.substr(0, slash)));
    }
  }
  for (const auto& d : dirs) out.push_back(DirEntry{d, true});
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void FileTree::ForEachFile(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const auto& e : entries_) fn(e.path, e.data);
}

}  // namespace qel
