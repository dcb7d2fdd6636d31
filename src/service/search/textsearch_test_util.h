// What tests match of a document's text (service/search/textsearch.h).
#ifndef QEL_SERVICE_SEARCH_TEXTSEARCH_TEST_UTIL_H_
#define QEL_SERVICE_SEARCH_TEXTSEARCH_TEST_UTIL_H_

#include <string_view>

#include "service/search/textsearch.h"

namespace qel {

// The matches of a document's lines ("\n"-separated), or false when no
// line matches.
bool matchFile(const RE2& re, std::string_view text, TextFileMatch* out);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_TEXTSEARCH_TEST_UTIL_H_
