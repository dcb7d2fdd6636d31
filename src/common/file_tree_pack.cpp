#include "common/file_tree_pack.h"

#include <algorithm>
#include <cstdint>

namespace qel {

namespace {
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string PackTree(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
  for (const auto& f : files) out += f.first;
  for (const auto& f : files) out += f.second;
  return out;
}

}  // namespace qel
