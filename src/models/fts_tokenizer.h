// The full-text table's tokenizer "qel": SQLite's unicode61 for everything
// but Han text, and Han text as overlapping character pairs, so that a
// Chinese word is found wherever it stands, inside a sentence or not.
//
// A run of Han characters c1 c2 ... cn is indexed with one position per
// character: position i holds ci alone and, colocated with it
// (FTS5_TOKEN_COLOCATED), the pair ci ci+1 (the last position only cn).
// A query's Han run becomes the pairs c1c2, c2c3, ..., then cn alone, one
// per position (snippets and highlights get the characters alone); a
// single character is its one-character token. Because
// every position of the index holds its character, the query's tokens line
// up with the document's whatever surrounds the run in either text (the
// run may go on in the document, or end there), and a phrase of pairs
// matches only where the characters stand next to each other: the
// documents found are exactly those that hold the query's Han text as a
// substring. The other layout (pairs plus the last character alone) needs a
// prefix query for one character, which FTS5 runs over every pair starting
// with it, and a different token list depending on whether the query's run
// is followed by more text; this one needs neither.
//
// Han and other text split at the script boundary ("API配置" is "api",
// then the run "配置"); the other text goes to unicode61 with the
// tokenizer's arguments (the table gives "remove_diacritics 2"), offsets
// shifted back into the whole text. Text without Han is tokenized exactly
// as unicode61 does. Invalid UTF-8 and NUL bytes go to unicode61 as they are.
#ifndef QEL_MODELS_FTS_TOKENIZER_H_
#define QEL_MODELS_FTS_TOKENIZER_H_

#include <sqlite3.h>

#include <string_view>

#include "common/error.h"

namespace qel {

inline constexpr char kFtsTokenizerName[] = "qel";

// Registers the tokenizer on this connection, reaching FTS5's API through
// "SELECT fts5(?1)" (so it is the FTS5 of the SQLite the connection runs).
Error RegisterFtsTokenizer(sqlite3* db);

}  // namespace qel

#endif  // QEL_MODELS_FTS_TOKENIZER_H_
