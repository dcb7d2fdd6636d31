// The full-text table's tokenizer "qel": SQLite's unicode61 for everything
// but Han text, and Han text as overlapping character pairs, so that a
// Chinese word is found wherever it stands, inside a sentence or not.
//
// A run of Han characters c1 c2 ... cn is indexed with one position per
// character: the pairs c1c2, c2c3, ..., c(n-1)cn, then cn alone. A query's
// Han run gives the same tokens, except that a run of two or more
// characters that ends the query's text leaves out its last character
// alone (the document's run may go on there, and then has a pair at that
// place); a run followed by other text ends there in the document too. So
// a phrase matches exactly where the query's Han text stands in the
// document. A query that ends in a lone Han character needs a prefix
// query ("盘"* matches 盘 alone and every pair starting with it):
// FtsQueryPhrase adds the "*".
//
// Against the other layout (each character colocated with its pair) this
// one writes one token per Han character instead of two, which keeps the
// index build of a Chinese vault well under one and a half times that of
// plain unicode61, for the same exact results; the price is that one
// character is found through a prefix scan, and its snippet marks it with
// the character after it.
//
// Han and other text split at the script boundary ("API配置" is "api",
// then the run "配置"), which acts as a blank would ("C 盘" matches "C盘");
// the other text goes to unicode61 with the tokenizer's arguments (the
// table gives "remove_diacritics 2"), offsets shifted back into the whole
// text. Invalid UTF-8 and NUL bytes go to unicode61 as they are.
//
// With the first argument "compounds" (the table gives it), names written
// with punctuation stay searchable as written: a word directly after a
// "." and a word directly followed by "++" or "#" (where no letter, digit,
// "+" or "#" comes next) are indexed in that form, with the word itself at
// the same position: "C++" as "c++" and "c", ".NET" as ".net" and "net",
// "node.js" as "node", then ".js" and "js". A query gives the form alone,
// so "C++" finds "c++" and never a bare "c", "node.js" finds "node"
// followed by ".js"; a query of the plain words ("c", "node js") finds
// both. Without the argument, text without Han is tokenized exactly as
// unicode61 does (the tables made before the argument).
#ifndef QEL_MODELS_FTS_TOKENIZER_H_
#define QEL_MODELS_FTS_TOKENIZER_H_

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

inline constexpr char kFtsTokenizerName[] = "qel";

// The FTS5 API of the SQLite this connection runs ("SELECT fts5(?1)"); null
// without FTS5.
fts5_api* Fts5Api(sqlite3* db);

// Registers the tokenizer on this connection, reaching FTS5's API through
// "SELECT fts5(?1)" (so it is the FTS5 of the SQLite the connection runs).
Error RegisterFtsTokenizer(sqlite3* db);

// Registers the tokenizer `name` made of `methods` on this connection's
// FTS5; xCreate gets FTS5's API as its context.
Error RegisterTokenizer(sqlite3* db, const char* name, fts5_tokenizer methods);

// The FTS5 query for term: a quoted phrase (inner quotes doubled, never
// syntax), made a prefix query when the term ends in a lone Han character.
std::string FtsQueryPhrase(std::string_view term);

}  // namespace qel

#endif  // QEL_MODELS_FTS_TOKENIZER_H_
