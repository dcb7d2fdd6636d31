// A reader of one JSON text front to back, for a binder that knows the
// shape it wants (the sticky wall's post of thousands of cards): the text is
// checked in the same pass that binds it, and no tree of values is built.
//
//   JSONCursor c(R"({"a": [1, "x"]})");
//   c.Take('{'); c.ReadString(&key); c.Take(':'); c.Take('['); ...
//
// Every step skips white space first. A step that returns false met
// another token, or text that is not valid JSON; the cursor stays where it
// was. Raw bytes are not checked for UTF-8 (check the whole text first);
// what \u escapes spell is.
#ifndef QEL_COMMON_JSONCURSOR_H_
#define QEL_COMMON_JSONCURSOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rawjson.h"

namespace qel {

class JSONCursor {
 public:
  explicit JSONCursor(std::string_view text) : text_(text) {}

  // The next byte, 0 at the end: '"', '{', '[', 't', 'f', 'n', or the
  // start of a number (or of something invalid).
  char Peek();
  // Takes the byte `c`.
  bool Take(char c);
  // Only white space is left.
  bool AtEnd();

  // A string, escapes decoded: a \u surrogate pair is one character, a lone
  // surrogate makes the text invalid.
  bool ReadString(std::string* out);
  // A member's name and the colon after it; *key views the text, or
  // *scratch when the name holds escapes.
  bool ReadKey(std::string* scratch, std::string_view* key);
  // A number, as spelt; one too large for a double is refused, as a
  // decoder refuses it.
  bool ReadNumber(std::string_view* token);
  // true or false.
  bool ReadBool(bool* out);
  // null.
  bool TakeNull();
  // Any one value, checked as ReadString and ReadNumber check, and passed
  // over; containers nest at most max_depth deep.
  bool SkipValue(int max_depth = kMaxJSONDepth);

  // Where the cursor stands (after a Peek: where the next token starts),
  // and a move to another place of the text, for a caller that knows what
  // stands between.
  size_t Position() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }

 private:
  // A string checked and passed over; *scratch is for its decoding.
  bool SkipString(std::string* scratch);
  std::string_view text_;
  size_t pos_ = 0;
};

// The JSON string `quoted` (quotes included, as a scan accepted it) with its
// escapes decoded as JSONCursor::ReadString does; false for a lone surrogate.
bool DecodeJSONString(std::string_view quoted, std::string* out);

// A number token (as spelt in valid JSON) as a decoder binds it: an integer
// when it has no fraction or exponent and fits (false otherwise), a double
// rounded to nearest (beyond the range: infinity, as strtod gives).
bool JSONNumberToInt64(std::string_view token, int64_t* out);
double JSONNumberToDouble(std::string_view token);

}  // namespace qel

#endif  // QEL_COMMON_JSONCURSOR_H_
