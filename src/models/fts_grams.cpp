#include "models/fts_grams.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "models/fts_tokenizer.h"

namespace qel {

namespace {

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// The value of a lead byte's own bits, as SQLite's UTF-8 reader keeps them.
constexpr unsigned char kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// One character at *p (< end) as LIKE reads it: a lead byte takes every
// continuation byte after it; what is no valid character reads as U+FFFD,
// but a lone continuation byte reads as its own value.
inline uint32_t ReadChar(const unsigned char*& p, const unsigned char* end) {
  uint32_t c = *p++;
  if (c >= 0xC0) {
    c = kLeadBits[c - 0xC0];
    while (p < end && (*p & 0xC0) == 0x80) c = (c << 6) + (0x3F & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

// Simple case folding; a value past Unicode (a long run of continuation
// bytes) as U+FFFD.
inline char32_t Fold(uint32_t c) {
  if (c < 0x80) return c - 'A' < 26 ? c + 32 : c;
  if (c > 0x10FFFF) return 0xFFFD;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

inline int Encode(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// The folded characters of text.
void FoldText(const char* text, int n, std::vector<char32_t>* chars) {
  chars->clear();
  const auto* begin = reinterpret_cast<const unsigned char*>(text);
  const auto* end = begin + n;
  for (const unsigned char* p = begin; p < end;) chars->push_back(Fold(ReadChar(p, end)));
}

// The run of up to three folded characters as one number (each character
// plus one in 21 bits; 0 where the run is shorter).
inline uint64_t RunKey(const char32_t* c, size_t len) {
  uint64_t k = 0;
  for (size_t i = 0; i < 3; ++i) k = (k << 21) | (i < len ? c[i] + 1 : 0);
  return k;
}

// The runs a column has given already: an open-addressing set of keys,
// kept by the tokenizer from column to column. It only spares FTS5 the
// repeats (with detail=none a row takes a term once however often it is
// given), so it stops growing at kMaxRunSlots: past half of that, every
// run counts as new. A column of 45 MiB then costs the tokenizer a few MiB,
// not a set sized by its characters.
class RunSet {
 public:
  static constexpr size_t kMaxRunSlots = size_t{1} << 19;  // 4 MiB of keys

  void Reset(size_t n) {
    size_t cap = 64;
    while (cap < 2 * n && cap < kMaxRunSlots) cap <<= 1;
    if (slots_.size() < cap || slots_.size() > 8 * cap) {
      slots_.assign(cap, 0);
      slots_.shrink_to_fit();
    } else {
      std::memset(slots_.data(), 0, slots_.size() * sizeof(uint64_t));
    }
    mask_ = slots_.size() - 1;
    free_ = slots_.size() / 2;
  }
  // False when the key is there already.
  bool Insert(uint64_t key) {
    for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> 40 & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == key) return false;
      if (slots_[i] == 0) {
        if (free_ == 0) return true;  // full: no longer kept
        --free_;
        slots_[i] = key;
        return true;
      }
    }
  }

 private:
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  size_t free_ = 0;  // keys that may still be added
};

struct GramTokenizer {
  std::vector<char32_t> chars;  // a query's folded characters
  RunSet seen;
  std::string token;
};

int CreateTokenizer(void*, const char**, int nargs, Fts5Tokenizer** out) {
  if (nargs != 0) return SQLITE_ERROR;
  auto* t = new (std::nothrow) GramTokenizer;
  if (t == nullptr) return SQLITE_NOMEM;
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void DeleteTokenizer(Fts5Tokenizer* p) { delete reinterpret_cast<GramTokenizer*>(p); }

int Tokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n, TokenFn token) {
  auto* t = reinterpret_cast<GramTokenizer*>(p);
  char buf[16];
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) {
    // One quoted string of GramMatch: the run it names, folded.
    FoldText(text, n, &t->chars);
    if (t->chars.empty()) return SQLITE_OK;
    t->token.clear();
    for (char32_t c : t->chars) t->token.append(buf, static_cast<size_t>(Encode(c, buf)));
    return token(ctx, 0, t->token.data(), static_cast<int>(t->token.size()), 0, n);
  }
  // A column is read once, three characters at a time: its runs, and their
  // byte offsets, never as a copy of the column.
  const auto* begin = reinterpret_cast<const unsigned char*>(text);
  const auto* end = begin + n;
  const unsigned char* at = begin;
  char32_t window[3];
  int from[3];  // where each character of the window starts
  size_t len = 0;
  t->seen.Reset(static_cast<size_t>(n));  // a character takes a byte at least
  for (;;) {
    while (len < 3 && at < end) {
      from[len] = static_cast<int>(at - begin);
      window[len++] = Fold(ReadChar(at, end));
    }
    if (len == 0) break;
    if (t->seen.Insert(RunKey(window, len))) {
      int bytes = 0;
      for (size_t k = 0; k < len; ++k) bytes += Encode(window[k], buf + bytes);
      // The run ends where the character after it starts (or the text ends).
      if (int rc = token(ctx, 0, buf, bytes, from[0], static_cast<int>(at - begin)); rc != SQLITE_OK) return rc;
    }
    window[0] = window[1];
    window[1] = window[2];
    from[0] = from[1];
    from[1] = from[2];
    --len;
  }
  return SQLITE_OK;
}

void AppendQuoted(std::string* out, const char32_t* c, size_t len) {
  char buf[4];
  *out += '"';
  for (size_t i = 0; i < len; ++i) {
    if (c[i] == '"') *out += '"';
    out->append(buf, static_cast<size_t>(Encode(c[i], buf)));
  }
  *out += '"';
}

}  // namespace

Error RegisterGramTokenizer(sqlite3* db) {
  return RegisterTokenizer(db, kGramTokenizerName, fts5_tokenizer{CreateTokenizer, DeleteTokenizer, Tokenize});
}

std::vector<std::string> GramTerms(std::string_view text) {
  std::vector<std::string> out;
  if (text.find('\0') != std::string_view::npos) return out;
  std::vector<char32_t> chars;
  FoldText(text.data(), static_cast<int>(text.size()), &chars);
  if (chars.size() < 3) return out;
  RunSet seen;
  seen.Reset(chars.size());
  for (size_t i = 0; i + 3 <= chars.size(); ++i) {
    if (!seen.Insert(RunKey(&chars[i], 3))) continue;
    AppendQuoted(&out.emplace_back(), &chars[i], 3);
  }
  return out;
}

std::optional<std::string> GramMatch(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<char32_t> chars;
  FoldText(text.data(), static_cast<int>(text.size()), &chars);
  std::string out;
  if (chars.size() < 3) {
    AppendQuoted(&out, chars.data(), chars.size());
    return out + " *";
  }
  for (const std::string& gram : GramTerms(text)) {
    if (!out.empty()) out += " AND ";
    out += gram;
  }
  return out;
}

std::optional<std::string> GramMatchAny(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    std::optional<std::string> one = GramMatch(t);
    if (!one) return std::nullopt;
    if (!out.empty()) out += " OR ";
    out += "(" + *one + ")";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qel
