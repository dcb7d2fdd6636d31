#include "models/fts_tokenizer.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "common/utf8.h"

namespace qel {

namespace {

// The instance made by xCreate: the unicode61 instance that takes the text
// between Han runs.
struct QelTokenizer {
  fts5_tokenizer inner_api;
  Fts5Tokenizer* inner = nullptr;
  bool compounds = false;  // the argument "compounds" (see the header)
};

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// Hands unicode61's tokens on with offsets into the whole text, and with
// their written forms where the text gives them one.
struct Shift {
  void* ctx;
  TokenFn token;
  int offset;
  const char* text;  // the piece unicode61 reads
  int n;
  bool compounds;
  bool query;
  std::string form;
};

inline bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a "++" or "#" at text[at] that ends a word: 0 when there is
// none, or when a letter, a digit or another "+" or "#" follows.
int SuffixAt(const char* text, int n, int at) {
  int len = 0;
  if (at + 1 < n && text[at] == '+' && text[at + 1] == '+') {
    len = 2;
  } else if (at < n && text[at] == '#') {
    len = 1;
  }
  if (len == 0) return 0;
  const int next = at + len;
  if (next < n && (IsAsciiAlnum(text[next]) || text[next] == '+' || text[next] == '#')) return 0;
  return len;
}

int ShiftedToken(void* p, int flags, const char* tok, int n, int start, int end) {
  auto* s = static_cast<Shift*>(p);
  if (s->compounds) {
    const bool dot = start > 0 && s->text[start - 1] == '.';
    const int suffix = SuffixAt(s->text, s->n, end);
    if (dot || suffix > 0) {
      s->form.assign(dot ? "." : "");
      s->form.append(tok, static_cast<size_t>(n));
      s->form.append(s->text + end, static_cast<size_t>(suffix));
      const int from = start - (dot ? 1 : 0) + s->offset, to = end + suffix + s->offset;
      const int rc = s->token(s->ctx, flags, s->form.data(), static_cast<int>(s->form.size()), from, to);
      // A query asks for the form; the text holds the word too.
      if (rc != SQLITE_OK || s->query) return rc;
      return s->token(s->ctx, flags | FTS5_TOKEN_COLOCATED, tok, n, start + s->offset, end + s->offset);
    }
  }
  return s->token(s->ctx, flags, tok, n, start + s->offset, end + s->offset);
}

int CreateTokenizer(void* ctx, const char** args, int nargs, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(ctx);
  void* user = nullptr;
  fts5_tokenizer inner_api{};
  if (int rc = api->xFindTokenizer(api, "unicode61", &user, &inner_api); rc != SQLITE_OK) return rc;
  auto* t = new (std::nothrow) QelTokenizer;
  if (t == nullptr) return SQLITE_NOMEM;
  t->inner_api = inner_api;
  if (nargs > 0 && std::strcmp(args[0], "compounds") == 0) {
    t->compounds = true;
    ++args;
    --nargs;
  }
  if (int rc = inner_api.xCreate(user, args, nargs, &t->inner); rc != SQLITE_OK) {
    delete t;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void DeleteTokenizer(Fts5Tokenizer* p) {
  auto* t = reinterpret_cast<QelTokenizer*>(p);
  if (t == nullptr) return;
  if (t->inner != nullptr) t->inner_api.xDelete(t->inner);
  delete t;
}

// A Han code point at text[i], with its length; 0 when there is none.
inline int HanAt(const char* text, int n, int i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text + i);
  if (p[0] < 0xE3) return 0;  // below U+3400
  if (p[0] < 0xF0) {          // three bytes: the common case, decoded here
    if (n - i < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    const char32_t r =
        (static_cast<char32_t>(p[0] & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return utf8::IsHan(r) ? 3 : 0;
  }
  size_t len = 0;
  const char32_t r = utf8::DecodeRune(std::string_view(text + i, static_cast<size_t>(n - i)), &len);
  return len > 1 && utf8::IsHan(r) ? static_cast<int>(len) : 0;
}

// The tokens of the Han run that starts at text[i] with a character of
// len bytes; returns FTS5's code and sets *end to the end of the run. One
// position per character: its pair with the next one, the last character
// alone. A query leaves the last character out when the run ends the
// query's text with two or more characters: the document's run may go on.
int TokenizeHan(void* ctx, bool query, const char* text, int n, int i, int len, TokenFn token, int* end) {
  for (int chars = 1;; ++chars) {
    const int next = i + len;
    const int next_len = next < n ? HanAt(text, n, next) : 0;
    int rc = SQLITE_OK;
    if (next_len > 0) {
      rc = token(ctx, 0, text + i, len + next_len, i, next + next_len);
    } else if (!query || chars == 1 || next < n) {
      rc = token(ctx, 0, text + i, len, i, next);
    }
    if (rc != SQLITE_OK) return rc;
    i = next;
    len = next_len;
    if (len == 0) {
      *end = i;
      return SQLITE_OK;
    }
  }
}

int Tokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n, TokenFn token) {
  auto* t = reinterpret_cast<QelTokenizer*>(p);
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  Shift shift{ctx, token, 0, nullptr, 0, t->compounds, query, {}};
  auto other = [&](int from, int to) {
    if (to <= from) return SQLITE_OK;
    shift.offset = from;
    shift.text = text + from;
    shift.n = to - from;
    return t->inner_api.xTokenize(t->inner, &shift, flags, text + from, to - from, ShiftedToken);
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  int plain = 0;  // start of the text not yet handed on
  int i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {  // ASCII: skipped eight bytes at a time
      ++i;
      uint64_t word = 0;
      while (i + 8 <= n && (std::memcpy(&word, text + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
      continue;
    }
    if (bytes[i] < 0xE3) {  // cannot start a Han character
      ++i;
      continue;
    }
    const int len = HanAt(text, n, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (int rc = other(plain, i); rc != SQLITE_OK) return rc;
    if (int rc = TokenizeHan(ctx, query, text, n, i, len, token, &i); rc != SQLITE_OK) return rc;
    plain = i;
  }
  return other(plain, n);
}

}  // namespace

std::string FtsQueryPhrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  // A lone Han character at the end: the document may go on with another
  // one, and then holds it only as the first half of a pair.
  size_t last = term.size();
  while (last > 0 && (static_cast<unsigned char>(term[last - 1]) & 0xC0) == 0x80) --last;
  if (last == 0) return out;
  --last;
  const int n = static_cast<int>(term.size());
  if (HanAt(term.data(), n, static_cast<int>(last)) != static_cast<int>(term.size() - last)) return out;
  size_t prev = last;
  while (prev > 0 && (static_cast<unsigned char>(term[prev - 1]) & 0xC0) == 0x80) --prev;
  if (prev > 0 && HanAt(term.data(), n, static_cast<int>(prev - 1)) == static_cast<int>(last - (prev - 1))) {
    return out;
  }
  return out + "*";
}

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

Error RegisterTokenizer(sqlite3* db, const char* name, fts5_tokenizer methods) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return Error::New("FTS5 is not available");
  if (int rc = api->xCreateTokenizer(api, name, api, &methods, nullptr); rc != SQLITE_OK) {
    return Errorf("register tokenizer %s: %s", name, sqlite3_errstr(rc));
  }
  return Error();
}

Error RegisterFtsTokenizer(sqlite3* db) {
  return RegisterTokenizer(db, kFtsTokenizerName, fts5_tokenizer{CreateTokenizer, DeleteTokenizer, Tokenize});
}

}  // namespace qel
