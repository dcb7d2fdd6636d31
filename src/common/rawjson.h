// A scanner of JSON text that keeps its bytes: whiteboards, mind maps,
// sheets and the shape library are stored as the editors wrote them, so a
// number spelt 1.50 or 1e2 and a member that appears twice must survive a
// save. Nothing here builds a tree of values; every pass is iterative, so
// deep nesting costs memory, not stack, and is bounded by `max_depth`.
//
//   ScanJSON(R"({"a": [1.50, 1e2]})")            kObject
//   FindJSONMember(R"({"a":1,"a":2})", "a")       "2" (the last one, as
//                                                 a decoder keeps it)
//   FormatJSON(R"({"a":[]})", kIndent)           "{\n  \"a\": []\n}"
#ifndef QEL_COMMON_RAWJSON_H_
#define QEL_COMMON_RAWJSON_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

enum class JSONKind { kInvalid, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// The nesting bound of the scanner: objects and arrays deeper than this are
// refused as invalid.
inline constexpr int kMaxJSONDepth = 10000;

// The kind of `text` when it is exactly one JSON value (white space around
// it allowed), else kInvalid. Strings may hold invalid UTF-8 (it is kept
// as it is); control characters in strings are refused.
JSONKind ScanJSON(std::string_view text, int max_depth = kMaxJSONDepth);

// The end of the one value that begins at `pos` (after any white space), or
// npos when there is none or it is not valid.
size_t ScanJSONValueAt(std::string_view text, size_t pos, int max_depth = kMaxJSONDepth);

// The end of the string that opens at text[pos] == '"' (npos when there is
// none or it is not valid), with whether it holds an escape in *escaped.
size_t ScanJSONStringAt(std::string_view text, size_t pos, bool* escaped);
// The end of the number that starts at text[pos], or npos.
size_t ScanJSONNumberAt(std::string_view text, size_t pos);

// Scans `object` as one JSON object (white space around it allowed) and
// sets out[i] to the text of the value of member keys[i]: the last one when
// a key appears more than once, as a decoder keeps it. Keys are compared
// once their escapes are decoded. False when the text is not one valid
// object (out may then be partly set).
bool ScanJSONMembers(std::string_view object, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string_view>> out, int max_depth = kMaxJSONDepth);
// ScanJSONMembers that leaves the value of keys[deferred] (its last
// occurrence; earlier ones are checked) to its caller: that value is only
// delimited by its brackets and strings. The text is one valid object
// exactly when this returns true and out[deferred], when set, is one valid
// value at most max_depth - 1 deep. (The save route lays a document out
// and checks it in one pass.)
bool ScanJSONMembersDeferring(std::string_view object, std::span<const std::string_view> keys,
                              std::span<std::optional<std::string_view>> out, size_t deferred,
                              int max_depth = kMaxJSONDepth);
// How deeply the objects and arrays of `text` nest (0 for a scalar), read
// only from its brackets and strings: for text that is not valid JSON the
// figure means nothing. Stops counting at `stop_above` + 1.
int JSONNestingDepth(std::string_view text, int stop_above = kMaxJSONDepth);

// The value of one member of a valid object; nullopt when it is missing or
// the text is not one valid object.
std::optional<std::string_view> FindJSONMember(std::string_view object, std::string_view key);

enum class JSONLayout {
  kCompact,  // white space between tokens dropped
  kIndent,   // one member or element per line, two spaces per level
};

// `text` (one valid JSON value) laid out again: strings and numbers are
// copied byte for byte, member order and duplicates stay; an empty object
// or array is written "{}" or "[]". No final line end. Text that is not one
// valid value gives an error.
Result<std::string> FormatJSON(std::string_view text, JSONLayout layout, int max_depth = kMaxJSONDepth);
// ScanJSON and FormatJSON in one pass: the kind of `text`, with its layout
// in *out; kInvalid (and *out unspecified) when it is not one valid value.
JSONKind ScanAndFormatJSON(std::string_view text, JSONLayout layout, std::string* out, int max_depth = kMaxJSONDepth);
// The same, handing the layout to `sink` in pieces as it is made (a file
// can be written while the rest is laid out); what `sink` got is the
// layout only when the result is not kInvalid.
JSONKind ScanAndFormatJSONTo(std::string_view text, JSONLayout layout,
                             const std::function<void(std::string_view)>& sink, int max_depth = kMaxJSONDepth);

}  // namespace qel

#endif  // QEL_COMMON_RAWJSON_H_
