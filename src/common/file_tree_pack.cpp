/*
 * Gathers files from several folders and packs them into the blob that FileTree::FromBlob parses.
 * PackTree sorts its input, so the order in which CollectFolders walks a folder does not change
 * the blob.
 */
#include "common/file_tree_pack.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace qel {

namespace {
// Lowest byte first, as FromBlob reads it: 0x1234 in 4 bytes is written 34 12 00 00.
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string PackTree(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The contents start after the header, the records and all paths; a single file "a" starts at 12
  // + 20 + 1 = 33.
  uint64_t offset = 12 + files.size() * 20;
  for (const auto& f : files) offset += f.first.size();
  std::string out = "QELTREE1";
  Put(out, files.size(), 4);
  for (const auto& f : files) {
    Put(out, f.first.size(), 4);
    Put(out, offset, 8);
    Put(out, f.second.size(), 8);
    offset += f.second.size();
  }
  // Both loops must keep the order of the records: FromBlob finds each path by adding up the
  // lengths before it, and the offsets were summed in this order.
  for (const auto& f : files) out += f.first;
  for (const auto& f : files) out += f.second;
  return out;
}

// On failure, *files keeps the pairs added before the fault.
bool CollectFolders(const std::vector<std::string>& folders, std::vector<std::pair<std::string, std::string>>* files,
                    std::string* error) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> owner;  // relative path -> the folder that gave it
  for (const std::string& folder : folders) {
    const fs::path root = folder;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), root).generic_string();
      // emplace leaves an existing owner in place, so at->second still names the first folder.
      auto [at, fresh] = owner.emplace(rel, folder);
      if (!fresh) {
        *error = rel + " is in both " + at->second + " and " + folder;
        return false;
      }
      std::ifstream in(it->path(), std::ios::binary);
      std::string content;
      if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
      if (!in || in.bad()) {
        *error = "cannot read " + it->path().string();
        return false;
      }
      files->emplace_back(std::move(rel), std::move(content));
    }
    // The loop also ends when the walk fails; ec tells that apart from a finished folder.
    if (ec) {
      *error = folder + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace qel
