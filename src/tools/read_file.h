// For the build tools: a whole file read into memory.
#ifndef QEL_TOOLS_READ_FILE_H_
#define QEL_TOOLS_READ_FILE_H_

#include <fstream>
#include <iterator>
#include <string>

namespace qel::tools {

// Reads all of `path` into `out`; false when it cannot be opened.
inline bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace qel::tools

#endif  // QEL_TOOLS_READ_FILE_H_
