// PDF objects in memory and the lexer that reads them from bytes.
//
// The lexer works on any sequential byte source (a region of the file or a
// decoded stream) through a 4096-byte window. It is forgiving: a malformed
// token is read as far as it goes; the only failure it returns is a keyword
// met where an object was expected.
#ifndef QEL_PDFREADER_OBJECT_H_
#define QEL_PDFREADER_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::pdf {

// A fault met while resolving objects, setting up stream filters or
// interpreting content streams. Thrown inside the reader and caught at its
// edge (the page-level text readers, the tool, the import).
struct Abort : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Raise(std::string text);

// A sequential byte source: fills buf with up to n bytes and returns their
// number; 0 at the end of the data, -1 on a read failure. Both end it.
using Source = std::function<ptrdiff_t(char* buf, size_t n)>;

// Bounds on what a file may make the reader hold or do.
inline constexpr int kMaxNesting = 100;                   // arrays and dictionaries
inline constexpr int64_t kMaxDecodedStream = 64ll << 20;  // bytes per decoded stream
inline constexpr size_t kMaxOperands = 1 << 16;           // interpreter operand stack

struct object;
struct dict;
struct objdef;
struct stream;
using array = std::vector<object>;

struct name {
  std::string s;
};
struct keyword {
  std::string s;
};
struct objptr {
  uint32_t id = 0;
  uint16_t gen = 0;
  bool operator==(const objptr&) const = default;
  auto operator<=>(const objptr&) const = default;
};
// The failure of readObject, and the value an array keeps when one of its
// elements failed. No accessor sees it as anything but null.
struct failure {
  std::string text;
  bool kept = false;  // an array's value, not a failure of the read
};
inline bool failed(const object& o);
// The end-of-data marker of the tokenizer.
struct eod {};

struct object {
  std::variant<std::monostate, bool, int64_t, double, std::string, name, keyword, std::shared_ptr<dict>,
               std::shared_ptr<array>, objptr, std::shared_ptr<objdef>, std::shared_ptr<stream>, failure, eod>
      v;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  bool IsKeyword(std::string_view k) const {
    const keyword* kw = get<keyword>();
    return kw && kw->s == k;
  }
};

inline bool failed(const object& o) {
  const failure* f = o.get<failure>();
  return f && !f->kept;
}

struct dict {
  std::map<std::string, object, std::less<>> m;
  const object* find(std::string_view key) const {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }
};
struct objdef {
  objptr ptr;
  object obj;
};
struct stream {
  std::shared_ptr<dict> hdr;
  objptr ptr;
  int64_t offset = 0;
};

// The character classes of the syntax.
inline bool isSpace(int c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline bool isDelim(int c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
inline int unhex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One region or stream being read.
class buffer {
 public:
  buffer(Source src, int64_t start);

  int readByte();
  void unreadByte();
  bool reload();
  // False when the target lies before the window or the data ends first.
  bool seekForward(int64_t target);
  int64_t readOffset() const { return offset_ - static_cast<int64_t>(len_) + static_cast<int64_t>(pos_); }

  object readToken();
  void unreadToken(object tok) { unread_.push_back(std::move(tok)); }
  // A failure comes back as a `failure` object.
  object readObject();

  // The switches; set by the user of the buffer.
  bool allowEOF = false;
  bool allowObjptr = true;
  bool allowStream = true;
  bool eof = false;
  // Decryption of strings inside indirect objects (empty key: none).
  std::string key;
  bool useAES = false;
  objptr current;  // the definition being read

 private:
  object readHexString();
  object readLiteralString();
  void readWord(bool escapes);
  object readName();
  object readKeyword();
  object readArray();
  object readDict();
  bool atEnd() const { return eof && pos_ >= len_; }

  Source src_;
  char buf_[4096];
  size_t len_ = 0;
  size_t pos_ = 0;
  int64_t offset_;
  std::string tmp_;
  std::vector<object> unread_;
  int depth_ = 0;
  bool tooDeep_ = false;  // set once the nesting bound is passed: every enclosing object fails
};

// A source over bytes in memory, counted from `start` (the absolute offset
// of data[0], which lets reads end on multiples of 4096 of that offset).
Source MemorySource(std::string_view data);

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_OBJECT_H_
