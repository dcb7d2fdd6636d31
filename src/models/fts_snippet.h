// The full-text table's excerpt function "qel_snippet": the same form as
// FTS5's snippet() (the same six arguments: table, column, open mark, close
// mark, ellipsis, window size in tokens), cheaper on long documents.
//
//   SELECT qel_snippet(documents_fts, 1, '<mark>', '</mark>', '...', 32) ...
//
// FTS5's snippet() tokenizes the whole column twice per row (once to find
// sentence starts, once to mark the hits). This one picks its window from
// the hit positions the index already holds (the window that holds the most
// distinct phrases, then the most hits; the earliest of equals), tokenizes
// the text only up to the window's end, and gives no bonus to windows that
// start a sentence. Within the window the hits stand between the marks
// (overlapping hits share one mark); a window that starts after the first
// token begins with the ellipsis, one that ends before the last token ends
// with it. A column without hits gives its first tokens.
#ifndef QEL_MODELS_FTS_SNIPPET_H_
#define QEL_MODELS_FTS_SNIPPET_H_

#include <sqlite3.h>

#include "common/error.h"

namespace qel {

inline constexpr char kFtsSnippetName[] = "qel_snippet";

// Registers the function on this connection's FTS5.
Error RegisterFtsSnippet(sqlite3* db);

}  // namespace qel

#endif  // QEL_MODELS_FTS_SNIPPET_H_
