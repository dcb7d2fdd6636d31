// The substring index of the documents: the FTS5 table "documents_grams"
// (contentless, detail=none) over the same three columns as documents_fts,
// with the tokenizer "qelgram" registered here. It answers "which rows may
// hold this text anywhere, inside words too" for the weighted LIKE search
// and the file text search, which then check the rows it names.
//
// The tokenizer reads a column as SQLite's LIKE reads text (the same UTF-8
// decoding, invalid bytes included), folds every character with Unicode's
// simple case folding, and indexes, once per column, each distinct run of
// three characters that starts at a character, and near the column's end
// the runs of two and one characters left there. So every occurrence of a
// text of k characters is found: for k >= 3 the row holds all of its runs
// of three; for k < 3 some indexed run starts with it (a prefix query).
// The folding is coarser than LIKE's (ASCII letters only) and equal to the
// case-insensitive matching of a regular expression (same Unicode data), so
// the rows found are never fewer than either finds; they may be more, and
// the caller checks them.
//
// A query's quoted string is one token: the caller (GramMatch) builds the
// runs itself.
#ifndef QEL_MODELS_FTS_GRAMS_H_
#define QEL_MODELS_FTS_GRAMS_H_

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

inline constexpr char kGramTokenizerName[] = "qelgram";

// Registers the tokenizer on this connection.
Error RegisterGramTokenizer(sqlite3* db);

// The MATCH expression over documents_grams for the rows that may hold
// `text`; none when the index cannot tell (an empty text, which every row
// holds, or one with a NUL byte, where LIKE stops reading).
std::optional<std::string> GramMatch(std::string_view text);

// The distinct runs of three characters of `text`, each a MATCH
// expression of its own (GramMatch joins them by AND); empty when the text
// has fewer than three characters or a NUL byte.
std::vector<std::string> GramTerms(std::string_view text);

// The same for any of `texts`: their expressions joined by OR; none when
// one of them has none.
std::optional<std::string> GramMatchAny(const std::vector<std::string>& texts);

}  // namespace qel

#endif  // QEL_MODELS_FTS_GRAMS_H_
