// A JSON text written the way an earlier text of the same file was, so that
// a save changes only the bytes whose values changed. The editors post
// whole documents in their own member order and layout (one line, another
// key order, numbers respelt by JSON.stringify); the file keeps its own:
//
//   model (the file)        {"b": 1.0, "a": [1e3, 2]}
//   text  (the editor's)    {"a":[1000,3],"b":1}
//   result                  {"b": 1.0, "a": [1e3, 3]}
//
// - Members of an object follow the order of the model's object they are
//   paired with (by key); keys the model lacks come after, in the order
//   sent. A key sent once pairs with the model's last occurrence of it (the
//   one a decoder keeps).
// - Elements of an array keep the order sent. Each is paired with an
//   element of the model's array: one of equal value first, then one with
//   the same "id" member, then the first unpaired one after the element
//   before it, so that an edited element meets its old self.
// - A value equal to its pair (objects compared without regard to member
//   order, numbers by value, strings once decoded) is written as the model
//   spells it, byte for byte; other numbers and strings as sent. Nothing is
//   ever respelt.
// - What is written anew is laid out as the model is: indented (the unit,
//   tabs or spaces, and the line end of its first member line) or on one
//   line, with its spacing around colons and commas and what comes before
//   and after its value.
//
// Both texts are held as trees of spans while this runs (about 40 bytes a
// token); the work is linear in their sizes. Iterative throughout, bounded
// by max_depth like the scanner of common/rawjson.h.
#ifndef QEL_COMMON_RAWJSON_LIKE_H_
#define QEL_COMMON_RAWJSON_LIKE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/rawjson.h"

namespace qel {

// The most tokens either text may have for LayOutJSONLike to follow the
// model; past it the model is unusable.
inline constexpr size_t kMaxJSONLikeTokens = size_t{2} << 20;

// LayOutJSONLike's refusal of a model that is not one valid JSON value, or
// holds more than kMaxJSONLikeTokens tokens: the caller lays the text out
// by itself.
extern const Error ErrJSONModelUnusable;

// `text` (one valid JSON value, at most `max_depth` deep) written as
// `model` is, as above. An invalid text fails with "invalid JSON text"; a
// model that cannot be followed with ErrJSONModelUnusable. The result is
// `model` itself, byte for byte, when the two hold equal values.
Result<std::string> LayOutJSONLike(std::string_view model, std::string_view text, int max_depth = kMaxJSONDepth);

}  // namespace qel

#endif  // QEL_COMMON_RAWJSON_LIKE_H_
