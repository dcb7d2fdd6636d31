// Lexical path helpers with the meaning of Go's path/filepath on Unix.
#ifndef QEL_COMMON_PATHUTIL_H_
#define QEL_COMMON_PATHUTIL_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

// filepath.Clean: the shortest equivalent path ("." for the empty path).
std::string CleanPath(std::string_view p);
// filepath.Join: joins the non-empty elements with "/" and cleans the result;
// "" when every element is empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// filepath.Base and filepath.Dir.
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
bool IsAbsPath(std::string_view p);
// filepath.Abs: joined with the working directory and cleaned.
Result<std::string> AbsPath(std::string_view p);

}  // namespace qel

#endif  // QEL_COMMON_PATHUTIL_H_
