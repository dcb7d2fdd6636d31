// Build tool: packs every regular file below a folder into one blob (see
// common/file_tree_pack.h). A missing folder gives a blob with no entries.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/file_tree_pack.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qel_pack_tree <folder> <blob>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) {
        std::cerr << "qel_pack_tree: cannot read " << it->path() << "\n";
        return 1;
      }
      files.emplace_back(fs::relative(it->path(), root).generic_string(),
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    if (ec) {
      std::cerr << "qel_pack_tree: " << ec.message() << "\n";
      return 1;
    }
  }
  const std::string out = qel::PackTree(std::move(files));
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o) {
      std::cerr << "qel_pack_tree: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, argv[2], ec);
  if (ec) {
    std::cerr << "qel_pack_tree: " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
