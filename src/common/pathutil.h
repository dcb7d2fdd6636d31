// Lexical path helpers for "/"-separated paths: they look at the text
// only, never at the file system.
#ifndef QEL_COMMON_PATHUTIL_H_
#define QEL_COMMON_PATHUTIL_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

// The shortest equivalent path: repeated and trailing slashes dropped, "."
// elements dropped, ".." removing the element before it (dropped at the
// root, kept at the start of a relative path); "." for the empty path.
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result (CleanPath);
// "" when every element is empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// The last element, trailing slashes dropped ("." for "", "/" for "/");
// and all but the last element, cleaned ("." when there is no slash).
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
bool IsAbsPath(std::string_view p);
// An absolute path: a relative one joined with the working directory, then
// cleaned.
Result<std::string> AbsPath(std::string_view p);

}  // namespace qel

#endif  // QEL_COMMON_PATHUTIL_H_
