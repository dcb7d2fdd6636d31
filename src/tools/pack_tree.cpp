// Build tool: packs every regular file below one or more folders into one
// blob (see common/file_tree_pack.h). Later folders overlay earlier ones; a
// file both hold fails the build. A missing folder adds no entries.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/file_tree_pack.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qel_pack_tree <blob> <folder>...\n";
    return 2;
  }
  const std::string blob = argv[1];
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;
  if (!qel::CollectFolders(std::vector<std::string>(argv + 2, argv + argc), &files, &error)) {
    std::cerr << "qel_pack_tree: " << error << "\n";
    return 1;
  }
  const std::string out = qel::PackTree(std::move(files));
  const std::string tmp = blob + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o) {
      std::cerr << "qel_pack_tree: cannot write " << tmp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(tmp, blob, ec);
  if (ec) {
    std::cerr << "qel_pack_tree: " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
