// The tokenizer and object reader.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "pdfreader/crypt.h"
#include "pdfreader/object.h"

namespace qel::pdf {

// Unwinds by exception, whereas the object reader below reports malformed input as a failure
// object in its result.
void Raise(std::string text) { throw Abort(text); }

// The closure keeps only a view and its own read position, so the bytes must outlive the Source.
// It returns 0 once they are used up.
Source MemorySource(std::string_view data) {
  size_t pos = 0;
  return [data, pos](char* buf, size_t n) mutable -> ptrdiff_t {
    size_t k = std::min(n, data.size() - pos);
    if (k == 0) return 0;
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return static_cast<ptrdiff_t>(k);
  };
}

buffer::buffer(Source src, int64_t start) : src_(std::move(src)), offset_(start) {}

bool buffer::reload() {
  // Asks for less by the distance past the last 4096 boundary: at offset 100 it wants 100 bytes
  // fewer than the buffer holds. The second modulo keeps the distance from being negative.
  size_t want = sizeof buf_ - static_cast<size_t>(((offset_ % 4096) + 4096) % 4096);
  ptrdiff_t n = src_ ? src_(buf_, want) : -1;
  // A missing source, a read error and a plain end are treated alike: the window is emptied and
  // eof stays set, so readByte does not ask the source again.
  if (n <= 0) {
    len_ = 0;
    pos_ = 0;
    eof = true;
    return false;
  }
  len_ = static_cast<size_t>(n);
  pos_ = 0;
  // offset_ is the position just past the window, which therefore covers offset_ - len_ up to
  // offset_; seekForward relies on this.
  offset_ += n;
  return true;
}

int buffer::readByte() {
  if (pos_ >= len_) {
    // The line feed given at the end closes comments, words and white space without a check of
    // their own. Callers that must tell it from a real one look at eof or atEnd.
    if (eof || !reload()) return '\n';
  }
  return static_cast<unsigned char>(buf_[pos_++]);
}

// Steps back only within the current window, which always suffices for the byte just read. At the
// end of the data the window is empty and this does nothing, fitting the line feed that was never
// stored.
void buffer::unreadByte() {
  if (pos_ > 0) --pos_;
}

bool buffer::seekForward(int64_t target) {
  while (offset_ < target) {
    if (eof || !reload()) return false;
  }
  // Going back works only as far as the start of the window, since earlier bytes are gone; a
  // target before it is refused and the position stays.
  int64_t start = offset_ - static_cast<int64_t>(len_);
  if (target < start) return false;
  pos_ = static_cast<size_t>(target - start);
  return true;
}

object buffer::readToken() {
  // Returned tokens come out last in, first out, so a caller that gives back several must start
  // with the latest.
  if (!unread_.empty()) {
    object t = std::move(unread_.back());
    unread_.pop_back();
    return t;
  }
  int c = readByte();
  for (;;) {
    if (isSpace(c)) {
      if (atEnd()) return object{eod{}};
      c = readByte();
    } else if (c == '%') {
      while (c != '\r' && c != '\n') c = readByte();
    } else if (c == ')') {
      // A stray closing parenthesis is never document data: skip it.
      c = readByte();
    } else {
      break;
    }
  }
  switch (c) {
    case '<':
      if (readByte() == '<') return object{keyword{"<<"}};
      unreadByte();
      return readHexString();
    case '>':
      if (readByte() == '>') return object{keyword{">>"}};
      unreadByte();
      // A lone ">" is skipped like a stray parenthesis.
      return readToken();
    case '(':
      return readLiteralString();
    case '/':
      return readName();
    case '[':
      return object{keyword{"["}};
    case ']':
      return object{keyword{"]"}};
    case '{':
      return object{keyword{"{"}};
    case '}':
      return object{keyword{"}"}};
    default:
      unreadByte();
      return readKeyword();
  }
}

object buffer::readHexString() {
  tmp_.clear();
  for (;;) {
    int c;
    do {
      c = readByte();
    } while (isSpace(c) && !atEnd());
    if (c == '>' || atEnd()) break;
    int c2;
    do {
      c2 = readByte();
    } while (isSpace(c2) && !atEnd());
    if (atEnd()) break;
    int x = unhex(c), y = unhex(c2);
    // A half pair is dropped, and the byte that broke it is already consumed. "<414>" gives "A"
    // and its ">" is gone; "<414G>" gives "A" too and leaves ">", which readToken skips.
    if (x < 0 || y < 0) break;
    tmp_.push_back(static_cast<char>(x * 16 + y));
  }
  return object{tmp_};
}

object buffer::readLiteralString() {
  tmp_.clear();
  // Counts the parenthesis readToken has consumed. Balanced inner ones are kept as text, and data
  // that ends early gives what was read so far.
  int depth = 1;
  for (;;) {
    int c = readByte();
    if (atEnd()) break;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) break;
    } else if (c == '\\') {
      c = readByte();
      switch (c) {
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case '(':
        case ')':
        case '\\':
          // Stored without touching the depth, so "(a\)b)" is the one string "a)b".
          break;
        case '\n':
          continue;
        case '\r':
          // A backslash before a line end drops both, with CR LF taken as one line end; after a
          // lone CR the next byte is put back.
          if (readByte() != '\n') unreadByte();
          continue;
        default:
          if (c >= '0' && c <= '7') {
            int v = c - '0';
            // At most three octal digits belong to the escape: "\0121" is byte 10 followed by the
            // character "1".
            for (int i = 0; i < 2; ++i) {
              int d = readByte();
              if (d < '0' || d > '7') {
                unreadByte();
                break;
              }
              v = v * 8 + (d - '0');
            }
            // Three digits can exceed a byte: \777 is 511 and becomes 255.
            c = v & 0xFF;
          } else {
            tmp_.push_back('\\');
          }
      }
    }
    tmp_.push_back(static_cast<char>(c));
  }
  return object{tmp_};
}

// Reads up to white space or a delimiter, which is unread; `escapes` turns
// "#" escapes into bytes.
void buffer::readWord(bool escapes) {
  // The word is left in tmp_, which the next word or string overwrites, so callers copy it. It may
  // be empty, as for a "/" followed by a space.
  tmp_.clear();
  for (;;) {
    int c = readByte();
    if (isDelim(c) || isSpace(c)) {
      unreadByte();
      break;
    }
    if (escapes && c == '#') {
      int x = unhex(readByte());
      int y = unhex(readByte());
      c = ((x * 16) | y) & 0xFF;
    }
    tmp_.push_back(static_cast<char>(c));
  }
}

object buffer::readName() {
  readWord(true);
  return object{name{tmp_}};
}

namespace {

bool isInteger(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Covers the empty word and a lone sign, so parseInteger can count on at least one digit.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool isReal(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  int dots = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '.') {
      ++dots;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  // Exactly one point is required: "1.2.3" remains a keyword, as does "1e3". A lone "." passes and
  // parseReal makes it 0.
  return dots == 1;
}

int64_t parseInteger(std::string_view s) {
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  // Accumulate negatively so that the lowest value fits.
  int64_t v = 0;
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  for (char ch : s) {
    int d = ch - '0';
    // Tests for overflow before it happens and clamps. With v at -922337203685477580 a next digit
    // 8 just reaches the lowest value, while 9 moves the bound to -922337203685477579 and clamps.
    if (v < (lo + d) / 10) return neg ? lo : std::numeric_limits<int64_t>::max();
    v = v * 10 - d;
  }
  if (neg) return v;
  // The lowest value has no positive counterpart, so 9223372036854775808 is clamped to one less.
  return v == lo ? std::numeric_limits<int64_t>::max() : -v;
}

double parseReal(std::string_view s) {
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  double v = 0;
  // from_chars takes no leading "+", hence the sign was removed above; it also ignores the locale,
  // so the point is always ".".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too large (digits before the point) or too small to be told from 0.
    v = (s[0] != '.' && s.find_first_not_of("0.") < s.find('.')) ? HUGE_VAL : 0;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    v = 0;
  }
  return neg ? -v : v;
}

}  // namespace

object buffer::readKeyword() {
  readWord(false);
  if (tmp_ == "true") return object{true};
  if (tmp_ == "false") return object{false};
  if (isInteger(tmp_)) return object{parseInteger(tmp_)};
  if (isReal(tmp_)) return object{parseReal(tmp_)};
  return object{keyword{tmp_}};
}

object buffer::readObject() {
  object tok = readToken();
  if (const keyword* kw = tok.get<keyword>()) {
    if (kw->s == "null") return object{};
    if (kw->s == "<<" || kw->s == "[") {
      if (depth_ >= kMaxNesting || tooDeep_) {
        // The flag stays set for the life of the buffer. It makes the enclosing arrays and
        // dictionaries return at once instead of reading on through the remaining openers.
        tooDeep_ = true;
        return object{failure{"malformed PDF: objects nested too deeply"}};
      }
      ++depth_;
      object x = kw->s == "<<" ? readDict() : readArray();
      --depth_;
      return x;
    }
    std::string q = "\"";
    for (char ch : kw->s) {
      unsigned char u = static_cast<unsigned char>(ch);
      if (ch == '"' || ch == '\\') {
        q += '\\';
        q += ch;
      } else if (u < 0x20 || u >= 0x7F) {
        static const char* hex = "0123456789abcdef";
        q += "\\x";
        q += hex[u >> 4];
        q += hex[u & 15];
      } else {
        q += ch;
      }
    }
    return object{failure{"unexpected keyword " + q + "\" parsing object"}};
  }
  if (const std::string* s = tok.get<std::string>()) {
    // The key depends on the object being defined, so strings are decrypted only inside a
    // definition, where current is set.
    if (!key.empty() && current.id != 0) return object{decryptString(key, useAES, current, *s)};
    return tok;
  }
  // A number may start "12 0 R" or "12 0 obj", which takes up to two tokens of lookahead. The
  // range checks make the casts to 32 and 16 bits lossless.
  if (const int64_t* n1 = tok.get<int64_t>(); n1 && allowObjptr && *n1 >= 0 && *n1 <= 0xFFFFFFFFll) {
    object tok2 = readToken();
    const int64_t* n2 = tok2.get<int64_t>();
    if (n2 && *n2 >= 0 && *n2 <= 0xFFFF) {
      object tok3 = readToken();
      objptr p{static_cast<uint32_t>(*n1), static_cast<uint16_t>(*n2)};
      if (tok3.IsKeyword("R")) return object{p};
      if (tok3.IsKeyword("obj")) {
        objptr old = current;
        // Strings and streams inside the definition take their object number from current, so it
        // is set before the inner read and restored on both ways out.
        current = p;
        object inner = readObject();
        if (failed(inner)) {
          current = old;
          return inner;
        }
        // After a stream header the raw data comes next, and reading a token there would eat into
        // it. For other objects a missing "endobj" is tolerated.
        if (!inner.get<std::shared_ptr<stream>>()) {
          object end = readToken();
          if (!end.IsKeyword("endobj")) unreadToken(std::move(end));
        }
        current = old;
        auto def = std::make_shared<objdef>();
        def->ptr = p;
        def->obj = std::move(inner);
        return object{std::move(def)};
      }
      // The third token goes back before the second so that "1 2 3" is read again in order.
      unreadToken(std::move(tok3));
    }
    unreadToken(std::move(tok2));
  }
  return tok;
}

object buffer::readArray() {
  auto x = std::make_shared<array>();
  for (;;) {
    object tok = readToken();
    if (tok.get<eod>() || tok.IsKeyword("]")) break;
    unreadToken(std::move(tok));
    object el = readObject();
    if (tooDeep_) return el;
    // Reading stops at the bad element and the rest stays in the input: "[1 (x) endobj] 5" gives a
    // failure, then "]" and 5.
    if (failed(el)) return object{failure{std::move(el.get<failure>()->text), true}};
    x->push_back(std::move(el));
  }
  return object{std::move(x)};
}

object buffer::readDict() {
  auto d = std::make_shared<dict>();
  for (;;) {
    object tok = readToken();
    if (tok.get<eod>() || tok.IsKeyword(">>")) break;
    const name* k = tok.get<name>();
    // Anything but a name where a key is due is skipped: in "/B [2 3] 4 /C" the 4 is lost and /C
    // is still found.
    if (!k) continue;
    std::string key_name = k->s;
    object val = readObject();
    // Must come before the next check, which turns a failed value into a null object and would
    // hide the nesting failure from the levels above.
    if (tooDeep_) return val;
    if (failed(val)) return object{};
    // A repeated key keeps its last value.
    d->m[std::move(key_name)] = std::move(val);
  }
  if (!allowStream) return object{std::move(d)};
  object tok = readToken();
  if (!tok.IsKeyword("stream")) {
    unreadToken(std::move(tok));
    return object{std::move(d)};
  }
  // Just one line end (CR LF, LF or a lone CR) separates "stream" from the data. Any other byte
  // already belongs to the data and is put back, since the offset recorded below must be that of
  // the first data byte.
  int c = readByte();
  if (c == '\r') {
    if (readByte() != '\n') unreadByte();
  } else if (c != '\n') {
    unreadByte();
  }
  auto s = std::make_shared<stream>();
  s->hdr = std::move(d);
  s->ptr = current;
  s->offset = readOffset();
  return object{std::move(s)};
}

}  // namespace qel::pdf
